// Queues and physical devices, reached through the layer's own interceptors
// with a fake next layer behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "layer/generated/dispatch_slots.h"
#include "layer/layer_registry.h"
#include "objects/physical_devices.h"
#include "objects/queues.h"
#include "objects_fixture.h"

namespace zuv::vulkan::test {
namespace {

// What a dispatchable handle points at: the dispatch key first.
struct Dispatchable {
    const void* key;
};

int deviceQueueCalls = 0;
int deviceQueue2Calls = 0;  // with flags other than 0
std::map<uint64_t, VkPhysicalDeviceProperties> fakeProperties;

// Handles are computed from family and index, so a test can predict them: family 2, index 0 gives
// 0x7000 + 2 * 0x10 + 0 = 0x7020. For family 5 the output is left untouched, so the caller sees
// whatever it had put there.
VKAPI_ATTR void VKAPI_CALL FakeGetDeviceQueue(VkDevice, uint32_t family, uint32_t index, VkQueue* pQueue) {
    ++deviceQueueCalls;
    if (family != 5) *pQueue = As<VkQueue>(0x7000 + family * 0x10 + index);  // family 5 gives nothing
}

VKAPI_ATTR void VKAPI_CALL FakeGetDeviceQueue2(VkDevice, const VkDeviceQueueInfo2* pInfo, VkQueue* pQueue) {
    if (pInfo->flags != 0) ++deviceQueue2Calls;
    *pQueue = As<VkQueue>(0x7000 + pInfo->queueFamilyIndex * 0x10 + pInfo->queueIndex);
}

// at() throws for a device without an entry, so a test has to fill fakeProperties before it
// enumerates.
VKAPI_ATTR void VKAPI_CALL FakeGetPhysicalDeviceProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties* out) {
    *out = fakeProperties.at(HandleValue(device));
}

// A registered layer that asks for the queues again from inside the layer's
// own queue calls, as the state tracker does.
class QueueObserver final : public layer::BasicLayer {
public:
    void PostCallGetDeviceQueue(VkDevice device, uint32_t, uint32_t, VkQueue*) override {
        ++seen;
        GetDeviceQueueState(device);
    }
    void PostCallGetDeviceQueue2(VkDevice device, const VkDeviceQueueInfo2*, VkQueue*) override {
        ++seen;
        GetDeviceQueueState(device);
    }
    int seen = 0;
};

class QueuesTest : public ObjectsTest {
protected:
    void SetUp() override {
        ObjectsTest::SetUp();
        layer::GetLayerRegistry().Reset();
        deviceQueueCalls = 0;
        deviceQueue2Calls = 0;
        fakeProperties.clear();
    }
    void TearDown() override {
        ObjectsTest::TearDown();
        layer::GetLayerRegistry().Reset();
    }

    // Each object's key is its own address, which makes the device's key and the instance's key
    // differ without any loader to hand them out.
    Dispatchable deviceObject{&deviceObject};
    Dispatchable instanceObject{&instanceObject};

