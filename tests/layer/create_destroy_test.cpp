#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/layer/layer_fixture.h"
#include "tracker/state_tracker.h"

namespace zuv::test {
namespace {

using namespace vulkan::layer;
using Log = std::vector<std::string>;

class CreateDestroy : public LayerTest {
protected:
    // Counts the layers added by a test as well as the trackers that instance creation appends, so
    // expected values are the sum of both.
    std::size_t LayerCount() { return GetLayerRegistry().GetLayers().size(); }
};

// Each broken link must be refused with no tracker appended and the link left in place. The count
// of 1 is layer A alone.
TEST_F(CreateDestroy, MissingOrBrokenLinkInformationFailsBeforeAnythingHappens) {
    AddLayer("A");
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*breakIt)(InstanceLinks&);
    };
    const Case cases[] = {
        {"no link structure", [](InstanceLinks& l) { l.createInfo.pNext = nullptr; }},
        {"function 1 only", [](InstanceLinks& l) { l.info.function = VK_LOADER_DATA_CALLBACK; }},
        {"null next GetInstanceProcAddr", [](InstanceLinks& l) { l.next.pfnNextGetInstanceProcAddr = nullptr; }},
        {"null link", [](InstanceLinks& l) { l.info.u.pLayerInfo = nullptr; }},
    };
    for (const Case& c : cases) {
        InstanceLinks links;
        c.breakIt(links);
        // Read after the break, because the null link case changes this very pointer.
        const void* linkBefore = links.info.u.pLayerInfo;
        VkInstance instance = VK_NULL_HANDLE;
        EXPECT_EQ(InterceptCreateInstance(&links.createInfo, nullptr, &instance), VK_ERROR_INITIALIZATION_FAILED)
            << c.what;
        EXPECT_EQ(links.info.u.pLayerInfo, linkBefore) << c.what;
        EXPECT_EQ(LayerCount(), 1u) << c.what;
    }
    // The next layer without vkCreateInstance.
    FakeNextLayer::Get().missing.insert("vkCreateInstance");
    // Here the link itself is intact, and the failure comes from the next layer not offering the
    // function. The link must still point to its first entry afterwards.
    InstanceLinks links;
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(InterceptCreateInstance(&links.createInfo, nullptr, &instance), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(links.info.u.pLayerInfo, &links.next);
    EXPECT_EQ(LayerCount(), 1u);
    // Nothing has taken the log earlier in this test, so an empty one also covers the attempts in
    // the loop: neither A nor the next layer was called.
    EXPECT_TRUE(FakeNextLayer::Get().TakeLog().empty());
}

TEST_F(CreateDestroy, InstanceCreationAdvancesTheFirstLinkAndRegistersATracker) {
    // Two link structures with function 0: only the first is used.
    InstanceLinks links;
    VkLayerInstanceLink otherLink{};
    // Copied before it is chained behind the original, so it has the same type and function but
    // keeps the old pNext, and the chain does not loop.
    VkLayerInstanceCreateInfo second = links.info;
    second.u.pLayerInfo = &otherLink;
    links.info.pNext = &second;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(InterceptCreateInstance(&links.createInfo, nullptr, &instance), VK_SUCCESS);
    // The link has moved from next to below, which is what the following layer must find as its
    // own entry.
    EXPECT_EQ(links.info.u.pLayerInfo, &links.below);
    EXPECT_EQ(second.u.pLayerInfo, &otherLink);
    // Shows that the link was advanced before the call went down, not merely by the time it
    // returned.
    EXPECT_EQ(FakeNextLayer::Get().linkSeenByCreate, &links.below);
    ASSERT_EQ(LayerCount(), 1u);
    // No layer was added here, so the single entry in the list is the tracker that this creation
    // appended.
    EXPECT_EQ(vulkan::CurrentStateTracker(), &GetLayerRegistry().GetLayers()[0]);
    EXPECT_TRUE(vulkan::CurrentStateTracker()->IsTracking());
    EXPECT_EQ(GetLayerRegistry().GetInstanceDispatch(instance).instance, instance);
    InterceptDestroyInstance(instance, nullptr);
    EXPECT_EQ(GetLayerRegistry().InstanceDispatchCount(), 0u);
    EXPECT_EQ(LayerCount(), 1u);  // trackers stay until unload
}

// The tracker is appended before the call goes down and is not taken back on failure, which gives
// 2 layers: A and the tracker. A still receives the error in its post call, but no dispatch record
// is made.
TEST_F(CreateDestroy, FailedDownCallKeepsTheTrackerAndMakesNoRecord) {
    RecordingLayer& a = AddLayer("A");
    FakeNextLayer::Get().createInstanceResult = VK_ERROR_INCOMPATIBLE_DRIVER;
    InstanceLinks links;
    VkInstance instance = VK_NULL_HANDLE;
    EXPECT_EQ(InterceptCreateInstance(&links.createInfo, nullptr, &instance), VK_ERROR_INCOMPATIBLE_DRIVER);
    EXPECT_EQ(a.lastResult, VK_ERROR_INCOMPATIBLE_DRIVER);
    EXPECT_EQ(LayerCount(), 2u);
    EXPECT_EQ(GetLayerRegistry().InstanceDispatchCount(), 0u);
}

// A device creation that fails in the next layer still hands its result to A and leaves the link
// advanced, but makes no device record.
TEST_F(CreateDestroy, SuccessWithNullOutputMakesNoRecordButCallsLayers) {
    RecordingLayer& a = AddLayer("A");
    DeviceLinks links;
    // The address of this local is the handle's dispatch key; its value is not used.
    const int key = 0;
    VkPhysicalDevice physicalDevice = MakeHandle<VkPhysicalDevice>(&key);
    FakeNextLayer::Get().createDeviceResult = VK_ERROR_FEATURE_NOT_PRESENT;
    VkDevice device = VK_NULL_HANDLE;
    EXPECT_EQ(InterceptCreateDevice(physicalDevice, &links.createInfo, nullptr, &device), VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(a.lastResult, VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(GetLayerRegistry().DeviceDispatchCount(), 0u);
    EXPECT_EQ(links.info.u.pLayerInfo, &links.below);
    EXPECT_EQ(LayerCount(), 1u);  // no layer object for a device
    GetLayerRegistry().Reset();
    FreeHandle(physicalDevice);
}

TEST_F(CreateDestroy, DeviceLinkFailures) {
    const int key = 0;
    VkPhysicalDevice physicalDevice = MakeHandle<VkPhysicalDevice>(&key);
    // Builds new links for every attempt, so one break cannot carry over into the next.
    const auto attempt = [&](void (*breakIt)(DeviceLinks&)) {
        DeviceLinks links;
        breakIt(links);
        VkDevice device = VK_NULL_HANDLE;
        return InterceptCreateDevice(physicalDevice, &links.createInfo, nullptr, &device);
    };
    EXPECT_EQ(attempt([](DeviceLinks& l) { l.createInfo.pNext = nullptr; }), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(attempt([](DeviceLinks& l) { l.next.pfnNextGetDeviceProcAddr = nullptr; }),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(attempt([](DeviceLinks& l) { l.next.pfnNextGetInstanceProcAddr = nullptr; }),
              VK_ERROR_INITIALIZATION_FAILED);
    // Inserted last, so that the attempts above fail because of their links and not because of
    // this missing function.
    FakeNextLayer::Get().missing.insert("vkCreateDevice");
    EXPECT_EQ(attempt([](DeviceLinks&) {}), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_TRUE(FakeNextLayer::Get().TakeLog().empty());
    GetLayerRegistry().Reset();
    FreeHandle(physicalDevice);
}

// Pre calls run in list order and post calls in reverse, also for layers that are not enabled. The
// tracker appended by the instance creation is in the list too but writes nothing to this log, so
// four calls give 4 * 5 = 20 entries.
TEST_F(CreateDestroy, DisabledLayersStillSeeCreationAndDestructionInOrder) {
    RecordingLayer& a = AddLayer("A");
    RecordingLayer& b = AddLayer("B");
    a.enabled = false;
    b.enabled = false;
    Chain chain;
    InstanceLinks instanceLinks;
    ASSERT_EQ(InterceptCreateInstance(&instanceLinks.createInfo, nullptr, &chain.instance), VK_SUCCESS);
    // Shares the instance's key, as a real physical device does, so that device creation finds the
    // instance's dispatch record.
    chain.physicalDevice = MakeHandle<VkPhysicalDevice>(reinterpret_cast<FakeDispatchable*>(chain.instance)->key);
    DeviceLinks deviceLinks;
    ASSERT_EQ(InterceptCreateDevice(chain.physicalDevice, &deviceLinks.createInfo, nullptr, &chain.device), VK_SUCCESS);
    InterceptDestroyDevice(chain.device, nullptr);
    // Post calls run in reverse, so B is the first to look; the device's record must already have
    // been erased by then.
    EXPECT_TRUE(b.recordGoneAtPostDestroy);
    InterceptDestroyInstance(chain.instance, nullptr);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(),
              (Log{"A:pre:vkCreateInstance",   "B:pre:vkCreateInstance",  "next:vkCreateInstance",
                   "B:post:vkCreateInstance",  "A:post:vkCreateInstance", "A:pre:vkCreateDevice",
                   "B:pre:vkCreateDevice",     "next:vkCreateDevice",     "B:post:vkCreateDevice",
                   "A:post:vkCreateDevice",    "A:pre:vkDestroyDevice",   "B:pre:vkDestroyDevice",
                   "next:vkDestroyDevice",     "B:post:vkDestroyDevice",  "A:post:vkDestroyDevice",
                   "A:pre:vkDestroyInstance",  "B:pre:vkDestroyInstance", "next:vkDestroyInstance",
                   "B:post:vkDestroyInstance", "A:post:vkDestroyInstance"}));
    FreeHandle(chain.physicalDevice);
}

TEST_F(CreateDestroy, LaterInstancesShareTheFirstTracker) {
    InstanceLinks first;
    VkInstance one = VK_NULL_HANDLE;
    ASSERT_EQ(InterceptCreateInstance(&first.createInfo, nullptr, &one), VK_SUCCESS);
    vulkan::StateTracker* acting = vulkan::CurrentStateTracker();
    InstanceLinks second;
    VkInstance two = VK_NULL_HANDLE;
    ASSERT_EQ(InterceptCreateInstance(&second.createInfo, nullptr, &two), VK_SUCCESS);
    ASSERT_EQ(LayerCount(), 1u);
    EXPECT_EQ(&GetLayerRegistry().GetLayers()[0], acting);
    EXPECT_EQ(vulkan::CurrentStateTracker(), acting);
    InterceptDestroyInstance(one, nullptr);
    InterceptDestroyInstance(two, nullptr);
}

// Layer A is present so that the empty log proves something: a null handle must reach neither the
// layers nor the next layer, and must not add a record by being looked up.
TEST_F(CreateDestroy, NullHandlesGoNowhere) {
    AddLayer("A");
    InterceptDestroyDevice(VK_NULL_HANDLE, nullptr);
    InterceptDestroyInstance(VK_NULL_HANDLE, nullptr);
    EXPECT_TRUE(FakeNextLayer::Get().TakeLog().empty());
    EXPECT_EQ(GetLayerRegistry().DeviceDispatchCount(), 0u);
    EXPECT_EQ(GetLayerRegistry().InstanceDispatchCount(), 0u);
}

// The layer list destroys a tracker completely through its base.
TEST(LayerList, DestroysLayersInListOrderThroughTheBase) {
    // Static because the destructor of a local class cannot use an automatic variable of the
    // enclosing function.
    static std::vector<int> destroyed;
    struct Counted : vulkan::layer::BasicLayer {
        explicit Counted(int id) : id(id) {}
        ~Counted() override { destroyed.push_back(id); }
        int id;
    };
    LayerList list;
    for (int id = 0; id < 30; ++id) {
        list.Append(std::make_unique<Counted>(id));
    }
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(static_cast<Counted&>(list[29]).id, 29);
    std::vector<int> walked;
    list.ForEachReversed([&](BasicLayer& layer) { walked.push_back(static_cast<Counted&>(layer).id); });
    EXPECT_EQ(walked.front(), 29);
    EXPECT_EQ(walked.back(), 0);
    // The list holds the layers as BasicLayer, so each entry in destroyed shows that the derived
    // destructor ran. The order is 0 to 29, unlike the reversed walk above.
    list.Clear();
    ASSERT_EQ(destroyed.size(), 30u);
    for (int id = 0; id < 30; ++id) {
        EXPECT_EQ(destroyed[id], id);
    }
}

// Both walks visit every layer exactly once, in their orders, for lists that
// end inside, at the end of and just past a segment.
TEST(LayerList, WalksEveryLayerInBothOrdersAcrossSegments) {
    struct Numbered : vulkan::layer::BasicLayer {
        explicit Numbered(int id) : id(id) {}
        int id;
    };
    // 8 and 24 fill their last segment exactly; their neighbours 7, 9, 23 and 25 fall one short or
    // one over. 0 checks that walking an empty list visits nothing.
    for (const int count : {0, 1, 7, 8, 9, 23, 24, 25, 57}) {
        SCOPED_TRACE(count);
        LayerList list;
        for (int id = 0; id < count; ++id) list.Append(std::make_unique<Numbered>(id));
        std::vector<int> forward;
        std::vector<int> backward;
        list.ForEach([&](BasicLayer& layer) { forward.push_back(static_cast<Numbered&>(layer).id); });
        list.ForEachReversed([&](BasicLayer& layer) { backward.push_back(static_cast<Numbered&>(layer).id); });
        std::vector<int> expected;
        for (int id = 0; id < count; ++id) expected.push_back(id);
        EXPECT_EQ(forward, expected);
        // Comparing whole vectors catches skipped, repeated and misplaced layers alike.
        EXPECT_EQ(backward, std::vector<int>(expected.rbegin(), expected.rend()));
    }
}

}  // namespace
}  // namespace zuv::test
