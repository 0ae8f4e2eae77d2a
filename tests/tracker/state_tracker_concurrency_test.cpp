// Two devices may hand out one non-dispatchable handle value, and destroying
// one instance empties the registry while other threads go on: the
// overrides' own steps must not overlap there.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "objects/classes.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan::test {
namespace {

TEST(StateTrackerThreads, CreatesOfOneValueAndInstanceTeardownDoNotOverlap) {
  GetHandleRegistry().Clear();
  StateTracker older;
  StateTracker newer;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (uint64_t device : {uint64_t{0xD0}, uint64_t{0xD1}}) {
    threads.emplace_back([&, device] {
      VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
      VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
      VkDevice deviceHandle = HandleFromValue<VkDevice>(device);
      VkBuffer buffer = HandleFromValue<VkBuffer>(0xB0);
      for (int round = 0; round < kRounds; ++round) {
        for (StateTracker* tracker : {&newer, &older}) {
          tracker->PostCallCreateDevice(VK_NULL_HANDLE, &deviceInfo, nullptr, &deviceHandle, VK_SUCCESS);
          tracker->PostCallCreateBuffer(deviceHandle, &bufferInfo, nullptr, &buffer, VK_SUCCESS);
        }
        if (round % 3 == 0) newer.PostCallDestroyBuffer(deviceHandle, buffer, nullptr);
      }
    });
  }
  threads.emplace_back([&] {
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkInstance instance = HandleFromValue<VkInstance>(0x11);
    for (int round = 0; round < kRounds; ++round) {
      older.PostCallCreateInstance(&info, nullptr, &instance, VK_SUCCESS);
      older.PostCallDestroyInstance(instance, nullptr);
    }
  });
  for (std::thread& thread : threads) thread.join();

  // Whatever survived is whole: a buffer is a buffer under its parent.
  if (const Buffer* buffer = FindHandleAs<Buffer>(0xB0)) EXPECT_EQ(buffer->GetName(), "VkBuffer");
  GetHandleRegistry().Clear();
}

}  // namespace
}  // namespace zuv::vulkan::test