    VkDevice FakeDevice() {
        auto device = reinterpret_cast<VkDevice>(&deviceObject);
        auto& entries = layer::GetLayerRegistry().GetDeviceDispatch(device).table.entries;
        entries[layer::kGetDeviceQueue] = reinterpret_cast<PFN_vkVoidFunction>(&FakeGetDeviceQueue);
        entries[layer::kGetDeviceQueue2] = reinterpret_cast<PFN_vkVoidFunction>(&FakeGetDeviceQueue2);
        return device;
    }
};

TEST_F(QueuesTest, AllQueuesAtTheFirstRequest) {
    auto observer = std::make_unique<QueueObserver>();
    QueueObserver* observed = observer.get();
    layer::GetLayerRegistry().GetLayers().Append(std::move(observer));
    const VkDevice device = FakeDevice();

    const float priorities[] = {1.0f, 0.5f};
    const VkDeviceQueueCreateInfo queues[] = {
        {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 2, priorities},
        {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, VK_DEVICE_QUEUE_CREATE_PROTECTED_BIT, 2, 1, priorities},
        {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 5, 1, priorities}};
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.queueCreateInfoCount = 3;
    info.pQueueCreateInfos = queues;
    Device* shadow = Make<Device>(HandleValue(device));
    shadow->Init(VK_NULL_HANDLE, &info, nullptr);

    // The protected queue through vkGetDeviceQueue2, the others through vkGetDeviceQueue.
    GetDeviceQueueState(device);
    EXPECT_EQ(deviceQueueCalls, 3);
    EXPECT_EQ(deviceQueue2Calls, 1);
    EXPECT_EQ(observed->seen, 4);
    std::vector<std::string> names;
    for (const Queue* queue : shadow->GetQueues()) {
        names.push_back(queue->GetName());
        EXPECT_EQ(queue->GetParent(), shadow);
        EXPECT_EQ(Handles(queue->GetReferences()), std::vector<uint64_t>{HandleValue(device)});
    }
    // The queue the next layer did not give is not registered under the null value.
    EXPECT_EQ(names, (std::vector<std::string>{"VkQueue [0, 0]", "VkQueue [0, 1]", "VkQueue [2, 0]"}));
    EXPECT_EQ(Handles(shadow->GetChildren()), (std::vector<uint64_t>{0x7000, 0x7001, 0x7020}));
    EXPECT_EQ(FindHandle(0), nullptr);

    GetDeviceQueueState(device);
    EXPECT_EQ(deviceQueueCalls + deviceQueue2Calls, 4);

    DestroyDeviceQueuesState(device);
    EXPECT_TRUE(shadow->GetQueues().empty());
    auto queue = Watch(FindHandle(0x7000));
    EXPECT_EQ(FindHandleAs<Queue>(0x7000)->GetState(), kStateDestroyed);  // the device still holds it
    GetHandleRegistry().Unregister(HandleValue(device));
    EXPECT_TRUE(queue.expired());
    EXPECT_EQ(FindHandle(0x7001), nullptr);
}

TEST_F(QueuesTest, DeviceWithoutQueuesOrUnknown) {
    const VkDevice device = FakeDevice();
    // No Device object exists for this handle yet, so the call has to return quietly and without
    // reaching the fake.
    GetDeviceQueueState(device);  // unknown device
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    Make<Device>(HandleValue(device))->Init(VK_NULL_HANDLE, &info, nullptr);
    // With no queue create infos there is nothing to fetch, yet the device still counts as
    // enumerated, so later requests do not try again.
    GetDeviceQueueState(device);
    EXPECT_EQ(deviceQueueCalls, 0);
    EXPECT_TRUE(FindHandleAs<Device>(HandleValue(device))->GetQueuesEnumerated());
}

class PhysicalDevicesTest : public QueuesTest {
protected:
    // Layer-side physical devices: dispatchable, with the instance's key.
    Dispatchable own[3] = {{&instanceObject}, {&instanceObject}, {&instanceObject}};
    VkPhysicalDevice Own(int i) { return reinterpret_cast<VkPhysicalDevice>(&own[i]); }
    // The properties slot goes into the instance's table because physical devices carry the
    // instance's key. The Instance object is made here as well, since enumeration stores its list
    // in it.
    VkInstance FakeInstance() {
        auto instance = reinterpret_cast<VkInstance>(&instanceObject);
        layer::GetLayerRegistry().GetInstanceDispatch(instance).table.entries[layer::kGetPhysicalDeviceProperties] =
            reinterpret_cast<PFN_vkVoidFunction>(&FakeGetPhysicalDeviceProperties);
        Make<Instance>(HandleValue(instance));
        return instance;
    }
    void Enumerate(VkInstance instance, std::vector<VkPhysicalDevice> devices) {
        const uint32_t count = static_cast<uint32_t>(devices.size());
        EnumeratePhysicalDevicesState(instance, &count, devices.data());
    }
};

// Zeroed first, so two results built from the same arguments agree in every member. The value 64
// is the baseline that the one-limit test moves to 65. The name has to fit deviceName with its
// terminator, as strcpy does not check.
VkPhysicalDeviceProperties Properties(const char* name, uint32_t deviceID) {
    VkPhysicalDeviceProperties properties{};
    properties.apiVersion = VK_API_VERSION_1_2;
    properties.deviceID = deviceID;
    properties.deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::strcpy(properties.deviceName, name);
    properties.limits.timestampPeriod = 1.0f;
    properties.limits.maxComputeWorkGroupSize[2] = 64;
    return properties;
}

// Properties alone cannot tell the twins apart, so order decides: the first client twin takes
// Own(0) and the second Own(1). If a match did not use up its device, both client handles would
// lead to Own(0).
TEST_F(PhysicalDevicesTest, PairingTwoIdenticalDevicesInOrder) {
    const VkInstance instance = FakeInstance();
    fakeProperties[HandleValue(Own(0))] = Properties("Twin", 7);
    fakeProperties[HandleValue(Own(1))] = Properties("Twin", 7);
    fakeProperties[HandleValue(Own(2))] = Properties("Other", 8);
    Enumerate(instance, {Own(0), Own(1), Own(2)});
    Instance* shadow = FindHandleAs<Instance>(HandleValue(instance));
    ASSERT_EQ(shadow->GetEnumeratedPhysicalDevices().size(), 3u);

    const uint32_t countOnly = 3;
    EnumeratePhysicalDevicesState(instance, &countOnly, nullptr);  // asks for the count: the list stays
    EXPECT_EQ(shadow->GetEnumeratedPhysicalDevices().size(), 3u);

    const VkPhysicalDevice client[] = {As<VkPhysicalDevice>(0xc1), As<VkPhysicalDevice>(0xc2)};
    const VkPhysicalDeviceProperties clientProperties[] = {Properties("Twin", 7), Properties("Twin", 7)};
    // Repeating the call has to give the same pairs. The instance's list grows from 2 to 4
    // entries, while the children checked below stay at 2, because the same own handles are used
    // again.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        CorrelatePhysicalDevices(instance, 2, client, clientProperties);
        EXPECT_EQ(TranslateClientToOwnPhysicalDevice(0xc1), HandleValue(Own(0)));
        EXPECT_EQ(TranslateClientToOwnPhysicalDevice(0xc2), HandleValue(Own(1)));
        EXPECT_EQ(TranslateOwnToClientPhysicalDevice(HandleValue(Own(1))), 0xc2u);
        EXPECT_EQ(TranslateOwnToClientPhysicalDevice(HandleValue(Own(2))), 0u);
        ASSERT_EQ(shadow->GetPhysicalDevices().size(), 2u * call);  // appended once per call
    }
    const PhysicalDevice* second = shadow->GetPhysicalDevices()[1];
    EXPECT_EQ(second->GetHandle(), HandleValue(Own(1)));
    EXPECT_EQ(second->GetName(), "Twin");
    EXPECT_EQ(second->GetParent(), shadow);
    EXPECT_EQ(second->GetInfo().handle, 0xc2u);  // the client's handle
    EXPECT_EQ(Handles(second->GetReferences()), std::vector<uint64_t>{HandleValue(instance)});
    EXPECT_EQ(shadow->GetChildren().size(), 2u);

