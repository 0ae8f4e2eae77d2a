// A client thread reads objects through the query table while the
// application's thread destroys them: the entries hold what they read, so
// nothing is freed under them. Runs under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/command_buffer.h"
#include "commands/generated/recorders.h"
#include "include/zuv/object_query.h"
#include "objects/classes.h"
#include "objects/descriptors.h"
#include "objects/physical_devices.h"
#include "tests/tracker/copy_buffer_record.h"
#include "tracker/object_query.h"

namespace zuv::vulkan::test {
namespace {

// Two counters tie the threads together: destruction waits until read is above 0, and the client
// stays on buffer i until destroyed passes i. That way reads and destruction of the same buffer
// overlap again and again.
TEST(ObjectQueryConcurrencyTest, ReadsSurviveDestructionOnAnotherThread) {
    // The buffers take 0x1000 to 0x17cf, clear of the device below and the holder above.
    constexpr uint64_t kDevice = 0x10, kFirstBuffer = 0x1000, kHolder = 0x9000;
    constexpr uint64_t kBuffers = 2000;
    auto& registry = GetHandleRegistry();
    // The registry is shared by the whole process, so whatever an earlier test left in it goes
    // first.
    registry.Clear();
    ObjectQueryTable q{};
    InitObjectQueryTable(&q);

    CreateHandle<Device>(kDevice);
    // A family list makes the create info carry a pointer and not just plain values, so a query
    // also has storage to hold on to while the buffer is destroyed.
    uint32_t families[3] = {0, 1, 2};
    const VkBufferCreateInfo info{
        VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0,       64, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
        VK_SHARING_MODE_CONCURRENT,           3,       families};
    for (uint64_t i = 0; i < kBuffers; ++i) {
        CreateHandle<Buffer>(kFirstBuffer + i)->Init(HandleFromValue<VkDevice>(kDevice), &info, nullptr);
    }

    std::atomic<uint64_t> destroyed{0};
    std::atomic<int> read{0};
    std::thread client([&] {
        // Each buffer is read until the application thread has moved past it.
        for (uint64_t i = 0; i < kBuffers; ++i) {
            const VkBuffer buffer = HandleFromValue<VkBuffer>(kFirstBuffer + i);
            // Reads at least once, even if the buffer has gone already. Buffer 5, for example, is
            // read until destroyed reaches 6 or until a query no longer finds it.
            do {
                VkBufferCreateInfo out{};
                const ::ObjectStatus status = q.QueryBufferCreateInfo(buffer, &out);
                // Flags of 0 mean that the buffer is no longer known and out was not filled, so
                // the size is checked just for a buffer that was found.
                if (status.flags == 0) break;
                EXPECT_EQ(out.size, 64u);
                uint64_t parent = 0;
                // The buffer may disappear between the previous query and these two, so their
                // results are not checked; what matters is that they touch no freed memory.
                q.QueryBufferParent(buffer, &parent);
                q.QueryForEachReference(
                    VK_OBJECT_TYPE_BUFFER, kFirstBuffer + i, [](const ::ObjectInfo*, uint64_t) {}, 0);
                read.fetch_add(1, std::memory_order_relaxed);
            } while (destroyed.load(std::memory_order_acquire) <= i);
        }
    });

    // Destruction starts only once the client is reading.
    while (read.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    for (uint64_t i = 0; i < kBuffers; ++i) {
        // Alternates the two ways an object ends: even buffers pass through the destroyed state
        // because something still references them, odd ones are freed directly.
        if (i % 2 == 0) {
            // A zombie first, then gone with its holder.
            Event* holder = CreateHandle<Event>(kHolder).get();
            holder->AddReference(registry.Find(kFirstBuffer + i));
            registry.Unregister(kFirstBuffer + i);
            // Frees the holder and with it the buffer. It also has to happen before the next even
            // round, which registers a new holder under the same handle.
            registry.Unregister(kHolder);
        } else {
            registry.Unregister(kFirstBuffer + i);
        }
        // Stored after the buffer has gone. The release pairs with the client's acquire, so a
        // client that sees i + 1 also sees the destruction of buffer i.
        destroyed.store(i + 1, std::memory_order_release);
    }
    client.join();
    EXPECT_GT(read.load(), 0);
    EXPECT_EQ(registry.Find(kFirstBuffer), nullptr);
    registry.Clear();
}

template <typename H>
H As(uint64_t value) {
    return HandleFromValue<H>(value);
}

// Runs `work` on a thread of its own and `drive` here until drive is done;
// work loops until then.
template <typename Drive, typename... Work>
void RunBeside(Drive&& drive, Work&&... work) {
    // The callables are captured by reference and the threads are joined before returning, so the
    // caller's lambdas and their locals outlive every use. Relaxed loads are enough for the flag,
    // because join provides the ordering for everything read afterwards.
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    (threads.emplace_back([&done, &work] {
        while (!done.load(std::memory_order_relaxed)) work();
    }),
     ...);
    drive();
    done = true;
    for (auto& thread : threads) thread.join();
}

// The application allocates, writes and frees descriptor sets and command
// buffers, and destroys and remakes their pools, while a client walks pools,
// sets and children through the query table and another thread holds sets
// it found and lets them go late, so that they die there.
TEST(ObjectQueryConcurrencyTest, WalksOfPoolsSetsAndChildrenWhileTheyAreFreed) {
    constexpr uint64_t kDevice = 0x10, kLayout = 0x20, kPool = 0x30, kCommandPool = 0x40, kBuffer = 0x50;
    constexpr uint64_t kFirstSet = 0x1000, kFirstCommandBuffer = 0x2000, kSets = 8;
    auto& registry = GetHandleRegistry();
    registry.Clear();
    ObjectQueryTable q{};
    InitObjectQueryTable(&q);
    const VkDevice device = As<VkDevice>(kDevice);
    CreateHandle<Device>(kDevice);
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    CreateHandle<Buffer>(kBuffer)->Init(device, &bufferInfo, nullptr);
    // Two descriptors in one binding, of which element 1 alone is ever written. Element 0 shows
    // that a write to its neighbour leaves the array readable as a whole.
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2, VK_SHADER_STAGE_ALL, nullptr};
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = 1;
    layoutInfo.pBindings = &binding;
    CreateHandle<DescriptorSetLayout>(kLayout)->Init(device, &layoutInfo, nullptr);
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    const VkCommandPoolCreateInfo commandPoolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Called again each time the pools have been destroyed. The handles stay the same, so the
    // allocate infos and the client's queries need no change.
    auto makePools = [&] {
        CreateHandle<DescriptorPool>(kPool)->Init(device, &poolInfo, nullptr);
        CreateHandle<CommandPool>(kCommandPool)->Init(device, &commandPoolInfo, nullptr);
    };
    makePools();

    std::vector<VkDescriptorSetLayout> layouts(kSets, As<VkDescriptorSetLayout>(kLayout));
    std::vector<VkDescriptorSet> sets;
    std::vector<VkCommandBuffer> commandBuffers;
    // The same handle values are used in every round, so a lookup can meet an old set, a new one
    // under the same number, or none.
    for (uint64_t i = 0; i < kSets; ++i) {
        sets.push_back(As<VkDescriptorSet>(kFirstSet + i));
        commandBuffers.push_back(As<VkCommandBuffer>(kFirstCommandBuffer + i));
    }
    VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    setInfo.descriptorPool = As<VkDescriptorPool>(kPool);
    setInfo.descriptorSetCount = kSets;
    setInfo.pSetLayouts = layouts.data();
    VkCommandBufferAllocateInfo commandBufferInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandBufferInfo.commandPool = As<VkCommandPool>(kCommandPool);
    commandBufferInfo.commandBufferCount = kSets;
    const VkDescriptorBufferInfo written{As<VkBuffer>(kBuffer), 0, 16};

    std::atomic<uint64_t> walked{0};
    auto ignore = [](const ::ObjectInfo* info, uint64_t) { EXPECT_NE(info->handle, 0u); };
    auto client = [&] {
        // The queries take the count by pointer, as both capacity and result, so it is set again
        // before the second one.
        uint32_t count = kSets;
        VkDescriptorSet listed[kSets];
        q.QueryDescriptorPoolSets(As<VkDescriptorPool>(kPool), &count, listed);
        VkCommandBuffer buffers[kSets];
        count = kSets;
        q.QueryCommandPoolBuffers(As<VkCommandPool>(kCommandPool), &count, buffers);
        q.QueryForEachChild(VK_OBJECT_TYPE_COMMAND_POOL, kCommandPool, ignore, 0);
        for (uint64_t i = 0; i < kSets; ++i) {
            q.QueryDescriptorSetBindings(
                sets[i],
                [](const DescriptorBindingRecord* record, uint64_t) {
                    // A set under construction must not show up with an unset type: whatever the
                    // callback receives has to match the layout already.
                    EXPECT_EQ(record->descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
                    // Before or after the write, never anything else.
                    if (record->pBufferInfo)
                        EXPECT_TRUE(record->pBufferInfo[1].range == 0 || record->pBufferInfo[1].range == 16);
                },
                0);
            q.QueryForEachReference(VK_OBJECT_TYPE_DESCRIPTOR_SET, kFirstSet + i, ignore, 0);
            VkDescriptorSetLayout layout = VK_NULL_HANDLE;
            q.QueryDescriptorSetLayout(sets[i], &layout);
        }
        walked.fetch_add(1, std::memory_order_relaxed);
    };
    // Used by the lateHolder thread alone, so it needs no lock.
    std::vector<std::shared_ptr<TypelessHandle>> kept;
    auto lateHolder = [&] {
        // Found here and let go after the application freed them: they die on
        // this thread while the application allocates from the same pool.
        for (uint64_t i = 0; i < kSets; i += 2) {
            // Takes sets 0, 2, 4 and 6. The application frees 0 to 3 by handle, so 0 and 2 are the
            // ones most often outlived here; the others can be when the pool is released.
            if (auto set = registry.FindShared(kFirstSet + i)) kept.push_back(std::move(set));
        }
        std::this_thread::yield();
        // Where a shared pointer here is the last one, the set's destructor runs on this thread,
        // possibly after its pool has been replaced.
        kept.clear();
    };
    auto application = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        // Goes on until the time is up and the client has finished 20 walks. On a slow or
        // instrumented run the second condition extends the loop, so the test cannot pass without
        // real overlap.
        for (int round = 0; std::chrono::steady_clock::now() < deadline || walked.load() < 20; ++round) {
            AllocateDescriptorSetsState(device, &setInfo, sets.data());
            AllocateCommandBuffersState(device, &commandBufferInfo, commandBuffers.data());
            for (uint64_t i = 0; i < kSets; ++i) {
                VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
                write.dstSet = sets[i];
                write.dstArrayElement = 1;
                write.descriptorCount = 1;
                write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
                write.pBufferInfo = &written;
                // The shared pointer keeps the set alive during the write, even though this thread
                // is the one that frees sets.
                if (auto set = registry.FindSharedAs<DescriptorSet>(kFirstSet + i)) set->Write(write);
            }
            // Frees the first four of each kind and leaves 4 to 7, so the next round allocates
            // over handles that are still registered.
            FreeDescriptorSetsState(device, As<VkDescriptorPool>(kPool), kSets / 2, sets.data());
            FreeCommandBuffersState(device, As<VkCommandPool>(kCommandPool), kSets / 2, commandBuffers.data());
            // In rounds 3, 7, 11 and so on the pools go as well. Their sets and command buffers
            // are released before the pools are unregistered, the order in which the destroy calls
            // would do it.
            if (round % 4 == 3) {
                ReleaseAllDescriptorSetsState(device, As<VkDescriptorPool>(kPool));
                DestroyCommandPoolState(device, As<VkCommandPool>(kCommandPool));
                registry.Unregister(kPool);
                registry.Unregister(kCommandPool);
                makePools();
            }
        }
    };
    RunBeside(application, client, lateHolder);
    EXPECT_GT(walked.load(), 0u);
    registry.Clear();
}

// Where a client's callback parks: at its first call it waits until the
// application's thread has done its work, or until a generous bound when the
// walk holds that thread back.
struct Parking {
    std::atomic<bool> parked{false};
    std::atomic<bool> released{false};
    std::atomic<bool> heldBack{false};
    std::atomic<size_t> handed{0};
    uint64_t User() { return reinterpret_cast<uint64_t>(this); }
    static Parking& Of(uint64_t user) { return *reinterpret_cast<Parking*>(user); }

