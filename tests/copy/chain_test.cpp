// Chain copies: which nodes a copied chain holds, that they lie in the one
// block of their copy, and chains far longer than any stack.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "copy/deep_copy.h"
#include "tests/copy/allocation_tracker.h"
#include "tests/copy/copy_test_support.h"

namespace zuv::test {
namespace {

using vulkan::DeepCopy;

// Builds pNext chains by hand, copies them with DeepCopy or CloneTaggedStruct, and checks which
// nodes the copy kept, in which order and where they lie. Nodes lists the copied chain, each node
// becomes a Piece, and PiecesFillOneBlock then proves that the nodes fill a single heap block with
// nothing over. The handle walks run on both source and copy, and must report the last node of a
// chain first. The block counts cover the whole program, so two readings may only be compared when
// nothing else that stays alive was allocated between them. Barrier(n) marks a node with source
// mask n and destination mask n + 1, which tells copied nodes apart.
VkMemoryBarrier Barrier(VkAccessFlags src, const void* next = nullptr) {
    return {VK_STRUCTURE_TYPE_MEMORY_BARRIER, next, src, src + 1};
}

// A structure of a type no copy supports, of the loader's link kind.
struct ForeignNode {
    // Type and link come first, as in VkBaseInStructure, so that code following a chain can read
    // both without knowing the rest of the node.
    VkStructureType sType;
    const void* pNext;
    // Makes the node 48 bytes on a 64-bit target, against 24 for a VkMemoryBarrier, so room set
    // aside for a dropped node would show as slack in the block.
    uint64_t payload[4];
};

// Each case copies the chain top, first, the foreign nodes, third, and expects the same result:
// first and third alone, linked to each other.
TEST(ChainCopy, KeepsTheSupportedNodesInOrderInTheBlockOfTheCopy) {
    const ForeignNode deviceLink{VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO, nullptr, {}};
    const ForeignNode instanceLink{VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO, nullptr, {}};
    // The enum reaches up to VK_STRUCTURE_TYPE_MAX_ENUM, 0x7FFFFFFF, so this cast stays within its
    // range.
    const ForeignNode unknown{static_cast<VkStructureType>(0x7FFFFFF0), nullptr, {}};
    struct Case {
        const char* name;
        std::vector<const ForeignNode*> foreign;  // placed between A and C, in this order
    };
    const Case cases[] = {
        {"nothing between", {}},
        {"a device link between", {&deviceLink}},
        {"an instance link between", {&instanceLink}},
        {"an unknown type between", {&unknown}},
        {"three of them between", {&deviceLink, &unknown, &instanceLink}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VkMemoryBarrier third = Barrier(3);
        // The cases share the constant nodes above, so each works on its own copies, whose links
        // it can set. They are linked only once all are in the vector, because growing it would
        // move them and leave earlier addresses stale.
        std::vector<ForeignNode> between;
        for (const ForeignNode* node : c.foreign) between.push_back(*node);
        const void* next = &third;
        // Links from the back: with three nodes i runs 2, 1, 0, the last node leads to third and
        // next ends at between[0]. With none the loop does not run and next stays at third.
        for (size_t i = between.size(); i-- > 0;) {
            between[i].pNext = next;
            next = &between[i];
        }
        const VkMemoryBarrier first = Barrier(1, next);
        const VkMemoryBarrier top = Barrier(9, &first);

        const DeepCopy<VkMemoryBarrier> copy(&top);
        const std::vector<const VkBaseInStructure*> nodes = Nodes(copy.pNext);
        // Stops the test here on a wrong count, since nodes[0] and nodes[1] are read below.
        ASSERT_EQ(nodes.size(), 2u);
        for (const VkBaseInStructure* node : nodes) {
            EXPECT_NE(node, static_cast<const void*>(&first));
            EXPECT_NE(node, static_cast<const void*>(&third));
        }
        // The copy of top lies in the DeepCopy object itself, so the block holds just the two
        // chained nodes.
        EXPECT_EQ(PiecesFillOneBlock({PieceOf(reinterpret_cast<const VkMemoryBarrier*>(nodes[0])),
                                      PieceOf(reinterpret_cast<const VkMemoryBarrier*>(nodes[1]))}),
                  std::vector<std::string>{});
        EXPECT_EQ(reinterpret_cast<const VkMemoryBarrier*>(nodes[0])->srcAccessMask, 1u);
        EXPECT_EQ(reinterpret_cast<const VkMemoryBarrier*>(nodes[1])->srcAccessMask, 3u);
        // Barrier(3) sets the destination mask to 4, which shows that the node was copied beyond
        // its first mask.
        EXPECT_EQ(reinterpret_cast<const VkMemoryBarrier*>(nodes[1])->dstAccessMask, 4u);
    }
}

// Several links stand in a row, four on the instance and two on the device, so passing over a
// single leading node would not be enough.
TEST(ChainCopy, KeepsTheApplicationsChainBehindTheLoadersLinks) {
    // What the loader hands a layer: its link structures first.
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    ForeignNode links[4];
    const void* next = &messenger;
    // Runs from links[3], which leads to the messenger, down to links[0], so that next ends at the
    // head of the chain.
    for (int i = 3; i >= 0; --i) {
        links[i] = {VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO, next, {}};
        next = &links[i];
    }
    VkInstanceCreateInfo instance{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, next};
    const DeepCopy<VkInstanceCreateInfo> instanceCopy(&instance);
    // The cast below takes the first copied node for the messenger, which holds only if no link
    // was kept in front of it.
    ASSERT_EQ(Nodes(instanceCopy.pNext).size(), 1u);
    const auto* copiedMessenger = static_cast<const VkDebugUtilsMessengerCreateInfoEXT*>(instanceCopy.pNext);
    EXPECT_EQ(copiedMessenger->sType, VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    EXPECT_EQ(copiedMessenger->messageSeverity, VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT);

    VkPhysicalDeviceVulkan12Features features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    features.timelineSemaphore = VK_TRUE;
    // Only the address of the second element is taken here, which is valid before that element has
    // its values.
    ForeignNode deviceLinks[2] = {{VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO, &deviceLinks[1], {}},
                                  {VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO, &features, {}}};
    VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, deviceLinks};
    const DeepCopy<VkDeviceCreateInfo> deviceCopy(&device);
    ASSERT_EQ(Nodes(deviceCopy.pNext).size(), 1u);
    EXPECT_EQ(static_cast<const VkPhysicalDeviceVulkan12Features*>(deviceCopy.pNext)->timelineSemaphore, VK_TRUE);
}

TEST(ChainCopy, CopiesRepeatedAndDifferentTypesAndANullChain) {
    // Barrier returns a temporary, and the cast to a reference lets its address be taken. It lives
    // until the end of this declaration, by which time the constructor has finished copying.
    const DeepCopy<VkMemoryBarrier> unchained(&static_cast<const VkMemoryBarrier&>(Barrier(1)));
    EXPECT_EQ(unchained.pNext, nullptr);

    VkPhysicalDeviceVulkan12Features twelve{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    twelve.bufferDeviceAddress = VK_TRUE;
    // The chain reads features, eleven, twelve, so the copy must list the 1.1 node before the 1.2
    // node.
    VkPhysicalDeviceVulkan11Features eleven{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &twelve};
    eleven.multiview = VK_TRUE;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &eleven};
    const DeepCopy<VkPhysicalDeviceFeatures2> copy(&features);
    const std::vector<const VkBaseInStructure*> nodes = Nodes(copy.pNext);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    EXPECT_EQ(reinterpret_cast<const VkPhysicalDeviceVulkan11Features*>(nodes[0])->multiview, VK_TRUE);
    EXPECT_EQ(nodes[1]->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    EXPECT_EQ(reinterpret_cast<const VkPhysicalDeviceVulkan12Features*>(nodes[1])->bufferDeviceAddress, VK_TRUE);
    // The nodes differ in size, so the place of the second depends on the right size being used
    // for the first.
    EXPECT_EQ(PiecesFillOneBlock({PieceOf(reinterpret_cast<const VkPhysicalDeviceVulkan11Features*>(nodes[0])),
                                  PieceOf(reinterpret_cast<const VkPhysicalDeviceVulkan12Features*>(nodes[1]))}),
              std::vector<std::string>{});

    // Both chained nodes have the type of the structure that owns them. Keeping one node per type
    // would give 1 below instead of 2.
    const VkMemoryBarrier second = Barrier(2);
    const VkMemoryBarrier first = Barrier(1, &second);
    const VkMemoryBarrier top = Barrier(0, &first);
    // The temporary copy lives to the end of this statement, long enough for Nodes to follow its
    // chain.
    EXPECT_EQ(Nodes(DeepCopy<VkMemoryBarrier>(&top).pNext).size(), 2u);
}

// A client's object-query request: sType 0, as a VkApplicationInfo has, in 24 bytes.
struct Request {
    VkStructureType sType;
    const void* pNext;
    void (*callback)(const void*);
};

// Both chains end at the messenger, the one node that may be kept, so stopping at a passed-over
// node would be noticed as well as copying it.
TEST(ChainCopy, PassesOverNodesWhoseTypeNoChainHolds) {
    // Each node in a block of exactly its own size, so reading past it is caught.
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // A VkApplicationInfo takes 48 bytes on a 64-bit target, so code that took this 24-byte node
    // for one by its sType would read past the end of its block.
    auto request = std::make_unique<Request>(Request{VK_STRUCTURE_TYPE_APPLICATION_INFO, &messenger, nullptr});
    // A placeholder type, the other way a node reads as sType 0 after a copy.
    auto version = std::make_unique<VkAccelerationStructureVersionInfoKHR>(VkAccelerationStructureVersionInfoKHR{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_VERSION_INFO_KHR, request.get(), Dangling<uint8_t>()});

    struct Case {
        const char* name;
        const void* chain;
    };
    for (const Case& c : {Case{"a request", request.get()}, Case{"a placeholder, then a request", version.get()}}) {
        SCOPED_TRACE(c.name);
        // On the instance create info's own chain, and on the application info's.
        VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO, c.chain, "app"};
        // The same source chain hangs on two structures, so the copy must hold two messengers, one
        // for each.
        VkInstanceCreateInfo instance{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, c.chain, 0, &application};
        const DeepCopy<VkInstanceCreateInfo> copy(&instance);
        for (const void* chain : {copy.pNext, copy.pApplicationInfo->pNext}) {
            const std::vector<const VkBaseInStructure*> nodes = Nodes(chain);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0]->sType, VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
        }
        EXPECT_STREQ(copy.pApplicationInfo->pApplicationName, "app");
        using Messenger = VkDebugUtilsMessengerCreateInfoEXT;
        // Room left for a skipped node would appear as slack. The order of the list does not
        // matter, as the pieces are judged by address.
        EXPECT_EQ(
            PiecesFillOneBlock({PieceOf(static_cast<const Messenger*>(copy.pNext)), PieceOf(copy.pApplicationInfo),
                                PieceOf(static_cast<const Messenger*>(copy.pApplicationInfo->pNext)),
                                StringPiece(copy.pApplicationInfo->pApplicationName)}),
            std::vector<std::string>{});
        // The messenger has no handles of its own, so any report could only come from a node that
        // should have been passed over.
        EXPECT_TRUE(WalkChain(c.chain).empty());
    }
}

TEST(ChainCopy, AChainThatLoopsIsCopiedAndWalkedUpToTheLoop) {
    // Nodes 0..4, each naming image i + 1; the last one leads back to node loopTo.
    struct Case {
        size_t nodes;
        size_t loopTo;
    };
    // Covers a node that leads to itself, alone or at the end of a chain, and loops back to the
    // first node or into the middle.
    for (const Case& c : {Case{1, 0}, Case{2, 0}, Case{2, 1}, Case{5, 2}, Case{5, 4}}) {
        SCOPED_TRACE(std::to_string(c.nodes) + " nodes, back to " + std::to_string(c.loopTo));
        // Sized at once, so that the addresses stored in the links stay valid.
        std::vector<VkMemoryDedicatedAllocateInfo> nodes(c.nodes);
        for (size_t i = 0; i < c.nodes; ++i) {
            nodes[i] = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, FakeHandle<VkImage>(i + 1)};
            // With 5 nodes and loopTo 2 the links run 0, 1, 2, 3, 4 and back to 2.
            nodes[i].pNext = i + 1 < c.nodes ? &nodes[i + 1] : &nodes[c.loopTo];
        }
        const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nodes.data(), 4096, 0};