    // The pairs go away with the registry's objects, so a stale client handle translates to 0 and
    // not to a freed device.
    GetHandleRegistry().Clear();
    EXPECT_EQ(TranslateClientToOwnPhysicalDevice(0xc1), 0u);
}

TEST_F(PhysicalDevicesTest, OneLimitApartIsNoPair) {
    const VkInstance instance = FakeInstance();
    fakeProperties[HandleValue(Own(0))] = Properties("GPU", 7);
    Enumerate(instance, {Own(0)});
    VkPhysicalDeviceProperties client = Properties("GPU", 7);
    // 65 against 64 in one array element, with everything else equal, is enough to refuse the
    // pair. Both the translation and the registration then stay undone.
    client.limits.maxComputeWorkGroupSize[2] = 65;
    const VkPhysicalDevice clientHandle = As<VkPhysicalDevice>(0xc1);
    CorrelatePhysicalDevices(instance, 1, &clientHandle, &client);
    EXPECT_EQ(TranslateClientToOwnPhysicalDevice(0xc1), 0u);
    EXPECT_EQ(FindHandle(HandleValue(Own(0))), nullptr);
    EXPECT_TRUE(FindHandleAs<Instance>(HandleValue(instance))->GetPhysicalDevices().empty());
}

// Every byte of the properties that belongs to a member decides equality;
// padding and the bytes after the name's terminator do not.
TEST(PhysicalDeviceEqualityTest, EveryMemberAndNothingElse) {
    VkPhysicalDeviceProperties base;
    // Filling with 0x01 gives every float member a finite value, and flipping bit 0x02 keeps it
    // finite, so a changed byte means a changed value and NaN does not disturb the result.
    std::memset(&base, 0x01, sizeof(base));
    std::memset(base.deviceName, 0, sizeof(base.deviceName));
    std::strcpy(base.deviceName, "Test GPU");
    // "Test GPU" has 8 characters and its terminator is at index 8, so the bytes that must not
    // matter start at 9. They are filled with something other than zero to make a comparison that
    // reads too far visible.
    std::memset(base.deviceName + 9, 0x5a, sizeof(base.deviceName) - 9);
    ASSERT_TRUE(EqualPhysicalDeviceProperties(base, base));

    std::set<size_t> ignored;
    for (size_t i = offsetof(VkPhysicalDeviceProperties, deviceName) + 9;
         i < offsetof(VkPhysicalDeviceProperties, pipelineCacheUUID); ++i)
        ignored.insert(i);
    const size_t limits = offsetof(VkPhysicalDeviceProperties, limits);
    // The first gap: 20 bytes of scalars, 256 of name and 16 of UUID end at 292, and limits needs
    // alignment 8, so it starts at 296. The last gap is the tail after the sparse properties, 820
    // to 824.
    for (size_t start : {limits - 4, limits + 44, limits + 300, limits + 476, sizeof(base) - 4}) {
        for (size_t i = start; i < start + 4; ++i) ignored.insert(i);  // padding of the x86-64 layout
    }
    std::set<size_t> equalAfterFlip;
    for (size_t i = 0; i < sizeof(base); ++i) {
        VkPhysicalDeviceProperties changed = base;
        reinterpret_cast<uint8_t*>(&changed)[i] ^= 0x02;  // keeps the device type a valid enumerant
        if (EqualPhysicalDeviceProperties(base, changed)) equalAfterFlip.insert(i);
    }
    // Comparing whole sets catches both mistakes: a member left out of the comparison adds its
    // offsets here, and a comparison that reads padding removes some.
    EXPECT_EQ(equalAfterFlip, ignored);
}

// A bytewise comparison would fail the first check, since 0.0f and -0.0f differ in their sign bit,
// and pass the last, since a NaN has the same bytes as itself. A device reporting NaN therefore
// matches nothing, not even its own copy.
TEST(PhysicalDeviceEqualityTest, FloatsCompareAsFloats) {
    VkPhysicalDeviceLimits a{}, b{};
    a.pointSizeGranularity = 0.0f;
    b.pointSizeGranularity = -0.0f;
    a.lineWidthRange[1] = -0.0f;
    EXPECT_TRUE(EqualPhysicalDeviceLimits(a, b));
    a.timestampPeriod = b.timestampPeriod = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(EqualPhysicalDeviceLimits(a, b));
    EXPECT_FALSE(EqualPhysicalDeviceLimits(a, a));
}

}  // namespace
}  // namespace zuv::vulkan::test
