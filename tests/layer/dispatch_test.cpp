/*
 * Checks the dispatch tables, the records found through a handle's first word, and the map that
 * stores them. The first test reads data lists and a generated include from the source tree at run
 * time and compares them with the compiled arrays, so it needs that tree on the machine it runs
 * on. The record tests then go through the registry with real and made-up handles, where a lookup
 * of an unknown key inserts an empty record. The remaining tests fill tables from a resolver that
 * knows no function, and put the map through repeated insertion and erasure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "layer/dispatch_map.h"
#include "layer/dispatch_table.h"
#include "layer/name_map.h"
#include "layer/stubs.h"
#include "tests/layer/layer_fixture.h"

namespace zuv::test {
namespace {

using namespace vulkan::layer;

// Returns the lines in file order, leaving out empty ones and those that start with '#'. A file
// that cannot be opened gives an empty list, which then fails the caller's comparison instead of
// passing unnoticed.
std::vector<std::string> ReadList(const std::string& relative) {
    std::ifstream file(std::string(ZUV_SOURCE_DIR) + "/" + relative);
    std::vector<std::string> names;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line[0] != '#') {
            names.push_back(line);
        }
    }
    return names;
}

// The generated families against the lists they are generated from.
TEST(GeneratedFamilies, MatchTheDataLists) {
    const auto commands = ReadList("generator/data/layer/commands.txt");
    // Each command has a pre and a post operation, so 432 commands make the 864 operations
    // expected below.
    ASSERT_EQ(commands.size(), 432u);

    // 864 operations, PreCall then PostCall, in the list's order.
    std::ifstream inl(std::string(ZUV_SOURCE_DIR) + "/layer/generated/basic_layer_operations.inl");
    std::vector<std::string> operations;
    // Matches only at the start of a line and with a return type free of spaces. The outer group
    // is the whole operation name up to the parenthesis, and that is what match[1] takes. A
    // declaration written differently is missed here and shows up in the size check.
    const std::regex declaration(R"(^virtual \S+ ((Pre|Post)Call\w+)\()");
    for (std::string line; std::getline(inl, line);) {
        std::smatch match;
        if (std::regex_search(line, match, declaration)) {
            operations.push_back(match[1]);
        }
    }
    ASSERT_EQ(operations.size(), 864u);
    // Command i owns operations 2i and 2i + 1, and substr(2) drops the vk prefix: vkCreateDevice
    // must appear as PreCallCreateDevice directly followed by PostCallCreateDevice.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(operations[2 * i], "PreCall" + commands[i].substr(2));
        EXPECT_EQ(operations[2 * i + 1], "PostCall" + commands[i].substr(2));
    }
    const auto at = [&](const std::string& op) { return std::find(operations.begin(), operations.end(), op); };
    // These neighbours pin the order to plain byte comparison, where capitals sort before small
    // letters: WS comes before Wi, and SetW before Sets. A sort that ignores case would separate
    // the pairs.
    EXPECT_EQ(at("PostCallCmdSetViewportWScalingNV") + 1, at("PreCallCmdSetViewportWithCountEXT"));
    EXPECT_EQ(at("PostCallUpdateDescriptorSetWithTemplateKHR") + 1, at("PreCallUpdateDescriptorSets"));

    const auto instanceSlots = ReadList("generator/data/layer/instance_table.txt");
    const auto deviceSlots = ReadList("generator/data/layer/device_table.txt");
    ASSERT_EQ(instanceSlots.size(), std::size_t{kInstanceSlotCount});
    ASSERT_EQ(deviceSlots.size(), std::size_t{kDeviceSlotCount});
    EXPECT_EQ(kInstanceSlotCount, 82u);
    EXPECT_EQ(kDeviceSlotCount, 354u);
    for (std::uint32_t slot = 0; slot < kInstanceSlotCount; ++slot) {
        // A dash in the list marks a slot without a name. The slot of vkGetInstanceProcAddr has no
        // name in the compiled array either, because it is filled with the resolver itself and not
        // by a lookup.
        const bool byName = instanceSlots[slot] != "-" && slot != kGetInstanceProcAddr;
        EXPECT_EQ(kInstanceSlotNames[slot] ? kInstanceSlotNames[slot] : "-", byName ? instanceSlots[slot] : "-");
    }
    for (std::uint32_t slot = 1; slot < kDeviceSlotCount; ++slot) {
        EXPECT_EQ(kDeviceSlotNames[slot], deviceSlots[slot]);
    }

    int withResult = 0;
    int withoutResult = 0;
    for (std::uint32_t slot = 0; slot < kDeviceSlotCount; ++slot) {
        // The ranges hold 104 and 92 slots, 196 together, which matches the 91 stubs with a result
        // plus the 105 without one that are expected below.
        const bool inRange = (slot >= 150 && slot <= 253) || (slot >= 262 && slot <= 353);
        EXPECT_EQ(kDeviceSlotStubs[slot] != SlotStub::kNone, inRange) << slot;
        withResult += kDeviceSlotStubs[slot] == SlotStub::kReturnZero;
        withoutResult += kDeviceSlotStubs[slot] == SlotStub::kNoOp;
    }
    EXPECT_EQ(withResult, 91);
    EXPECT_EQ(withoutResult, 105);

    auto mapped = ReadList("generator/data/layer/interceptors.txt");
    for (const auto& special : ReadList("generator/data/layer/hand_written_entries.txt")) {
        mapped.push_back(special);
    }
    // Both sides are sorted, so the order of the map is not checked. Since these are vectors and
    // not sets, a name entered twice still makes them differ.
    std::sort(mapped.begin(), mapped.end());
    std::vector<std::string> inMap;
    for (const auto& entry : kNamedEntryPoints) {
        inMap.push_back(entry.name);
    }
    std::sort(inMap.begin(), inMap.end());
    EXPECT_EQ(inMap, mapped);
}

class DispatchRecords : public LayerTest {};

// Compares addresses, not contents: a queue or command buffer must reach the very record of its
// device, and a physical device that of its instance. After FreeChain both maps have to be empty.
TEST_F(DispatchRecords, QueuesCommandBuffersAndPhysicalDevicesShareTheirParentsRecord) {
    Chain chain = MakeChain();
    LayerRegistry& registry = GetLayerRegistry();
    EXPECT_EQ(&registry.GetDeviceDispatch(chain.queue), &registry.GetDeviceDispatch(chain.device));
    EXPECT_EQ(&registry.GetDeviceDispatch(chain.commandBuffer), &registry.GetDeviceDispatch(chain.device));
    EXPECT_EQ(&registry.GetInstanceDispatch(chain.physicalDevice), &registry.GetInstanceDispatch(chain.instance));
    EXPECT_EQ(registry.GetDeviceDispatch(chain.device).instance, chain.instance);
    EXPECT_EQ(registry.GetDeviceDispatch(chain.device).physicalDevice, chain.physicalDevice);
    EXPECT_EQ(registry.GetDeviceDispatch(chain.device).device, chain.device);
    EXPECT_EQ(registry.GetInstanceDispatch(chain.instance).instance, chain.instance);
    FreeChain(chain);
    EXPECT_EQ(registry.DeviceDispatchCount(), 0u);
    EXPECT_EQ(registry.InstanceDispatchCount(), 0u);
}

TEST_F(DispatchRecords, UnknownKeyGetsOneEmptyRecordAndEraseOfNothingChangesNothing) {
    LayerRegistry& registry = GetLayerRegistry();
    const int key = 0;
    VkDevice unknown = MakeHandle<VkDevice>(&key);
    // The lookup itself inserts the record. The second lookup must return the same one without
    // raising the count.
    DeviceDispatch& first = registry.GetDeviceDispatch(unknown);
    EXPECT_EQ(registry.DeviceDispatchCount(), 1u);
    EXPECT_EQ(&registry.GetDeviceDispatch(unknown), &first);
    EXPECT_EQ(registry.DeviceDispatchCount(), 1u);
    EXPECT_EQ(first.device, VK_NULL_HANDLE);
    EXPECT_TRUE(std::all_of(std::begin(first.table.entries), std::end(first.table.entries),
                            [](PFN_vkVoidFunction entry) { return entry == nullptr; }));
    // Uses the same key as the device, so erasing it shows that instance and device records live
    // in separate maps.
    VkInstance other = MakeHandle<VkInstance>(&key);
    registry.EraseInstanceDispatch(other);
    EXPECT_EQ(registry.DeviceDispatchCount(), 1u);
    registry.EraseDeviceDispatch(unknown);
    EXPECT_EQ(registry.DeviceDispatchCount(), 0u);
    FreeHandle(unknown);
    FreeHandle(other);
}

// A dispatchable handle whose first word is null has no record: a lookup
// neither adds one nor finds another key's, and erasing it changes nothing.
TEST_F(DispatchRecords, NullDispatchKeyIsRefused) {
    LayerRegistry& registry = GetLayerRegistry();
    const int key = 0;
    VkDevice known = MakeHandle<VkDevice>(&key);
    // A real record has to be present, or a lookup that wrongly returned another key's record
    // would go unseen.
    registry.GetDeviceDispatch(known).device = known;
    VkDevice nullKey = MakeHandle<VkDevice>(nullptr);
    VkInstance nullInstance = MakeHandle<VkInstance>(nullptr);
    // The second round shows that the first left nothing behind, neither in the records handed out
    // nor in the counts.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(registry.GetDeviceDispatch(nullKey).device, VK_NULL_HANDLE);
        EXPECT_EQ(registry.GetInstanceDispatch(nullInstance).instance, VK_NULL_HANDLE);
        // Unlike the lookups, which return a reference to an empty record, adding reports the
        // refused key with a null pointer.
        EXPECT_EQ(registry.AddDeviceDispatch(nullKey), nullptr);
        EXPECT_EQ(registry.AddInstanceDispatch(nullInstance), nullptr);
        EXPECT_EQ(registry.DeviceDispatchCount(), 1u);
        EXPECT_EQ(registry.InstanceDispatchCount(), 0u);
        registry.EraseDeviceDispatch(nullKey);
        EXPECT_EQ(registry.GetDeviceDispatch(known).device, known);
    }
    vulkan::layer::DispatchMap<int> map;
    EXPECT_EQ(map.FindOrInsert(nullptr), nullptr);
    EXPECT_EQ(map.Find(nullptr), nullptr);
    EXPECT_EQ(map.Size(), 0u);
    FreeHandle(known);
    FreeHandle(nullKey);
    FreeHandle(nullInstance);
}

TEST_F(DispatchRecords, ManyKeysSurviveGrowthAndErasure) {
    LayerRegistry& registry = GetLayerRegistry();
    // Sized once and never grown, because the addresses of the elements serve as the keys.
    std::vector<int> keys(1000);
    std::vector<VkDevice> devices;
    for (int& key : keys) {
        devices.push_back(MakeHandle<VkDevice>(&key));
        registry.GetDeviceDispatch(devices.back()).device = devices.back();
    }
    // Erases the even positions, which leaves 500 of the 1000 records; the odd ones must still
    // hold their own device.
    for (std::size_t i = 0; i < devices.size(); i += 2) {
        registry.EraseDeviceDispatch(devices[i]);
    }
    EXPECT_EQ(registry.DeviceDispatchCount(), 500u);
    for (std::size_t i = 1; i < devices.size(); i += 2) {
        EXPECT_EQ(registry.GetDeviceDispatch(devices[i]).device, devices[i]);
    }
    // Counted again because a lookup inserts what it does not find: a lost record would have come
    // back empty and raised the count above 500.
    EXPECT_EQ(registry.DeviceDispatchCount(), 500u);
    for (VkDevice device : devices) {
        FreeHandle(device);
    }
}

// Two overloads, one for each kind of resolver; the pointer type they are assigned to selects the
// right one.
PFN_vkVoidFunction VKAPI_CALL AnswerNothing(VkInstance, const char*) { return nullptr; }
PFN_vkVoidFunction VKAPI_CALL AnswerNothing(VkDevice, const char*) { return nullptr; }

TEST(DispatchTables, NullAnswersStayNullOrGetTheSlotsStub) {
    const int key = 0;
    VkDevice device = MakeHandle<VkDevice>(&key);
    DeviceDispatchTable device_table;
    PFN_vkGetDeviceProcAddr gdpa = &AnswerNothing;
    InitDeviceDispatchTable(device, device_table, gdpa);
    // The resolver's own slot takes the pointer that was passed in. Asking the resolver for it
    // would have given null here.
    EXPECT_EQ(device_table.entries[kGetDeviceProcAddr], reinterpret_cast<PFN_vkVoidFunction>(gdpa));
    EXPECT_EQ(device_table.entries[kBindBufferMemory2], nullptr);           // core
    EXPECT_EQ(device_table.entries[kSetDebugUtilsObjectNameEXT], nullptr);  // debug utils
    EXPECT_EQ(device_table.entries[kCmdInsertDebugUtilsLabelEXT], nullptr);
    // The stub follows the function's result: one that returns a value gets the stub returning
    // zero, and a void one gets the stub that does nothing.
    EXPECT_EQ(device_table.entries[kGetBufferDeviceAddressEXT], ReturnZeroStub<PFN_vkGetBufferDeviceAddressEXT>());
    EXPECT_EQ(device_table.entries[kCmdSetDeviceMaskKHR], NoOpStub<PFN_vkCmdSetDeviceMaskKHR>());

    // A stub returns zero and writes no output.
    const auto createSwapchain = device_table.Get<PFN_vkCreateSwapchainKHR>(kCreateSwapchainKHR);
    ASSERT_NE(createSwapchain, nullptr);
    // An arbitrary value that is not null, so that any write by the stub would show. VK_SUCCESS is
    // 0, which is why the stub's zero reads as success.
    VkSwapchainKHR swapchain = reinterpret_cast<VkSwapchainKHR>(std::uintptr_t{0x77});
    EXPECT_EQ(createSwapchain(device, nullptr, nullptr, &swapchain), VK_SUCCESS);
    EXPECT_EQ(swapchain, reinterpret_cast<VkSwapchainKHR>(std::uintptr_t{0x77}));
    EXPECT_EQ(device_table.Get<PFN_vkGetRayTracingShaderGroupStackSizeKHR>(kGetRayTracingShaderGroupStackSizeKHR)(
                  device, VK_NULL_HANDLE, 0, VK_SHADER_GROUP_SHADER_GENERAL_KHR),
              0u);
    device_table.Get<PFN_vkCmdSetDeviceMaskKHR>(kCmdSetDeviceMaskKHR)(VK_NULL_HANDLE, 3);

    InstanceDispatchTable instance_table;
    PFN_vkGetInstanceProcAddr gipa = &AnswerNothing;
    InitInstanceDispatchTable(VK_NULL_HANDLE, instance_table, gipa);
    // Instance slots have no stubs: apart from the resolver's own slot, each unanswered one stays
    // null.
    for (std::uint32_t slot = 0; slot < kInstanceSlotCount; ++slot) {
        EXPECT_EQ(instance_table.entries[slot],
                  slot == kGetInstanceProcAddr ? reinterpret_cast<PFN_vkVoidFunction>(gipa) : nullptr);
    }
    FreeHandle(device);
}

}  // namespace
}  // namespace zuv::test

namespace zuv::test {
namespace {

// Keys chosen to collide on the same home slots, erased in every order: the
// entries behind an erased one stay findable.
TEST(DispatchMap, ErasureKeepsCollidingRunsFindable) {
    vulkan::layer::DispatchMap<int> map;
    // Never resized, so the addresses used as keys stay fixed through all rounds.
    std::vector<int> storage(64);
    std::vector<const void*> keys;
    for (int& item : storage) {
        keys.push_back(&item);
    }
    // The same map is used throughout, so each round starts with whatever internal layout the
    // previous erasures left behind.
    for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            *map.FindOrInsert(keys[i]) = static_cast<int>(i);
        }
        // Erase a different subset each round, in a scrambled order.
        std::vector<std::size_t> erased;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Picks about a third of the positions. In round 0 these are i = 0, 3, 6 and so on,
            // which erase keys 0, 47 and 30 first. As 37 is odd and there are 64 keys, no key is
            // chosen twice within a round.
            if ((i * 7 + round) % 3 == 0) {
                erased.push_back((i * 37 + round) % keys.size());
            }
        }
        for (std::size_t i : erased) {
            map.Erase(keys[i]);
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const bool gone = std::find(erased.begin(), erased.end(), i) != erased.end();
            // Find does not insert, so an erased key must give null, while a surviving one must
            // still lead to its own value even if its entry was moved.
            const int* found = map.Find(keys[i]);
            if (gone) {
                EXPECT_EQ(found, nullptr) << round << " " << i;
            } else {
                ASSERT_NE(found, nullptr) << round << " " << i;
                EXPECT_EQ(*found, static_cast<int>(i));
            }
        }
        // Also erases keys that are already gone, which must change nothing; the size then comes
        // out as exactly 0.
        for (const void* key : keys) {
            map.Erase(key);
        }
        EXPECT_EQ(map.Size(), 0u);
    }
}

}  // namespace
}  // namespace zuv::test
