// The per-type operations behind DeepCopy<T>, the chain copy and the walks.
// Internal to the copy subsystem; users include copy/deep_copy.h.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "copy/copy_context.h"
#include "copy/copy_memory.h"
#include "copy/handle_visitor.h"
#include "platform/vulkan.h"

namespace zuv::vulkan {

// Copies the chain that starts at node; returns the first copied node, or
// null. Nodes of unknown types (the loader's link structures among them) are
// left out; a chain that loops is copied up to the node where it comes back.
void* CloneTaggedStruct(const void* node);

// Releases a chain made by CloneTaggedStruct (one block, which starts with
// the first node); null does nothing.
void DestroyTaggedStruct(const void* node) noexcept;

}  // namespace zuv::vulkan

namespace zuv::vulkan::detail {

// A copy is made in two passes over its source: the size pass adds up the
// pieces (chain nodes, strings, arrays, blobs, pointed-to structures) in the
// order the copy pass takes them, and the copy pass carves them out of one
// block of that size. The two must ask for the same pieces in the same
// order; the helpers come in pairs for that reason.
class Measure {
public:
    // Sizes are 64-bit; a total that does not fit saturates, so that the
    // block request then fails as out of memory.
    void Add(uint64_t count, size_t size, size_t alignment) noexcept {
        constexpr uint64_t kFull = ~uint64_t{0};
        const uint64_t start = bytes_ > kFull - (alignment - 1) ? kFull : AlignUp(bytes_, alignment);
        const uint64_t length = size != 0 && count > kFull / size ? kFull : count * size;
        bytes_ = start > kFull - length ? kFull : start + length;
    }
    uint64_t Bytes() const noexcept { return bytes_; }

    // Offsets in a block are aligned as the block is: for any Vulkan structure.
    static constexpr uint64_t AlignUp(uint64_t offset, size_t alignment) noexcept {
        return (offset + alignment - 1) & ~uint64_t{alignment - 1};
    }

private:
    uint64_t bytes_ = 0;
};

class Carver {
public:
    Carver() = default;  // for a copy that needs no pieces
    Carver(void* block, size_t size) noexcept : block_(static_cast<unsigned char*>(block)), size_(size) {}

    // A piece of count elements of size bytes, its contents left as they are.
    void* Take(uint64_t count, size_t size, size_t alignment) noexcept {
        const auto start = static_cast<size_t>(Measure::AlignUp(used_, alignment));
        used_ = start + static_cast<size_t>(count) * size;
        assert(used_ <= size_ && "the copy pass asked for more than the size pass counted");
        return block_ + start;
    }
    void* TakeZeroed(uint64_t count, size_t size, size_t alignment) noexcept {
        void* piece = Take(count, size, alignment);
        std::memset(piece, 0, static_cast<size_t>(count) * size);
        return piece;
    }

