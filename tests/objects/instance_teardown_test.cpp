// The destruction of one of two instances takes only what belongs to it.
#include <gtest/gtest.h>

#include "objects/classes.h"
#include "objects/instance_teardown.h"
#include "objects/physical_device_translation.h"
#include "objects_fixture.h"

namespace zuv::vulkan::test {
namespace {

// One instance's objects: a paired physical device with a device on it and
// a device on an enumerated but unpaired one, each device with a buffer; a
// surface; and a destroyed image a command pool still references.
struct InstanceObjects {
    // Each handle is the base plus 0 to 10, so bases 0x1000 and 0x2000 give two sets that cannot
    // overlap. Two of the values never become registered objects: unpaired only goes into the
    // instance's enumerated list, and client only into the physical device translation.
    uint64_t instance, paired, unpaired, client, device, otherDevice, buffer, otherBuffer, surface, image, pool;

    explicit InstanceObjects(uint64_t base)
        : instance(base),
          paired(base + 1),
          unpaired(base + 2),
          client(base + 3),
          device(base + 4),
          otherDevice(base + 5),
          buffer(base + 6),
          otherBuffer(base + 7),
          surface(base + 8),
          image(base + 9),
          pool(base + 10) {}

    // The handles that are registered as live once Make has run. The image is left out because
    // Make unregisters it again, so the test checks it on its own; unpaired and client are left
    // out because no object is made for them.
    std::vector<uint64_t> Live() const {
        return {instance, paired, device, otherDevice, buffer, otherBuffer, surface, pool};
    }

    // Builds the whole set in the registry, parents before children: the instance first, then the
    // physical device, the devices, and what is made on them. The struct itself keeps only
    // numbers, so the test looks every object up again by handle.
    void Make() const {
        Instance* shadow = test::Make<Instance>(instance);
        VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        shadow->Init(&instanceInfo, nullptr);
        for (uint64_t own : {paired, unpaired}) {
            shadow->GetEnumeratedPhysicalDevices().push_back({As<VkPhysicalDevice>(own), {}});
        }
        PhysicalDevice* physical = test::Make<PhysicalDevice>(paired);
        // The link is set by hand in both directions, and the object is also put in the instance's
        // own physical device list, which the test later reads by its size.
        physical->SetParent(shadow);
        shadow->AddChild(physical);
        shadow->GetPhysicalDevices().push_back(physical);
        SetPhysicalDeviceTranslation(paired, client);

        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bufferInfo.size = instance;  // tells the two instances' buffers apart
        // The second device sits on a physical device that has no object of its own. Here only the
        // instance's enumerated list says that this physical device belongs to the instance, yet
        // the teardown must still take the device and its buffer.
        const std::pair<uint64_t, uint64_t> devices[] = {{device, paired}, {otherDevice, unpaired}};
        for (const auto& [handle, on] : devices) {
            test::Make<Device>(handle)->Init(As<VkPhysicalDevice>(on), &deviceInfo, nullptr);
        }
        test::Make<Buffer>(buffer)->Init(As<VkDevice>(device), &bufferInfo, nullptr);
        test::Make<Buffer>(otherBuffer)->Init(As<VkDevice>(otherDevice), &bufferInfo, nullptr);
        VkHeadlessSurfaceCreateInfoEXT surfaceInfo{VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT};
        test::Make<SurfaceKHR>(surface)->InitHeadless(As<VkInstance>(instance), &surfaceInfo, nullptr);
        VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        imageInfo.mipLevels = imageInfo.arrayLayers = 1;
        test::Make<Image>(image)->Init(As<VkDevice>(device), &imageInfo, nullptr);
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        CommandPool* commandPool = test::Make<CommandPool>(pool);
        commandPool->Init(As<VkDevice>(device), &poolInfo, nullptr);
        // The pool has to take its reference while the image is still registered, because that
        // reference is what lets the destroyed image stay on as a zombie.
        commandPool->AddReference(FindHandle(image));
        GetHandleRegistry().Unregister(image);  // a zombie now
    }
};

using InstanceTeardownTest = ObjectsTest;

// Builds both sets, tears down the first and checks that it is gone and the second untouched, then
// tears down the second and expects an empty registry.
TEST_F(InstanceTeardownTest, DestroyingOneOfTwoKeepsTheOthersObjects) {
    const InstanceObjects first(0x1000), second(0x2000);
    first.Make();
    second.Make();
    // Weak references do not keep the objects alive, so they can show afterwards whether each one
    // was really freed.
    std::vector<std::weak_ptr<Object>> firstWatched;
    for (uint64_t handle : first.Live()) firstWatched.push_back(Watch(FindHandle(handle)));
    firstWatched.push_back(Watch(FindHandle(first.image)));
    // A lookup by handle also finds zombies. If the image were already gone here, the null lookup
    // after the teardown would prove nothing.
    ASSERT_NE(FindHandle(first.image), nullptr);

    TearDownInstance(first.instance);
    // Expiry shows that the objects were freed, and the lookups below show that the registry
    // dropped their handles; neither check implies the other.
    for (const auto& watch : firstWatched) EXPECT_TRUE(watch.expired());
    for (uint64_t handle : first.Live()) EXPECT_EQ(FindHandle(handle), nullptr) << std::hex << handle;
    EXPECT_EQ(FindHandle(first.image), nullptr);
    // Both directions of the translation must be cleared, and 0 is the answer for a handle without
    // an entry.
    EXPECT_EQ(TranslateClientToOwnPhysicalDevice(first.client), 0u);
    EXPECT_EQ(TranslateOwnToClientPhysicalDevice(first.paired), 0u);

    for (uint64_t handle : second.Live()) EXPECT_NE(FindHandle(handle), nullptr) << std::hex << handle;
    EXPECT_NE(FindHandle(second.image), nullptr);  // the zombie stays too
    EXPECT_EQ(TranslateClientToOwnPhysicalDevice(second.client), second.paired);
    // The size was set to the instance handle, so 0x2000 here shows that this is still the second
    // instance's buffer with its own create info.
    EXPECT_EQ(FindHandleAs<Buffer>(second.buffer)->GetCreateInfo().size, second.instance);
    EXPECT_EQ(FindHandleAs<Buffer>(second.buffer)->GetParent(), FindHandle(second.device));
    EXPECT_EQ(FindHandleAs<Device>(second.device)->GetParent(), FindHandle(second.paired));
    EXPECT_EQ(FindHandleAs<PhysicalDevice>(second.paired)->GetParent(), FindHandle(second.instance));
    EXPECT_EQ(FindHandleAs<SurfaceKHR>(second.surface)->GetParent(), FindHandle(second.instance));
    // One and not two, since the unpaired physical device was only added to the enumerated list.
    EXPECT_EQ(FindHandleAs<Instance>(second.instance)->GetPhysicalDevices().size(), 1u);

    // The last instance takes everything, objects of no instance included.
    Make<Event>(0x9000);
    TearDownInstance(second.instance);
    // Both enumerations append to the same collector, so a single check for emptiness covers live
    // objects and zombies. The collector is passed as its address in an integer and must outlive
    // both calls.
    Reported left;
    GetHandleRegistry().ForEachLive(&Reported::Callback, left.User());
    GetHandleRegistry().ForEachZombie(&Reported::Callback, left.User());
    EXPECT_TRUE(left.infos.empty());
    EXPECT_EQ(TranslateClientToOwnPhysicalDevice(second.client), 0u);
}

}  // namespace
}  // namespace zuv::vulkan::test
