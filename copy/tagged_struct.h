// The operations on one pNext chain node, found by its sType.
#pragma once

#include <cstddef>

#include "copy/copy_helpers.h"

namespace zuv::vulkan::detail {

struct TaggedStructOps {
    // Counts the node's own piece and the pieces of its members; not what follows it.
    void (*size)(const void* node, const CopyContext& context, Measure& measure);
    // A new piece holding a copy of the node alone, with a null pNext.
    void* (*clone)(const void* node, const CopyContext& context, Carver& carver);
    // Reports the node's own handles; null when it has none.
    void (*visit)(const void* node, const HandleVisitor& visitor, const CopyContext& context);
    // A placeholder: the copy of a chain ends with it, and so does a walk.
    bool endsChain;
};

// Null for a type that is not supported.
const TaggedStructOps* FindTaggedStruct(VkStructureType type) noexcept;

// A placeholder reads as sType 0, so its piece is at least as large as the
// VkApplicationInfo that a reader of sType 0 expects.
template <typename T>
constexpr size_t NodeSize() {
    if constexpr (Has<T>(kPlaceholder)) {
        return sizeof(T) < sizeof(VkApplicationInfo) ? sizeof(VkApplicationInfo) : sizeof(T);
    } else {
        return sizeof(T);
    }
}

template <typename T>
void SizeNode(const void* node, const CopyContext& context, Measure& measure) {
    measure.Add(1, NodeSize<T>(), alignof(T));
    if constexpr (Has<T>(kOwns) && !Has<T>(kPlaceholder)) {
        SizeBody(*static_cast<const T*>(node), context, measure);
    }
}

template <typename T>
void* CloneNode(const void* node, const CopyContext& context, Carver& carver) {
    void* piece = carver.TakeZeroed(1, NodeSize<T>(), alignof(T));
    if constexpr (!Has<T>(kPlaceholder)) {
        CopyBody(*static_cast<T*>(piece), *static_cast<const T*>(node), context, carver);
    }
    return piece;
}

template <typename T>
void VisitNode(const void* node, const HandleVisitor& visitor, const CopyContext& context) {
    VisitBody(*static_cast<const T*>(node), visitor, context);
}

template <typename T>
constexpr auto VisitOf() -> void (*)(const void*, const HandleVisitor&, const CopyContext&) {
    if constexpr (Has<T>(kWalks) && !Has<T>(kPlaceholder)) {
        return &VisitNode<T>;
    } else {
        return nullptr;
    }
}

template <typename T>
inline constexpr TaggedStructOps kTaggedStructOps = {&SizeNode<T>, &CloneNode<T>, VisitOf<T>(),
                                                     Has<T>(kPlaceholder)};

}  // namespace zuv::vulkan::detail
