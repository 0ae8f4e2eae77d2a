// A client thread reads objects through the query table while the
// application's thread destroys them: the entries hold what they read, so
// nothing is freed under them. Runs under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "include/zuv/object_query.h"
#include "objects/classes.h"
#include "tracker/object_query.h"

namespace zuv::vulkan::test {
namespace {

TEST(ObjectQueryConcurrencyTest, ReadsSurviveDestructionOnAnotherThread) {
  constexpr uint64_t kDevice = 0x10, kFirstBuffer = 0x1000, kHolder = 0x9000;
  constexpr uint64_t kBuffers = 2000;
  auto& registry = GetHandleRegistry();
  registry.Clear();
  ObjectQueryTable q{};
  InitObjectQueryTable(&q);

  CreateHandle<Device>(kDevice);
  uint32_t families[3] = {0, 1, 2};
  const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 64, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                VK_SHARING_MODE_CONCURRENT, 3, families};
  for (uint64_t i = 0; i < kBuffers; ++i) {
    CreateHandle<Buffer>(kFirstBuffer + i)->Init(HandleFromValue<VkDevice>(kDevice), &info, nullptr);
  }

  std::atomic<uint64_t> destroyed{0};
  std::atomic<int> read{0};
  std::thread client([&] {
    // Each buffer is read until the application thread has moved past it.
    for (uint64_t i = 0; i < kBuffers; ++i) {
      const VkBuffer buffer = HandleFromValue<VkBuffer>(kFirstBuffer + i);
      do {
        VkBufferCreateInfo out{};
        const ::ObjectStatus status = q.QueryBufferCreateInfo(buffer, &out);
        if (status.flags == 0) break;
        EXPECT_EQ(out.size, 64u);
        uint64_t parent = 0;
        q.QueryBufferParent(buffer, &parent);
        q.QueryForEachReference(VK_OBJECT_TYPE_BUFFER, kFirstBuffer + i, [](const ::ObjectInfo*, uint64_t) {}, 0);
        read.fetch_add(1, std::memory_order_relaxed);
      } while (destroyed.load(std::memory_order_acquire) <= i);
    }
  });

  // Destruction starts only once the client is reading.
  while (read.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  for (uint64_t i = 0; i < kBuffers; ++i) {
    if (i % 2 == 0) {
      // A zombie first, then gone with its holder.
      Event* holder = CreateHandle<Event>(kHolder).get();
      holder->AddReference(registry.Find(kFirstBuffer + i));
      registry.Unregister(kFirstBuffer + i);
      registry.Unregister(kHolder);
    } else {
      registry.Unregister(kFirstBuffer + i);
    }
    destroyed.store(i + 1, std::memory_order_release);
  }
  client.join();
  EXPECT_GT(read.load(), 0);
  EXPECT_EQ(registry.Find(kFirstBuffer), nullptr);
  registry.Clear();
}

}  // namespace
}  // namespace zuv::vulkan::test
