// Objects used on one thread while another destroys or changes them. These
// run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "objects/descriptors.h"
#include "objects_fixture.h"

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
  const VkDescriptorUpdateTemplateEntry entry{0, 0, 4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0,
                                              sizeof(VkDescriptorBufferInfo)};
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

}  // namespace
}  // namespace zuv::vulkan::test