        const size_t before = LiveBlocks();
        DeepCopy<VkMemoryAllocateInfo> copy(&allocate);
        // The DeepCopy object is on the stack, so the nodes' block is the only new one.
        EXPECT_EQ(LiveBlocks(), before + 1);
        // Nodes stops only at a null link, so this also needs the copied chain to end where the
        // source loops.
        const std::vector<const VkBaseInStructure*> copied = Nodes(copy.pNext);
        ASSERT_EQ(copied.size(), c.nodes);
        // Nothing copied twice: the block holds the nodes and no more.
        std::vector<Piece> pieces;
        for (const VkBaseInStructure* node : copied) {
            pieces.push_back(PieceOf(reinterpret_cast<const VkMemoryDedicatedAllocateInfo*>(node)));
        }
        EXPECT_EQ(PiecesFillOneBlock(pieces), std::vector<std::string>{});
        for (size_t i = 0; i < c.nodes; ++i) {
            EXPECT_EQ(reinterpret_cast<const VkMemoryDedicatedAllocateInfo*>(copied[i])->image,
                      FakeHandle<VkImage>(i + 1));
        }
        std::vector<Reported> expected;
        // Deepest node first, and a null buffer is reported as 0: two nodes give image 2, buffer
        // 0, image 1, buffer 0.
        for (size_t i = c.nodes; i-- > 0;) {
            expected.push_back({VK_OBJECT_TYPE_IMAGE, i + 1});
            expected.push_back({VK_OBJECT_TYPE_BUFFER, 0});
        }
        EXPECT_EQ(WalkChain(nodes.data()), expected);
        EXPECT_EQ(Walk(copy.Get()), expected);
        // Read again, because the vectors made since the first reading hold blocks of their own.
        const size_t held = LiveBlocks();
        copy.Reset();
        EXPECT_EQ(LiveBlocks(), held - 1);
    }
}