    void Park() {
        if (parked.exchange(true)) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() > deadline) {
                heldBack = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// Each callback reads all it is handed, after the park as before it.
void ReadInfo(const ::ObjectInfo* info, uint64_t user) {
    Parking& parking = Parking::Of(user);
    parking.Park();
    if (info->name) {
        const std::string name(info->name);
        EXPECT_TRUE(name.rfind("Vk", 0) == 0 || name.rfind("renamed ", 0) == 0) << name;
    }
    parking.handed.fetch_add(1, std::memory_order_relaxed);
}

void ReadCommand(const ::CmdExportRecord* record, uint64_t user) {
    Parking& parking = Parking::Of(user);
    parking.Park();
    uint32_t count = 0;
    if (const VkBufferCopy* regions = CopyRegionsOf(record, &count)) {
        ASSERT_EQ(count, 2u);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(regions[i].srcOffset, kCopyRegions[i].srcOffset);
            EXPECT_EQ(regions[i].size, kCopyRegions[i].size);
        }
    }
    parking.handed.fetch_add(1, std::memory_order_relaxed);
}

// A client's callback parks inside each walk that calls back while the
// application's thread makes and destroys buffers, renames what is walked,
// and resets, records again, frees and allocates again the command buffer
// being walked; the callback then reads everything it is handed. The
// application's thread is never held back.
TEST(ObjectQueryConcurrencyTest, ParkedCallbacksHoldNothingBack) {
    constexpr uint64_t kDevice = 0x10, kPool = 0x40, kCommandBuffer = 0x2000, kSource = 0x50, kTarget = 0x60;
    constexpr uint64_t kFirstChurned = 0x100000;
    auto& registry = GetHandleRegistry();
    registry.Clear();
    ObjectQueryTable q{};
    InitObjectQueryTable(&q);
    const VkDevice device = As<VkDevice>(kDevice);
    CreateHandle<Device>(kDevice);
    const VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    CreateHandle<Buffer>(kSource)->Init(device, &bufferInfo, nullptr);
    CreateHandle<Buffer>(kTarget)->Init(device, &bufferInfo, nullptr);
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    CreateHandle<CommandPool>(kPool)->Init(device, &poolInfo, nullptr);
    VkCommandBuffer commandBuffer = As<VkCommandBuffer>(kCommandBuffer);
    const VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                                   As<VkCommandPool>(kPool), VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    const auto record = [&] {
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        BeginCommandBufferState(commandBuffer, &begin);
        RecordCmdCopyBuffer(commandBuffer, As<VkBuffer>(kSource), As<VkBuffer>(kTarget), 2, kCopyRegions);
        for (int i = 0; i < 8; ++i) RecordCmdFillBuffer(commandBuffer, As<VkBuffer>(kTarget), 0, VK_WHOLE_SIZE, i);
        EndCommandBufferState(commandBuffer);
    };
    AllocateCommandBuffersState(device, &allocateInfo, &commandBuffer);
    record();

    const std::pair<const char*, std::function<void(Parking&)>> walks[] = {
        {"the enumeration", [&](Parking& p) { q.QueryEnumerateObjects(&ReadInfo, p.User()); }},
        {"a command buffer's references",
         [&](Parking& p) {
             q.QueryForEachReference(VK_OBJECT_TYPE_COMMAND_BUFFER, kCommandBuffer, &ReadInfo, p.User());
         }},
        {"a pool's children",
         [&](Parking& p) { q.QueryForEachChild(VK_OBJECT_TYPE_COMMAND_POOL, kPool, &ReadInfo, p.User()); }},
        {"a command buffer's commands",
         [&](Parking& p) { q.QueryCommandBufferCommands(commandBuffer, &ReadCommand, p.User()); }},
    };
    uint64_t churned = kFirstChurned;
    for (const auto& [what, walk] : walks) {
        SCOPED_TRACE(what);
        Parking parking;
        std::thread client([&] { walk(parking); });
        while (!parking.parked.load()) std::this_thread::yield();
        for (int round = 0; round < 300; ++round) {
            for (int i = 0; i < 20; ++i, ++churned) {
                CreateHandle<Buffer>(churned)->Init(device, &bufferInfo, nullptr);
                registry.Unregister(churned);
            }
            const std::string name = "renamed in round " + std::to_string(round) + ", long enough for the heap";
            for (uint64_t walked : {kSource, kTarget, kPool, kCommandBuffer}) {
                if (auto object = registry.FindShared(walked)) object->SetName(name);
            }
            if (round % 50 == 49) {
                FreeCommandBuffersState(device, As<VkCommandPool>(kPool), 1, &commandBuffer);
                AllocateCommandBuffersState(device, &allocateInfo, &commandBuffer);
            }
            record();
        }
        parking.released = true;
        client.join();
        EXPECT_FALSE(parking.heldBack.load()) << "the application's thread waited for the parked callback";
        EXPECT_GT(parking.handed.load(), 0u);
    }
    registry.Clear();
}

// Pairing through the query table beside the destruction of the instance,
// with lookups of the pairs on a third thread.
TEST(ObjectQueryConcurrencyTest, PairingBesideInstanceDestruction) {
    constexpr uint64_t kInstance = 0x100, kOwn = 0x200, kClient = 0x2c0;
    auto& registry = GetHandleRegistry();
    registry.Clear();
    ObjectQueryTable q{};
    InitObjectQueryTable(&q);
    // All devices share these properties, so each client device has a match whenever the
    // instance's list is filled, and pairing has real work to do.
    VkPhysicalDeviceProperties properties{};
    properties.deviceID = 7;
    const VkPhysicalDevice client[] = {As<VkPhysicalDevice>(kClient), As<VkPhysicalDevice>(kClient + 1)};
    const VkPhysicalDeviceProperties clientProperties[] = {properties, properties};

    std::atomic<uint64_t> paired{0};
    // May find no instance, one with an empty list or one with both devices. Each of these is
    // valid, so nothing is checked, and the pass is counted either way.
    auto pair = [&] {
        q.QueryCorrelatePhysicalDevices(As<VkInstance>(kInstance), 2, client, clientProperties);
        paired.fetch_add(1, std::memory_order_relaxed);
    };
    // Looks up a pair from the client's side and walks the instance's children, the two places
    // that pairing changes and clearing empties.
    auto look = [&] {
        uint64_t parent = 0;
        q.QueryPhysicalDeviceParent(client[0], &parent);
        q.QueryForEachChild(
            VK_OBJECT_TYPE_INSTANCE, kInstance, [](const ::ObjectInfo*, uint64_t) {}, 0);
    };
    auto application = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < deadline || paired.load() < 20) {
            const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
            auto instance = CreateHandle<Instance>(kInstance);
            instance->Init(&info, nullptr);
            std::vector<PhysicalDeviceEntry> entries = {{As<VkPhysicalDevice>(kOwn), properties},
                                                        {As<VkPhysicalDevice>(kOwn + 1), properties}};
            {
                // Pairing reads this list on another thread, so it is exchanged under the
                // instance's state lock. The swap keeps the lock short: the vector is built before
                // it, and the old contents are freed after it is released.
                const auto lock = instance->LockState();
                instance->GetEnumeratedPhysicalDevices().swap(entries);
            }
            // Gives the other threads a chance to see the filled list before it is cleared away.
            std::this_thread::yield();
            registry.Clear();  // what destroying the only instance does
        }
    };
    RunBeside(application, pair, look);
    registry.Clear();
}

}  // namespace
}  // namespace zuv::vulkan::test
