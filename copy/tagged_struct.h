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
};

// Null for a type that a chain node is not taken for: an unknown one, the
// loader's link structures, and the listed types whose sType is another's too
// (generator/data/copy/not_chain_nodes.txt), the placeholders among them.
const TaggedStructOps* FindTaggedStruct(VkStructureType type) noexcept;

// Brent's cycle check, stepped along a chain as it is read: constant memory,
// and a count and two comparisons per node of a straight chain.
class LoopCheck {
public:
    explicit LoopCheck(const void* first) : first_(first), tortoise_(first) {}

    // Whether next, the node after the one just read (not null), was read before.
    bool Revisits(const void* next) {
        ++loopLength_;
        if (next == tortoise_) return true;
        if (loopLength_ == power_) {
            tortoise_ = next;
            power_ *= 2;
            loopLength_ = 0;
        }
        return false;
    }

    // Once Revisits said so: the number of distinct nodes, the loop's included.
    size_t DistinctNodes() const { return DistinctNodesOf(first_, loopLength_); }

private:
    static size_t DistinctNodesOf(const void* first, size_t loopLength);

    const void* first_;
    const void* tortoise_;
    size_t power_ = 1;
    size_t loopLength_ = 0;  // the loop's length once Revisits said so
};

// Reads an application's chain node by node, in order. A chain that comes
// back to a node it has passed (invalid, but seen in the field) is read up to
// that node: once the check sees the loop, restart() undoes what was read and
// the chain is read again from its first node, this time up to the loop.
template <typename Read, typename Restart>
void ReadChain(const void* first, Read&& read, Restart&& restart) {
    LoopCheck loop(first);
    for (auto* node = static_cast<const VkBaseInStructure*>(first); node != nullptr;) {
        read(node);
        node = node->pNext;
        if (node != nullptr && loop.Revisits(node)) {
            restart();
            size_t distinct = loop.DistinctNodes();
            for (node = static_cast<const VkBaseInStructure*>(first); distinct-- > 0; node = node->pNext) read(node);
            return;
        }
    }
}

template <typename T>
void SizeNode(const void* node, const CopyContext& context, Measure& measure) {
    static_assert(!Has<T>(kPlaceholder), "a chain never holds a placeholder");
    measure.Add(1, sizeof(T), alignof(T));
    if constexpr (Has<T>(kOwns)) {
        SizeBody(*static_cast<const T*>(node), context, measure);
    }
}

template <typename T>
void* CloneNode(const void* node, const CopyContext& context, Carver& carver) {
    void* piece = carver.TakeZeroed(1, sizeof(T), alignof(T));
    CopyBody(*static_cast<T*>(piece), *static_cast<const T*>(node), context, carver);
    return piece;
}

template <typename T>
void VisitNode(const void* node, const HandleVisitor& visitor, const CopyContext& context) {
    VisitBody(*static_cast<const T*>(node), visitor, context);
}

template <typename T>
constexpr auto VisitOf() -> void (*)(const void*, const HandleVisitor&, const CopyContext&) {
    if constexpr (Has<T>(kWalks)) {
        return &VisitNode<T>;
    } else {
        return nullptr;
    }
}

template <typename T>
inline constexpr TaggedStructOps kTaggedStructOps = {&SizeNode<T>, &CloneNode<T>, VisitOf<T>()};

}  // namespace zuv::vulkan::detail
