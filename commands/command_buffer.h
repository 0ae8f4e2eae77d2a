// The shadow command buffer: a CmdProcessor that also follows image layouts
// and written memory while it records, and hands both on when submitted.
#pragma once

#include <memory>
#include <cstdint>

#include "commands/cmd_processor.h"
#include "commands/generated/command_classes.h"
#include "objects/classes.h"

namespace zuv::vulkan {

class CommandBuffer final : public Handle<BasicCommandBuffer> {
 public:
  static constexpr VkObjectType kObjectType = VK_OBJECT_TYPE_COMMAND_BUFFER;
  static constexpr const char* kDisplayName = "VkCommandBuffer";
  VkObjectType GetObjectType() const override { return kObjectType; }

  // Its own references (device, pool), then every object its commands name.
  void ForEachReference(ObjectInfoCallback callback, uint64_t userData) const override;

  // Back to Initial with nothing recorded; the allocation stays.
  void Reset(VkCommandBufferResetFlags flags = 0);
  // Hands the layouts to the images and marks the written memory.
  void OnSubmit();
  void SetImageLayout(uint64_t image, const VkImageSubresourceRange& range, VkImageLayout layout);

#include "commands/generated/command_buffer_overrides.inc"

 private:
  // The steps the recording operations above take after the base operation.
  void OnRenderPassBegun(vulkan::CmdBeginRenderPass* begin);
  void OnRenderPassBegun(vulkan::CmdBeginRenderPass2* begin);
  void OnRenderPassEnded(const vulkan::CmdBeginRenderPass* begin);
  void OnRenderPassEnded(const vulkan::CmdBeginRenderPass2* begin);
  void OnAttachmentsCleared();
  void OnImageBarriers(const std::vector<DeepCopy<VkImageMemoryBarrier>>& barriers);
};

std::shared_ptr<CommandBuffer> CreateCommandBufferHandle(HandleRegistry& registry, uint64_t handle);
// The recording interface of the registered command buffer, or null.
CmdProcessor* FindCommandBufferProcessor(VkCommandBuffer commandBuffer);

void ApplyRenderPassFinalLayouts(CommandBuffer& commandBuffer, uint64_t renderPass, uint64_t framebuffer);
void ApplyImageBarrierLayouts(CommandBuffer& commandBuffer, const std::vector<DeepCopy<VkImageMemoryBarrier>>& barriers);

void BeginCommandBufferState(VkCommandBuffer commandBuffer, const VkCommandBufferBeginInfo* pBeginInfo);
void EndCommandBufferState(VkCommandBuffer commandBuffer);
void ResetCommandBufferState(VkCommandBuffer commandBuffer, VkCommandBufferResetFlags flags);
void AllocateCommandBuffersState(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo,
                                 const VkCommandBuffer* pCommandBuffers);
void FreeCommandBuffersState(VkDevice device, VkCommandPool commandPool, uint32_t commandBufferCount,
                             const VkCommandBuffer* pCommandBuffers);
void ResetCommandPoolState(VkDevice device, VkCommandPool commandPool, VkCommandPoolResetFlags flags);
void DestroyCommandPoolState(VkDevice device, VkCommandPool commandPool);

}  // namespace zuv::vulkan
