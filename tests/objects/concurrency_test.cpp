// Objects used on one thread while another destroys or changes them. These
// run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "objects/classes.h"
#include "objects/descriptors.h"
#include "objects/memory.h"
#include "objects/read_epoch.h"
#include "objects/swapchains.h"
#include "objects_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zuv::vulkan::test {
namespace {

using ConcurrencyTest = ObjectsTest;

// A reader holding shared ownership keeps the object valid while the
// application thread destroys it, whether it dies at once or lingers as a
// zombie, and while the maps grow and shrink under other handles.
TEST_F(ConcurrencyTest, SharedLookupOutlivesDestructionOnAnotherThread) {
    constexpr uint64_t kWatched = 0x1000;
    constexpr int kRounds = 4000;
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};

    std::thread reader([&] {
        while (!done.load()) {
            if (std::shared_ptr<Buffer> buffer = GetHandleRegistry().FindSharedAs<Buffer>(kWatched)) {
                const ObjectStatus status = buffer->GetStatus();
                EXPECT_NE(status.flags & (kStatusLive | kStatusDestroyed), 0u);
                EXPECT_GE(status.useCount, 1u);
                EXPECT_EQ(buffer->GetName(), "VkHandle");
                EXPECT_EQ(buffer->GetHandle(), kWatched);
                seen.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });

    auto& registry = GetHandleRegistry();
    // Go on past kRounds until the reader has met the object at least once: on a
    // busy machine the reader thread may start late.
    for (int round = 0; round < kRounds || (seen.load() == 0 && round < 100 * kRounds); ++round) {
        Buffer* buffer = Make<Buffer>(kWatched);
        for (uint64_t other = 0; other < 8; ++other) Make<Event>(0x2000 + (round % 64) * 8 + other);
        if (round % 2 == 0) {
            Event* holder = Make<Event>(0x9000);
            holder->AddReference(buffer);
            registry.Unregister(kWatched);  // a zombie until the holder goes
            registry.Unregister(0x9000);
        } else {
            registry.Unregister(kWatched);
        }
        for (uint64_t other = 0; other < 8; ++other) registry.Unregister(0x2000 + ((round + 32) % 64) * 8 + other);
    }
    done = true;
    reader.join();
    EXPECT_EQ(registry.Find(kWatched), nullptr);
    EXPECT_GT(seen.load(), 0);
}

// Every registry operation at once: writers create, look up, reference and
// destroy objects of their own, readers hold objects of the writers found
// under a guard, and one thread clears everything now and then. A found
// object stays whole for as long as its guard is held.
TEST_F(ConcurrencyTest, RegistryOperationsFromManyThreads) {
    constexpr int kWriters = 4;
    constexpr uint64_t kPerWriter = 64;
    auto handleOf = [](int writer, uint64_t i) { return (uint64_t(writer) + 1) << 24 | (i + 1) << 4; };
    std::atomic<bool> done{false};
    std::atomic<uint64_t> held{0};
    auto& registry = GetHandleRegistry();

    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer) {
        threads.emplace_back([&, writer] {
            for (int round = 0; !done.load(std::memory_order_relaxed); ++round) {
                const uint64_t holderHandle = handleOf(writer, kPerWriter);
                const std::shared_ptr<Event> holder = CreateHandle<Event>(holderHandle);
                for (uint64_t i = 0; i < kPerWriter; ++i) {
                    const std::shared_ptr<Buffer> buffer = CreateHandle<Buffer>(handleOf(writer, i));
                    ASSERT_NE(buffer, nullptr);
                    // Only a clear on the other thread lets an image take the value.
                    if (const auto image = CreateHandle<Image>(handleOf(writer, i))) registry.UnregisterObject(*image);
                    const HandleRegistry::ReadGuard guard;
                    if (Buffer* found = registry.FindAs<Buffer>(handleOf(writer, i))) {
                        EXPECT_EQ(found->GetHandle(), handleOf(writer, i));
                        if (i % 3 == 0) holder->AddReference(found);
                    }
                }
                for (uint64_t i = 0; i < kPerWriter; ++i) {
                    if (const auto shared = registry.FindSharedAs<Buffer>(handleOf(writer, i))) {
                        EXPECT_EQ(shared->GetHandle(), handleOf(writer, i));
                    }
                    registry.Unregister(handleOf(writer, i));  // a zombie while the holder references it
                }
                registry.Unregister(holderHandle);
            }
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&, reader] {
            for (uint64_t round = 0; !done.load(std::memory_order_relaxed); ++round) {
                const uint64_t handle = handleOf(int(round % kWriters), (round * 7 + reader) % kPerWriter);
                const HandleRegistry::ReadGuard guard;
                const Object* found = registry.Find(handle);
                if (!found) continue;
                const VkObjectType type = found->GetObjectType();
                for (int spin = 0; spin < 200; ++spin) {
                    ASSERT_EQ(found->GetHandle(), handle);
                    ASSERT_EQ(found->GetObjectType(), type);
                    ASSERT_NE(found->GetStatus().flags & (kStatusLive | kStatusDestroyed), 0u);
                }
                held.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            registry.Clear();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < deadline || held.load() < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    for (auto& thread : threads) thread.join();
    registry.Clear();
    Reported left;
    registry.ForEachLive(&Reported::Callback, left.User());
    registry.ForEachZombie(&Reported::Callback, left.User());
    EXPECT_TRUE(left.infos.empty());
}

// A client holds a buffer and a descriptor set while another thread tears the
// model down or destroys what they point to: parent, bound memory, layout and
// the layout's binding descriptions stay readable, and go with the holder.
TEST_F(ConcurrencyTest, HeldObjectsStayReadableAfterTeardownOnAnotherThread) {
    constexpr uint64_t kDevice = 0xd0, kMemory = 0xe0, kBuffer = 0xb0, kLayout = 0x80, kPool = 0x90, kSet = 0x500;
    auto& registry = GetHandleRegistry();
    const std::pair<const char*, std::function<void()>> teardowns[] = {
        {"cleared", [&] { registry.Clear(); }},
        {"destroyed",
         [&] {
             for (uint64_t handle : {kMemory, kLayout, kPool, kDevice}) registry.Unregister(handle);
         }},
    };
    for (const auto& [what, teardown] : teardowns) {
        SCOPED_TRACE(what);
        registry.Clear();
        const VkDevice device = As<VkDevice>(kDevice);
        Make<Device>(kDevice);
        VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        Make<DeviceMemory>(kMemory)->Init(device, &allocateInfo, nullptr);
        VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        Make<Buffer>(kBuffer)->Init(device, &bufferInfo, nullptr);
        BindBufferMemoryState(device, As<VkBuffer>(kBuffer), As<VkDeviceMemory>(kMemory), 64);
        const VkDescriptorSetLayoutBinding binding{3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2, VK_SHADER_STAGE_ALL,
                                                   nullptr};
        VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        layoutInfo.bindingCount = 1;
        layoutInfo.pBindings = &binding;
        Make<DescriptorSetLayout>(kLayout)->Init(device, &layoutInfo, nullptr);
        VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        Make<DescriptorPool>(kPool)->Init(device, &poolInfo, nullptr);
        const VkDescriptorSetLayout layout = As<VkDescriptorSetLayout>(kLayout);
        const VkDescriptorSet set = As<VkDescriptorSet>(kSet);
        VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        setInfo.descriptorPool = As<VkDescriptorPool>(kPool);
        setInfo.descriptorSetCount = 1;
        setInfo.pSetLayouts = &layout;
        AllocateDescriptorSetsState(device, &setInfo, &set);

        std::shared_ptr<Buffer> buffer = registry.FindSharedAs<Buffer>(kBuffer);
        std::shared_ptr<DescriptorSet> heldSet = registry.FindSharedAs<DescriptorSet>(kSet);
        auto memoryWatch = Watch(FindHandle(kMemory));
        std::thread(teardown).join();

        ASSERT_NE(buffer->GetMemory(), nullptr);
        EXPECT_EQ(buffer->GetMemory()->GetHandle(), kMemory);
        EXPECT_EQ(buffer->GetOffset(), 64u);
        EXPECT_EQ(buffer->GetParent()->GetHandle(), kDevice);
        EXPECT_EQ(heldSet->GetParent()->GetHandle(), kPool);
        EXPECT_EQ(heldSet->GetLayout()->GetHandle(), kLayout);
        const DescriptorBinding& description = heldSet->GetBindings().at(3);
        EXPECT_EQ(description.GetLayoutBinding().descriptorCount, 2u);
        EXPECT_EQ(description.GetType(), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        buffer.reset();
        heldSet.reset();
        registry.Clear();
        EXPECT_TRUE(memoryWatch.expired());
    }
}

// A swapchain held past the clearing dies on another thread after a new image
// took its old image's handle value: the new image stays registered.
TEST_F(ConcurrencyTest, LateSwapchainLeavesAnImageThatReusesItsImagesValue) {
    constexpr uint64_t kDevice = 0xd0, kSurface = 0xf0, kSwapchain = 0x300, kImage = 0x400;
    Make<Device>(kDevice);
    Make<SurfaceKHR>(kSurface);
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = As<VkSurfaceKHR>(kSurface);
    info.imageExtent = {16, 16};
    info.imageArrayLayers = 1;
    Make<SwapchainKHR>(kSwapchain)->Init(As<VkDevice>(kDevice), &info, nullptr);
    const VkSwapchainKHR swapchain = As<VkSwapchainKHR>(kSwapchain);
    CreateSwapchainState(As<VkDevice>(kDevice), &info, nullptr, &swapchain);
    const VkImage images[] = {As<VkImage>(kImage), As<VkImage>(kImage + 1)};
    const uint32_t count = 2;
    GetSwapchainImagesState(As<VkDevice>(kDevice), swapchain, &count, images);

    std::shared_ptr<Object> held = GetHandleRegistry().FindShared(kSwapchain);
    GetHandleRegistry().Clear();
    Image* reused = Make<Image>(kImage);
    std::thread([&held] { held.reset(); }).join();
    EXPECT_EQ(FindHandle(kImage), reused);
}

// A client's enumeration callback may wait on another thread that registers
// objects (as an application thread creating objects does): the registry's
// lock is not held while the client is called.
TEST_F(ConcurrencyTest, EnumerationCallbacksRunWithoutTheRegistryLock) {
    Make<Buffer>(0x10);
    Make<Buffer>(0x11)->AddReference(Make<Buffer>(0x12));
    GetHandleRegistry().Unregister(0x12);  // a zombie, for the second walk
    struct Waiter {
        int calls = 0;
        bool allDone = true;
        std::vector<std::future<bool>> registrations;
        static void Callback(const ObjectInfo*, uint64_t user) {
            Waiter& waiter = *reinterpret_cast<Waiter*>(user);
            const uint64_t handle = 0x1000 + waiter.calls++;
            // A detached thread: were the lock held here, it would finish only after
            // the walk, and the test would fail instead of hanging.
            std::packaged_task<bool()> task([handle] { return Make<Event>(handle) != nullptr; });
            std::future<bool> registered = task.get_future();
            std::thread(std::move(task)).detach();
            waiter.allDone &= registered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            waiter.registrations.push_back(std::move(registered));
        }
        ~Waiter() {
            for (auto& registration : registrations) registration.wait();
        }
    };
    Waiter live;
    GetHandleRegistry().ForEachLive(&Waiter::Callback, reinterpret_cast<uint64_t>(&live));
    EXPECT_EQ(live.calls, 2);
    EXPECT_TRUE(live.allDone);
    Waiter zombies;
    GetHandleRegistry().ForEachZombie(&Waiter::Callback, reinterpret_cast<uint64_t>(&zombies));
    EXPECT_EQ(zombies.calls, 1);
    EXPECT_TRUE(zombies.allDone);
}

// Recording copies an image's grid while a submission replaces it: every copy
// is one whole grid, never a mix of two.
TEST_F(ConcurrencyTest, ImageGridIsNeverReadTorn) {
    Image* image = Make<Image>(0x10);
    const SubresourceLayoutGrid grids[] = {SubresourceLayoutGrid(2, 3, VK_IMAGE_LAYOUT_GENERAL),
                                           SubresourceLayoutGrid(4, 8, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR)};
    image->SetLayoutGrid(grids[0]);
    std::atomic<bool> done{false};
    std::thread recorder([&] {
        while (!done.load()) {
            const SubresourceLayoutGrid copy = image->GetLayoutGrid();
            EXPECT_TRUE(copy == grids[0] || copy == grids[1]);
            const VkImageLayout one = image->GetLayout({VK_IMAGE_ASPECT_COLOR_BIT, 1, 2});
            EXPECT_TRUE(one == VK_IMAGE_LAYOUT_GENERAL || one == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        }
    });
    for (int round = 0; round < 20000; ++round) image->SetLayoutGrid(grids[round % 2]);
    done = true;
    recorder.join();
}

// Template updates and out-of-grid accesses use scratch storage of their own
// thread, so threads working on different objects share none.
TEST_F(ConcurrencyTest, ScratchStorageIsPerThread) {
    Make<Device>(0xd0);
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    Make<DescriptorPool>(0xe0)->Init(As<VkDevice>(0xd0), &poolInfo, nullptr);
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4, VK_SHADER_STAGE_ALL, nullptr};
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = 1;
    layoutInfo.pBindings = &binding;
    Make<DescriptorSetLayout>(0x80)->Init(As<VkDevice>(0xd0), &layoutInfo, nullptr);
    const VkDescriptorUpdateTemplateEntry entry{
        0, 0, 4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0, sizeof(VkDescriptorBufferInfo)};
    VkDescriptorUpdateTemplateCreateInfo templateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO};
    templateInfo.descriptorUpdateEntryCount = 1;
    templateInfo.pDescriptorUpdateEntries = &entry;
    Make<DescriptorUpdateTemplate>(0x90)->Init(As<VkDevice>(0xd0), &templateInfo, nullptr);
    const VkDescriptorSetLayout layout = As<VkDescriptorSetLayout>(0x80);
    VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocateInfo.descriptorPool = As<VkDescriptorPool>(0xe0);
    allocateInfo.descriptorSetCount = 1;
    allocateInfo.pSetLayouts = &layout;
    for (uint64_t set : {0x500, 0x501}) {
        const VkDescriptorSet handle = As<VkDescriptorSet>(set);
        AllocateDescriptorSetsState(As<VkDevice>(0xd0), &allocateInfo, &handle);
    }

    auto work = [](uint64_t set) {
        VkDescriptorBufferInfo data[4];
        SubresourceLayoutGrid grid(1, 1, VK_IMAGE_LAYOUT_GENERAL);
        for (int round = 0; round < 2000; ++round) {
            for (uint32_t i = 0; i < 4; ++i) data[i] = {As<VkBuffer>(set * 0x100 + i), uint64_t(round), 16};
            UpdateDescriptorSetWithTemplateState(As<VkDevice>(0xd0), As<VkDescriptorSet>(set),
                                                 As<VkDescriptorUpdateTemplate>(0x90), data);
            const auto& infos = FindHandleAs<DescriptorSet>(set)->GetBindings().at(0).GetBufferInfos();
            for (uint32_t i = 0; i < 4; ++i) {
                EXPECT_EQ(infos[i].buffer, data[i].buffer);
                EXPECT_EQ(infos[i].offset, uint64_t(round));
            }
            grid.At({0, 5, 5}) = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
            EXPECT_EQ(grid.At({0, 7, 7}), VK_IMAGE_LAYOUT_UNDEFINED);
        }
    };
    std::thread first(work, 0x500);
    std::thread second(work, 0x501);
    first.join();
    second.join();
}

// What a thread retires while another thread enters read sections at a high
// rate is released while that thread goes on, once the sections open at
// retirement have ended, not held until it stops; once the other thread stops
// entering sections (parked, then gone) retirements release everything at
// once again, after a few at most.
TEST_F(ConcurrencyTest, RetirementsBesideABusyReaderAreReleasedWhileItGoesOnAndPromptlyOnceItStops) {
    constexpr int kRetired = 5000;
    std::atomic<int> released{0};
    int retired = 0;
    auto retireOne = [&] {
        ++retired;
        epoch::Retire(std::shared_ptr<const void>(new int(0), [&](const void* value) {
            delete static_cast<const int*>(value);
            released.fetch_add(1);
        }));
    };
    enum Phase { kBusy, kParked, kStop };
    std::atomic<int> phase{kBusy};
    std::atomic<uint64_t> sections{0};
    std::atomic<bool> parked{false};
    std::thread reader([&] {
        while (phase.load() == kBusy) {
            const HandleRegistry::ReadGuard guard;
            sections.fetch_add(1);
        }
        parked = true;
        while (phase.load() == kParked) std::this_thread::yield();
    });
    auto awaitSections = [&](uint64_t count) {
        const uint64_t from = sections.load();
        while (sections.load() < from + count) std::this_thread::yield();
    };
    awaitSections(1);

    for (int i = 0; i < kRetired; ++i) retireOne();
    // The reader's sections open meanwhile end; what came before them goes
    // with later retirements, with the reader still busy.
    awaitSections(2);
    // (A reader preempted inside a section holds everything back meanwhile.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (released.load() < kRetired && std::chrono::steady_clock::now() < deadline) retireOne();
    EXPECT_GE(released.load(), kRetired);
    EXPECT_EQ(phase.load(), kBusy);

    phase = kParked;
    while (!parked.load()) std::this_thread::yield();
    for (int i = 0; i < 16; ++i) retireOne();
    EXPECT_EQ(released.load(), retired);
    for (int i = 0; i < 4; ++i) {
        retireOne();
        EXPECT_EQ(released.load(), retired);
    }

    phase = kStop;
    reader.join();
    retireOne();
    EXPECT_EQ(released.load(), retired);
}

// Children of one device made and dropped on several threads: each child's
// reference keeps the device, the device's status counts every child however
// the references are counted, and the device goes with the last child.
TEST_F(ConcurrencyTest, DeviceChildrenOnManyThreadsAreCountedAndKeepTheDevice) {
    constexpr uint64_t kDevice = 0xd000;
    constexpr int kThreads = 4, kEach = 200;
    Device* device = Make<Device>(kDevice);
    const std::weak_ptr<Object> watched = Watch(device);
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 64;
    std::vector<std::vector<std::shared_ptr<Buffer>>> made(kThreads);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const uint64_t owners = device->GetStatus().useCount;
            EXPECT_GE(owners, 1u);
            EXPECT_LE(owners, 1u + kThreads * kEach + kThreads);  // a proxy going may count once more
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::shared_ptr<Buffer> buffer = CreateHandle<Buffer>(0x100000 * (t + 1) + i);
                buffer->Init(As<VkDevice>(kDevice), &info, nullptr);
                EXPECT_EQ(buffer->GetParent(), device);
                made[t].push_back(std::move(buffer));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    stop = true;
    reader.join();
    EXPECT_EQ(device->GetStatus().useCount, 1u + kThreads * kEach);

    GetHandleRegistry().Unregister(kDevice);
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(GetHandleRegistry().Find(kDevice), device);  // a zombie while its children live
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (const std::shared_ptr<Buffer>& buffer : made[t]) GetHandleRegistry().Unregister(buffer->GetHandle());
            made[t].clear();
            epoch::ReleaseUnseen();
        });
    }
    for (std::thread& thread : threads) thread.join();
    epoch::ReleaseUnseen();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(GetHandleRegistry().Find(kDevice), nullptr);
}

// Thread-local storage of the test's own, used before or after retiring.
thread_local std::vector<int> otherStorage;

// A read section held open on a thread of its own until Close.
class SectionHeldElsewhere {
public:
    SectionHeldElsewhere()
        : thread_([this] {
              const HandleRegistry::ReadGuard guard;
              in_ = true;
              while (!stop_.load()) std::this_thread::yield();
          }) {
        while (!in_.load()) std::this_thread::yield();
    }
    ~SectionHeldElsewhere() { Close(); }
    void Close() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> in_{false}, stop_{false};
    std::thread thread_;
};

// A thread that exits while a section elsewhere holds back what it retired
// hands all of it over, whatever other thread-local storage it used before or
// after (one runtime frees that storage before thread-exit destructors run).

TEST_F(ConcurrencyTest, ThreadsThatExitKeepingRetirementsHandThemOver) {
    std::atomic<int> released{0};
    SectionHeldElsewhere reader;
    constexpr int kThreads = 16, kEach = 40;
    for (int t = 0; t < kThreads; ++t) {
        std::thread([&, t] {
            if (t % 2 == 0) otherStorage.assign(64, t);
            for (int i = 0; i < kEach; ++i) {
                const HandleRegistry::ReadGuard guard;
                epoch::Retire(std::shared_ptr<const void>(new int(i), [&](const void* value) {
                    delete static_cast<const int*>(value);
                    released.fetch_add(1);
                }));
            }
            if (t % 2 == 1) otherStorage.assign(64, t);
        }).join();
    }
    EXPECT_EQ(released.load(), 0);
    reader.Close();
    epoch::ReleaseUnseen();
    EXPECT_EQ(released.load(), kThreads * kEach);
}

// What a thread kept while a section elsewhere was open, before it went idle,
// is released by another thread's later retirements once that section ends:
// not by the idle thread's next call, which does not come.
TEST_F(ConcurrencyTest, WhatAnIdleThreadKeptIsReleasedByAnotherThreadsLaterWork) {
    constexpr int kKept = 10;
    std::atomic<int> released{0};
    SectionHeldElsewhere reader;
    std::mutex mutex;
    std::condition_variable changed;
    bool retired = false, done = false;
    std::thread idle([&] {
        for (int i = 0; i < kKept; ++i) {
            epoch::Retire(std::shared_ptr<const void>(new int(i), [&](const void* value) {
                delete static_cast<const int*>(value);
                released.fetch_add(1);
            }));
        }
        std::unique_lock<std::mutex> lock(mutex);
        retired = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return retired; });
    }
    EXPECT_EQ(released.load(), 0);
    reader.Close();
    for (int i = 0; i < 4 * kKept && released.load() < kKept; ++i) epoch::Retire(std::make_shared<int>(i));
    EXPECT_EQ(released.load(), kKept);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    idle.join();
}

#if defined(_WIN32)
// What runs on a fiber of its own, and the fiber it switches back to.
struct FiberWork {
    LPVOID back;
    std::function<void()> work;
};

VOID WINAPI RunThenSwitchBack(LPVOID parameter) {
    auto* run = static_cast<FiberWork*>(parameter);
    run->work();
    SwitchToFiber(run->back);
}

// A thread's sections are the thread's, whichever fiber made its first one:
// deleting that fiber, on the thread or on another, takes nothing from it.
TEST_F(ConcurrencyTest, ReadSectionsBelongToTheThreadWhicheverFiberItRuns) {
    for (const bool deleteElsewhere : {false, true}) {
        SCOPED_TRACE(deleteElsewhere ? "fiber deleted on another thread" : "fiber deleted on its thread");
        std::thread([&] {
            LPVOID original = ConvertThreadToFiber(nullptr);
            ASSERT_NE(original, nullptr);
            FiberWork run{original, [] {
                              const HandleRegistry::ReadGuard guard;
                              EXPECT_TRUE(epoch::Inside());
                          }};
            LPVOID fiber = CreateFiber(0, &RunThenSwitchBack, &run);
            ASSERT_NE(fiber, nullptr);
            SwitchToFiber(fiber);
            if (deleteElsewhere) {
                std::thread([fiber] { DeleteFiber(fiber); }).join();
            } else {
                DeleteFiber(fiber);
            }
            for (int i = 0; i < 3; ++i) {
                const HandleRegistry::ReadGuard guard;
                EXPECT_TRUE(epoch::Inside());
                Make<Event>(0x7100 + i);
                GetHandleRegistry().Unregister(0x7100 + i);
            }
            ConvertFiberToThread();
        }).join();
    }
}

// A thread that ends on a fiber other than the one it made its calls on still
// hands over what it kept.
TEST_F(ConcurrencyTest, AThreadThatEndsOnAnotherFiberHandsOverWhatItKept) {
    std::atomic<int> released{0};
    SectionHeldElsewhere reader;
    constexpr int kEach = 8;
    struct Start {
        std::atomic<int>* released;
    } start{&released};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* counted = static_cast<Start*>(parameter)->released;
            for (int i = 0; i < kEach; ++i) {
                const HandleRegistry::ReadGuard guard;
                epoch::Retire(std::shared_ptr<const void>(new int(i), [counted](const void* value) {
                    delete static_cast<const int*>(value);
                    counted->fetch_add(1);
                }));
            }
            ConvertThreadToFiber(nullptr);
            // Its function's return ends the thread, on that fiber.
            SwitchToFiber(CreateFiber(
                0, [](LPVOID) {}, nullptr));
            return 0;
        },
        &start, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(released.load(), 0);
    reader.Close();
    epoch::ReleaseUnseen();
    EXPECT_EQ(released.load(), kEach);
}
#endif

}  // namespace
}  // namespace zuv::vulkan::test
