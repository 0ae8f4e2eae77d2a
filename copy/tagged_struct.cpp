// pNext chains are measured, copied and walked in loops, never with one level
// of recursion per node: an application's chain may be arbitrarily long.
#include "copy/tagged_struct.h"

#include <algorithm>

namespace zuv::vulkan {

namespace detail {

namespace {

const VkBaseInStructure* NextOf(const void* node) { return static_cast<const VkBaseInStructure*>(node)->pNext; }

// Nodes of types that no chain holds, the loader's link structures among
// them, are left out of a chain copy; what the application chained behind
// them is kept. A chain that loops is copied up to the loop.
const TaggedStructOps* CopiedAs(const VkBaseInStructure* node) { return FindTaggedStruct(node->sType); }

}  // namespace

size_t LoopCheck::DistinctNodesOf(const void* first, size_t loopLength) {
    // The loop starts where two readers, loopLength nodes apart, first meet.
    const void* behind = first;
    const void* ahead = first;
    for (size_t i = 0; i < loopLength; ++i) ahead = NextOf(ahead);
    size_t beforeLoop = 0;
    for (; behind != ahead; ++beforeLoop) {
        behind = NextOf(behind);
        ahead = NextOf(ahead);
    }
    return beforeLoop + loopLength;
}

void SizeChain(const void* node, const CopyContext& context, Measure& measure) {
    const Measure start = measure;
    ReadChain(
        node,
        [&](const VkBaseInStructure* source) {
            if (const TaggedStructOps* ops = CopiedAs(source)) ops->size(source, context, measure);
        },
        [&] { measure = start; });
}

void* CloneChain(const void* node, const CopyContext& context, Carver& carver) {
    // The nodes up to a loop are counted first: a node read before the loop
    // is seen must not take pieces that the size pass, undone at the loop,
    // did not count.
    size_t nodes = 0;
    ReadChain(
        node, [&](const VkBaseInStructure*) { ++nodes; }, [&] { nodes = 0; });
    void* first = nullptr;
    VkBaseOutStructure* last = nullptr;
    for (auto* source = static_cast<const VkBaseInStructure*>(node); nodes-- > 0; source = source->pNext) {
        const TaggedStructOps* ops = CopiedAs(source);
        if (ops == nullptr) continue;
        auto* copy = static_cast<VkBaseOutStructure*>(ops->clone(source, context, carver));
        if (last != nullptr) {
            last->pNext = copy;
        } else {
            first = copy;
        }
        last = copy;
    }
    return first;
}

namespace {

// The first node from node on whose walk reports something; nodes of other
// types are passed over. Only called where such a node is known to follow.
const VkBaseInStructure* WalkedNode(const VkBaseInStructure* node, const TaggedStructOps*& ops) {
    for (;; node = node->pNext) {
        const TaggedStructOps* found = FindTaggedStruct(node->sType);
        if (found != nullptr && found->visit != nullptr) {
            ops = found;
            return node;
        }
    }
}

// Walks count walked nodes, the first of them at first, last node first. Long
// chains are split into segments walked from the last to the first, so the
// memory used grows with the logarithm of the length only.
void VisitBackwards(const VkBaseInStructure* first, size_t count, const HandleVisitor& visitor,
                    const CopyContext& context) {
    constexpr size_t kSlots = 32;
    const VkBaseInStructure* nodes[kSlots];
    const TaggedStructOps* ops[kSlots];
    const VkBaseInStructure* node = first;
    if (count <= kSlots) {
        for (size_t i = 0; i < count; ++i) {
            nodes[i] = node = WalkedNode(node, ops[i]);
            node = node->pNext;
        }
        for (size_t i = count; i-- > 0;) ops[i]->visit(nodes[i], visitor, context);
        return;
    }
    const size_t perSegment = (count + kSlots - 1) / kSlots;
    size_t segments = 0;
    for (size_t i = 0; i < count; ++i) {
        const TaggedStructOps* unused = nullptr;
        node = WalkedNode(node, unused);
        if (i % perSegment == 0) nodes[segments++] = node;
        node = node->pNext;
    }
    for (size_t segment = segments; segment-- > 0;) {
        const size_t inSegment = std::min(perSegment, count - segment * perSegment);
        VisitBackwards(nodes[segment], inSegment, visitor, context);
    }
}

}  // namespace

void VisitChain(const void* node, const HandleVisitor& visitor, const CopyContext& context) {
    // The walked nodes are counted first; the backward walk reads no further
    // than the last of them, so a loop is never entered twice.
    const VkBaseInStructure* first = nullptr;
    size_t count = 0;
    ReadChain(
        node,
        [&](const VkBaseInStructure* source) {
            const TaggedStructOps* ops = FindTaggedStruct(source->sType);
            if (ops == nullptr || ops->visit == nullptr) return;
            if (count++ == 0) first = source;
        },
        [&] {
            first = nullptr;
            count = 0;
        });
    if (count != 0) VisitBackwards(first, count, visitor, context);
}

}  // namespace detail

void* CloneTaggedStruct(const void* node) {
    const CopyContext context;
    void* first = nullptr;
    detail::CopyInOneBlock(
        HeapMemory::Instance(), [&](detail::Measure& measure) { detail::SizeChain(node, context, measure); },
        [&](detail::Carver& carver) { first = detail::CloneChain(node, context, carver); });
    return first;
}

void DestroyTaggedStruct(const void* node) noexcept {
    if (node != nullptr) HeapMemory::Instance().Release(const_cast<void*>(node));
}

void VisitTaggedStructHandles(const void* node, const HandleVisitor& visitor) {
    detail::VisitChain(node, visitor, CopyContext{});
}

}  // namespace zuv::vulkan