TEST(ChainCopy, IsReleasedAsTheOneBlockItsFirstNodeStarts) {
    const VkMemoryBarrier third = Barrier(3);
    const VkMemoryBarrier second = Barrier(2, &third);
    const VkMemoryBarrier first = Barrier(1, &second);
    // The clone includes the node passed in, so all three nodes are in the block. The caller owns
    // it and gives it back through DestroyTaggedStruct.
    void* chain = vulkan::CloneTaggedStruct(&first);
    const std::vector<const VkBaseInStructure*> nodes = Nodes(chain);
    ASSERT_EQ(nodes.size(), 3u);
    std::vector<Piece> pieces;
    for (const VkBaseInStructure* node : nodes)
        pieces.push_back(PieceOf(reinterpret_cast<const VkMemoryBarrier*>(node)));
    EXPECT_EQ(PiecesFillOneBlock(pieces), std::vector<std::string>{});
    // Opened only now, so that blocks freed by the checks above are not recorded.
    ReleaseLog log;
    vulkan::DestroyTaggedStruct(chain);
    vulkan::DestroyTaggedStruct(nullptr);
    // One entry for two calls: destroying null releases nothing. The node's address is only
    // compared here, no longer read.
    EXPECT_EQ(log.Released(), std::vector<const void*>{nodes[0]});
}

