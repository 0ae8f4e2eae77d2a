// The per-type operations behind DeepCopy<T>, the chain copy and the walks.
// Internal to the copy subsystem; users include copy/deep_copy.h.
#pragma once

#include <cstdint>

#include "copy/copy_context.h"
#include "copy/handle_visitor.h"
#include "platform/vulkan.h"

namespace zuv::vulkan {

// Copies the chain that starts at node; returns the first copied node, or
// null. Nodes of unknown types (the loader's link structures among them) are
// left out; a chain that loops is copied up to the node where it comes back.
void* CloneTaggedStruct(const void* node);

// Releases a chain made by CloneTaggedStruct, its last node first; null does nothing.
void DestroyTaggedStruct(const void* node) noexcept;

}  // namespace zuv::vulkan

namespace zuv::vulkan::detail {

enum StructFlag : unsigned {
    kChain = 1u << 0,        // begins with sType and pNext
    kCopyable = 1u << 1,     // has a DeepCopy of its own
    kBody = 1u << 2,         // has a CopyBody
    kOwns = 1u << 3,         // has a ReleaseBody: members other than pNext own blocks
    kWalks = 1u << 4,        // has a VisitBody: members other than pNext name handles or chains
    kPlaceholder = 1u << 5,  // copied as all zero; nothing of it is read or walked
    kScoped = 1u << 6,       // gives the structures below it an InnerContext
};

template <typename T>
struct StructTraits;  // specialised for every supported type in the generated list

// Specialised in the generated sources. The bodies leave pNext to the callers;
// a copy body starts from all zero and, if it throws, leaves a copy that
// ReleaseBody can release.
template <typename T>
void CopyBody(T& copy, const T& source, const CopyContext& context);
template <typename T>
void ReleaseBody(T& copy) noexcept;
template <typename T>
void VisitBody(const T& structure, const HandleVisitor& visitor, const CopyContext& context);

#define ZUV_STRUCT(Type, flags)                                                \
    template <>                                                                \
    struct StructTraits<Type> {                                                \
        static constexpr unsigned kFlags = (flags);                            \
    };                                                                         \
    template <>                                                                \
    void CopyBody(Type& copy, const Type& source, const CopyContext& context); \
    template <>                                                                \
    void ReleaseBody(Type& copy) noexcept;                                     \
    template <>                                                                \
    void VisitBody(const Type& structure, const HandleVisitor& visitor, const CopyContext& context);

}  // namespace zuv::vulkan::detail

#include "copy/generated/struct_traits.h"

#undef ZUV_STRUCT

namespace zuv::vulkan::detail {

template <typename T>
constexpr bool Has(unsigned flag) {
    return (StructTraits<T>::kFlags & flag) != 0;
}

// The chain copy and walk of a structure's pNext, in the structure's context.
void* CloneChain(const void* node, const CopyContext& context);
void VisitChain(const void* node, const HandleVisitor& visitor, const CopyContext& context);

template <typename T>
CopyContext ContextBelow(const T& structure, const CopyContext& context) {
    if constexpr (Has<T>(kScoped)) {
        return InnerContext(structure, context);
    } else {
        return context;
    }
}

// Copies into all-zero storage: the chain first, then the members.
template <typename T>
void CopyStruct(T& copy, const T& source, const CopyContext& context) {
    if constexpr (Has<T>(kPlaceholder)) {
        return;  // nothing of the source is read
    } else if constexpr (Has<T>(kBody)) {
        if constexpr (Has<T>(kChain)) {
            copy.pNext = CloneChain(source.pNext, ContextBelow(source, context));
        }
        CopyBody(copy, source, context);
    } else {
        copy = source;
    }
}

// Releases the chain, then the members; the copy's bytes stay as they are.
template <typename T>
void ReleaseStruct(T& copy) noexcept {
    if constexpr (!Has<T>(kPlaceholder)) {
        if constexpr (Has<T>(kChain)) {
            DestroyTaggedStruct(copy.pNext);
        }
        if constexpr (Has<T>(kOwns)) {
            ReleaseBody(copy);
        }
    }
}

// Reports the chain's handles, deepest node first, then the structure's own.
template <typename T>
void VisitStruct(const T& structure, const HandleVisitor& visitor, const CopyContext& context) {
    if constexpr (!Has<T>(kPlaceholder)) {
        if constexpr (Has<T>(kChain)) {
            VisitChain(structure.pNext, visitor, ContextBelow(structure, context));
        }
        if constexpr (Has<T>(kWalks)) {
            VisitBody(structure, visitor, context);
        }
    }
}

}  // namespace zuv::vulkan::detail
