// Two command buffers on two threads, as applications record them: one records
// barriers on an image (copying its layouts) while the other submits its own
// layouts for the same image (replacing them).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/generated/recorders.h"
#include "commands_fixture.h"

namespace zuv::vulkan::test {
namespace {

using CommandsConcurrencyTest = CommandsTest;

TEST_F(CommandsConcurrencyTest, RecordingReadsLayoutsWhileASubmissionReplacesThem) {
  constexpr uint64_t kImage = 0x300;
  MakeImage(kImage, 4, 4);
  CreateHandle<Pipeline>(0x200);
  ASSERT_NE(Allocate(0x100), nullptr);
  ASSERT_NE(Allocate(0x101), nullptr);

  const auto barrier = [](VkImageLayout layout) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.image = As<VkImage>(kImage);
    b.newLayout = layout;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 2, 0, 4};
    return b;
  };
  const auto work = [&](uint64_t handle, VkImageLayout layout, bool submit) {
    const VkCommandBuffer commandBuffer = As<VkCommandBuffer>(handle);
    const VkImageMemoryBarrier b = barrier(layout);
    for (int round = 0; round < 300; ++round) {
      BeginCommandBufferState(commandBuffer, nullptr);
      RecordCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipeline>(0x200));
      RecordCmdPipelineBarrier(commandBuffer, 0, 0, 0, 0, nullptr, 0, nullptr, 1, &b);
      EndCommandBufferState(commandBuffer);
      if (submit) FindHandleAs<CommandBuffer>(handle)->OnSubmit();
    }
  };
  std::thread recorder(work, 0x100, VK_IMAGE_LAYOUT_GENERAL, false);
  std::thread submitter(work, 0x101, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true);
  recorder.join();
  submitter.join();

  EXPECT_EQ(LayoutOf(kImage, 1, 3), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(LayoutOf(kImage, 2, 0), VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(FindHandleAs<CommandBuffer>(0x100)->imageLayouts.at(kImage).At({VK_IMAGE_ASPECT_COLOR_BIT, 0, 0}),
            VK_IMAGE_LAYOUT_GENERAL);
}

}  // namespace
}  // namespace zuv::vulkan::test