    bool UsedUp() const noexcept { return used_ == size_; }

private:
    unsigned char* block_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0;
};

// Measures the pieces, takes one block of that size from memory (none for no
// bytes) and carves them out of it. Only taking the block can fail.
template <typename Memory, typename Size, typename Copy>
void CopyInOneBlock(Memory& memory, Size&& size, Copy&& copy) {
    Measure measure;
    size(measure);
    Carver carver;
    if (const uint64_t bytes = measure.Bytes(); bytes != 0) {
        // Beyond this no allocator can meet the request (and some abort on it).
        if (bytes > static_cast<uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
        carver = Carver(memory.Allocate(static_cast<size_t>(bytes)), static_cast<size_t>(bytes));
    }
    copy(carver);
    assert(carver.UsedUp() && "the copy pass took less than the size pass counted");
}

enum StructFlag : unsigned {
    kChain = 1u << 0,        // begins with sType and pNext
    kCopyable = 1u << 1,     // has a DeepCopy of its own
    kBody = 1u << 2,         // has a CopyBody
    kOwns = 1u << 3,         // has a SizeBody: members other than pNext own pieces
    kWalks = 1u << 4,        // has a VisitBody: members other than pNext name handles or chains
    kPlaceholder = 1u << 5,  // copied as all zero; nothing of it is read or walked
    kScoped = 1u << 6,       // gives the structures below it an InnerContext
};

template <typename T>
struct StructTraits;  // specialised for every supported type in the generated list

// Specialised in the generated sources. The bodies leave pNext to the callers.
// A copy body starts from all zero and takes the pieces that the size body
// of the same source counted; neither fails.
template <typename T>
void CopyBody(T& copy, const T& source, const CopyContext& context, Carver& carver);
template <typename T>
void SizeBody(const T& source, const CopyContext& context, Measure& measure);
// The first piece that the copy body took, or null.
template <typename T>
const void* FirstPieceOfBody(const T& copy) noexcept;
template <typename T>
void VisitBody(const T& structure, const HandleVisitor& visitor, const CopyContext& context);

#define ZUV_STRUCT(Type, flags)                                                                \
    template <>                                                                                \
    struct StructTraits<Type> {                                                                \
        static constexpr unsigned kFlags = (flags);                                            \
    };                                                                                         \
    template <>                                                                                \
    void CopyBody(Type& copy, const Type& source, const CopyContext& context, Carver& carver); \
    template <>                                                                                \
    void SizeBody(const Type& source, const CopyContext& context, Measure& measure);           \
    template <>                                                                                \
    const void* FirstPieceOfBody(const Type& copy) noexcept;                                   \
    template <>                                                                                \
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
void SizeChain(const void* node, const CopyContext& context, Measure& measure);
void* CloneChain(const void* node, const CopyContext& context, Carver& carver);
void VisitChain(const void* node, const HandleVisitor& visitor, const CopyContext& context);

template <typename T>
CopyContext ContextBelow(const T& structure, const CopyContext& context) {
    if constexpr (Has<T>(kScoped)) {
        return InnerContext(structure, context);
    } else {
        return context;
    }
}

// Counts the pieces of a copy: the chain first, then the members.
template <typename T>
void SizeStruct(const T& source, const CopyContext& context, Measure& measure) {
    if constexpr (Has<T>(kBody) && !Has<T>(kPlaceholder)) {
        if constexpr (Has<T>(kChain)) {
            if (source.pNext != nullptr) SizeChain(source.pNext, ContextBelow(source, context), measure);
        }
        if constexpr (Has<T>(kOwns)) {
            SizeBody(source, context, measure);
        }
    }
}

// Copies into all-zero storage: the chain first, then the members.
template <typename T>
void CopyStruct(T& copy, const T& source, const CopyContext& context, Carver& carver) {
    if constexpr (Has<T>(kPlaceholder)) {
        return;  // nothing of the source is read
    } else if constexpr (Has<T>(kBody)) {
        if constexpr (Has<T>(kChain)) {
            if (source.pNext != nullptr) copy.pNext = CloneChain(source.pNext, ContextBelow(source, context), carver);
        }
        CopyBody(copy, source, context, carver);
    } else {
        copy = source;
    }
}

// The copy's one block starts with the first piece it took: its first chain
// node, else the first owning member in declaration order that took one (an
// array before its elements, a structure before what it points to).
template <typename T>
const void* FirstPiece(const T& copy) noexcept {
    const void* first = nullptr;
    if constexpr (!Has<T>(kPlaceholder)) {
        if constexpr (Has<T>(kChain)) {
            first = copy.pNext;
        }
        if constexpr (Has<T>(kOwns)) {
            if (first == nullptr) first = FirstPieceOfBody(copy);
        }
    }
    return first;
}

// Builds a copy in all-zero storage; if that fails, the copy is still all zero.
template <typename T, typename Memory>
void BuildStruct(T& copy, const T& source, const CopyContext& context, Memory& memory) {
    CopyInOneBlock(
        memory, [&](Measure& measure) { SizeStruct(source, context, measure); },
        [&](Carver& carver) { CopyStruct(copy, source, context, carver); });
}

// Gives the copy's block back; the copy's bytes stay as they are.
template <typename T, typename Memory>
void ReleaseStruct(const T& copy, Memory& memory) noexcept {
    if (const void* block = FirstPiece(copy)) memory.Release(const_cast<void*>(block));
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