TEST(ChainCopy, HandlesAChainOfAHundredThousandNodesWithoutRecursion) {
    // Every tenth node names an image and a buffer; the others name nothing.
    constexpr size_t kNodes = 100000;
    // Both vectors have their full size before any address is taken. The barriers at multiples of
    // ten stay unlinked, as dedicated nodes take their places.
    std::vector<VkMemoryBarrier> barriers(kNodes);
    std::vector<VkMemoryDedicatedAllocateInfo> dedicated(kNodes / 10);
    const void* next = nullptr;
    // Node 99999 is made first and ends the chain; node 0 is made last and becomes its head.
    for (size_t i = kNodes; i-- > 0;) {
        if (i % 10 == 0) {
            auto& node = dedicated[i / 10];
            // The handles follow from the position: node 20 uses slot 2 and names image 41 and
            // buffer 42.
            node = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, next, FakeHandle<VkImage>(2 * i + 1),
                    FakeHandle<VkBuffer>(2 * i + 2)};
            next = &node;
        } else {
            barriers[i] = Barrier(static_cast<VkAccessFlags>(i), next);
            next = &barriers[i];
        }
    }
    const VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, next, 4096, 0};

    const size_t live = LiveBlocks();
    auto copy = std::make_unique<DeepCopy<VkMemoryAllocateInfo>>(&allocate);
    EXPECT_EQ(LiveBlocks(), live + 2);  // the nodes' block and the unique_ptr's
    EXPECT_EQ(Nodes(copy->pNext).size(), kNodes);

    // The deepest node reports first; within a node, image before buffer.
    for (const auto& reports : {Walk<VkMemoryAllocateInfo>(allocate), Walk<VkMemoryAllocateInfo>(*copy)}) {
        // 10000 nodes with two handles each give 20000 reports. The assertions stop at the first
        // mismatch instead of printing thousands.
        ASSERT_EQ(reports.size(), 2 * kNodes / 10);
        for (size_t k = 0; k < reports.size(); k += 2) {
            // Turns a report's index into its node: k = 0 gives 99990 with image 199981, and the
            // last pair, k = 19998, gives node 0 with image 1.
            const size_t node = kNodes - 10 * (k / 2 + 1);
            ASSERT_EQ(reports[k], (Reported{VK_OBJECT_TYPE_IMAGE, 2 * node + 1})) << "report " << k;
            ASSERT_EQ(reports[k + 1], (Reported{VK_OBJECT_TYPE_BUFFER, 2 * node + 2})) << "report " << k + 1;
        }
    }
    copy.reset();
    EXPECT_EQ(LiveBlocks(), live);
}

}  // namespace
}  // namespace zuv::test
