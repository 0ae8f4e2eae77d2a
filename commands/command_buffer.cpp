#include "commands/command_buffer.h"

#include <algorithm>
#include <memory>

namespace zuv::vulkan {

namespace {

// Handles named by a begin info join the command buffer's references, as
// those of its commands do.
using BeginInfoHandleVisitor = CmdProcessorHandleVisitor;

template <typename VulkanHandle>
CommandBuffer* FindCommandBuffer(VulkanHandle handle) {
  return FindHandleAs<CommandBuffer>(HandleValue(handle));
}

bool LessByHandle(const CommandBuffer* listed, uint64_t handle) { return listed->GetHandle() < handle; }

// The same for render passes of either create call: their subpass and
// attachment structures share the member names.
template <typename RenderPassInfo>
void ApplyFinalLayouts(CommandBuffer& commandBuffer, const RenderPassInfo& renderPass,
                       const VkFramebufferCreateInfo& framebuffer) {
  if (renderPass.subpassCount == 0 || !renderPass.pSubpasses || renderPass.attachmentCount == 0 ||
      !renderPass.pAttachments || framebuffer.attachmentCount == 0 || !framebuffer.pAttachments ||
      (framebuffer.flags & VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT)) {
    return;
  }
  const auto apply = [&](uint32_t attachment) {
    if (attachment == VK_ATTACHMENT_UNUSED) return;
    if (attachment >= renderPass.attachmentCount || attachment >= framebuffer.attachmentCount) return;
    const ImageView* view = FindHandleAs<ImageView>(HandleValue(framebuffer.pAttachments[attachment]));
    if (!view) return;
    const VkImageViewCreateInfo viewInfo = view->GetCreateInfo();
    commandBuffer.SetImageLayout(HandleValue(viewInfo.image), viewInfo.subresourceRange,
                                 renderPass.pAttachments[attachment].finalLayout);
  };
  for (uint32_t s = 0; s < renderPass.subpassCount; ++s) {
    const auto& subpass = renderPass.pSubpasses[s];
    if (subpass.inputAttachmentCount != 0 && subpass.pInputAttachments) {
      for (uint32_t j = 0; j < subpass.inputAttachmentCount; ++j) apply(subpass.pInputAttachments[j].attachment);
    }
    for (uint32_t j = 0; j < subpass.colorAttachmentCount; ++j) {
      if (subpass.pColorAttachments) apply(subpass.pColorAttachments[j].attachment);
      if (subpass.pResolveAttachments) apply(subpass.pResolveAttachments[j].attachment);
    }
    if (subpass.pDepthStencilAttachment) apply(subpass.pDepthStencilAttachment->attachment);
    if (subpass.preserveAttachmentCount != 0 && subpass.pPreserveAttachments) {
      for (uint32_t j = 0; j < subpass.preserveAttachmentCount; ++j) apply(subpass.pPreserveAttachments[j]);
    }
  }
}

}  // namespace

CommandBuffer* CreateCommandBufferHandle(HandleRegistry& registry, uint64_t handle) {
  return registry.CreateAndRegister<CommandBuffer>(handle);
}

CmdProcessor* FindCommandBufferProcessor(VkCommandBuffer commandBuffer) {
  return FindCommandBuffer(commandBuffer);
}

void CommandBuffer::ForEachReference(ObjectInfoCallback callback, uint64_t userData) const {
  if (!callback) return;
  ReportEach(GetReferences(), callback, userData);
  // By index and holding the object: the callback may record or reset.
  for (size_t i = 0; i < references.size(); ++i) {
    const std::shared_ptr<TypelessHandle> object = references[i];
    const ObjectInfo info = object->GetInfo();
    callback(&info, userData);
  }
}

void CommandBuffer::Reset(VkCommandBufferResetFlags) {
  state = kCommandBufferInitial;
  for (std::unique_ptr<Cmd>& command : commands) command.reset();
  commands.clear();
  references.clear();
  beginInfo.Reset();
  currentRenderPass = nullptr;
  currentRenderPass2 = nullptr;
  imageLayouts.clear();
  modifiedMemory.Clear();
}

void CommandBuffer::OnSubmit() {
  for (const auto& [handle, grid] : imageLayouts) {
    if (Image* image = FindHandleAs<Image>(handle)) image->SetLayoutGrid(grid);
  }
  modifiedMemory.MarkModified();
  if (beginInfo.flags & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT) {
    Reset();
    state = kCommandBufferInvalid;
  }
}

void CommandBuffer::SetImageLayout(uint64_t image, const VkImageSubresourceRange& range, VkImageLayout layout) {
  auto entry = imageLayouts.find(image);
  if (entry != imageLayouts.end()) {
    entry->second.SetRange(range, layout);
    return;
  }
  const Image* found = FindHandleAs<Image>(image);
  if (!found) return;
  SubresourceLayoutGrid grid = found->GetLayoutGrid();
  grid.SetRange(range, layout);
  imageLayouts.emplace(image, std::move(grid));
}

void ApplyRenderPassFinalLayouts(CommandBuffer& commandBuffer, uint64_t renderPass, uint64_t framebuffer) {
  const RenderPass* pass = FindHandleAs<RenderPass>(renderPass);
  const Framebuffer* buffer = FindHandleAs<Framebuffer>(framebuffer);
  if (!pass || !buffer) return;
  const VkFramebufferCreateInfo framebufferInfo = buffer->GetCreateInfo();
  const VkRenderPassCreateInfo info = pass->GetRenderPassCreateInfo();
  if (info.sType == VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO) {
    ApplyFinalLayouts(commandBuffer, info, framebufferInfo);
    return;
  }
  // Made by vkCreateRenderPass2: the same attachments, from its own create info.
  const VkRenderPassCreateInfo2 info2 = pass->GetRenderPassCreateInfo2();
  if (info2.sType == VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2) ApplyFinalLayouts(commandBuffer, info2, framebufferInfo);
}

void ApplyImageBarrierLayouts(CommandBuffer& commandBuffer,
                              const std::vector<DeepCopy<VkImageMemoryBarrier>>& barriers) {
  for (const VkImageMemoryBarrier& barrier : barriers) {
    commandBuffer.SetImageLayout(HandleValue(barrier.image), barrier.subresourceRange, barrier.newLayout);
  }
}

// -- the recording operations with tracking of their own ----------------------

Cmd* CommandBuffer::CmdBeginRenderPass(const VkRenderPassBeginInfo* pRenderPassBegin, VkSubpassContents contents) {
  Cmd* command = CmdProcessor::CmdBeginRenderPass(pRenderPassBegin, contents);
  currentRenderPass = static_cast<vulkan::CmdBeginRenderPass*>(command);
  modifiedMemory.AddFramebuffer(HandleValue(currentRenderPass->renderPassBegin.framebuffer));
  return command;
}

Cmd* CommandBuffer::CmdBeginRenderPass2(const VkRenderPassBeginInfo* pRenderPassBegin,
                                        const VkSubpassBeginInfo* pSubpassBeginInfo) {
  Cmd* command = CmdProcessor::CmdBeginRenderPass2(pRenderPassBegin, pSubpassBeginInfo);
  currentRenderPass2 = static_cast<vulkan::CmdBeginRenderPass2*>(command);
  modifiedMemory.AddFramebuffer(HandleValue(currentRenderPass2->renderPassBegin.framebuffer));
  return command;
}

Cmd* CommandBuffer::CmdBindDescriptorSets(VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout,
                                          uint32_t firstSet, uint32_t descriptorSetCount,
                                          const VkDescriptorSet* pDescriptorSets, uint32_t dynamicOffsetCount,
                                          const uint32_t* pDynamicOffsets) {
  Cmd* command = CmdProcessor::CmdBindDescriptorSets(pipelineBindPoint, layout, firstSet, descriptorSetCount,
                                                     pDescriptorSets, dynamicOffsetCount, pDynamicOffsets);
  modifiedMemory.AddDescriptorSets(pipelineBindPoint,
                                   static_cast<vulkan::CmdBindDescriptorSets*>(command)->descriptorSets);
  return command;
}

Cmd* CommandBuffer::CmdBlitImage(VkImage srcImage, VkImageLayout srcImageLayout, VkImage dstImage,
                                 VkImageLayout dstImageLayout, uint32_t regionCount, const VkImageBlit* pRegions,
                                 VkFilter filter) {
  Cmd* command = CmdProcessor::CmdBlitImage(srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount,
                                            pRegions, filter);
  modifiedMemory.AddImage(HandleValue(dstImage));
  return command;
}

Cmd* CommandBuffer::CmdClearAttachments(uint32_t attachmentCount, const VkClearAttachment* pAttachments,
                                        uint32_t rectCount, const VkClearRect* pRects) {
  Cmd* command = CmdProcessor::CmdClearAttachments(attachmentCount, pAttachments, rectCount, pRects);
  if (currentRenderPass) {
    modifiedMemory.AddFramebuffer(HandleValue(currentRenderPass->renderPassBegin.framebuffer));
  } else if (currentRenderPass2) {
    modifiedMemory.AddFramebuffer(HandleValue(currentRenderPass2->renderPassBegin.framebuffer));
  }
  return command;
}

Cmd* CommandBuffer::CmdClearColorImage(VkImage image, VkImageLayout imageLayout, const VkClearColorValue* pColor,
                                       uint32_t rangeCount, const VkImageSubresourceRange* pRanges) {
  Cmd* command = CmdProcessor::CmdClearColorImage(image, imageLayout, pColor, rangeCount, pRanges);
  modifiedMemory.AddImage(HandleValue(image));
  return command;
}

Cmd* CommandBuffer::CmdClearDepthStencilImage(VkImage image, VkImageLayout imageLayout,
                                              const VkClearDepthStencilValue* pDepthStencil, uint32_t rangeCount,
                                              const VkImageSubresourceRange* pRanges) {
  Cmd* command = CmdProcessor::CmdClearDepthStencilImage(image, imageLayout, pDepthStencil, rangeCount, pRanges);
  modifiedMemory.AddImage(HandleValue(image));
  return command;
}

Cmd* CommandBuffer::CmdCopyBuffer(VkBuffer srcBuffer, VkBuffer dstBuffer, uint32_t regionCount,
                                  const VkBufferCopy* pRegions) {
  Cmd* command = CmdProcessor::CmdCopyBuffer(srcBuffer, dstBuffer, regionCount, pRegions);
  modifiedMemory.AddBuffer(HandleValue(dstBuffer));
  return command;
}

Cmd* CommandBuffer::CmdCopyBufferToImage(VkBuffer srcBuffer, VkImage dstImage, VkImageLayout dstImageLayout,
                                         uint32_t regionCount, const VkBufferImageCopy* pRegions) {
  Cmd* command = CmdProcessor::CmdCopyBufferToImage(srcBuffer, dstImage, dstImageLayout, regionCount, pRegions);
  modifiedMemory.AddImage(HandleValue(dstImage));
  return command;
}

Cmd* CommandBuffer::CmdCopyImage(VkImage srcImage, VkImageLayout srcImageLayout, VkImage dstImage,
                                 VkImageLayout dstImageLayout, uint32_t regionCount, const VkImageCopy* pRegions) {
  Cmd* command =
      CmdProcessor::CmdCopyImage(srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount, pRegions);
  modifiedMemory.AddImage(HandleValue(dstImage));
  return command;
}

Cmd* CommandBuffer::CmdCopyImageToBuffer(VkImage srcImage, VkImageLayout srcImageLayout, VkBuffer dstBuffer,
                                         uint32_t regionCount, const VkBufferImageCopy* pRegions) {
  Cmd* command = CmdProcessor::CmdCopyImageToBuffer(srcImage, srcImageLayout, dstBuffer, regionCount, pRegions);
  modifiedMemory.AddBuffer(HandleValue(dstBuffer));
  return command;
}

namespace {

// Only the begin of the same variant gives the final layouts; either end
// closes both.
template <typename Begin>
void EndRenderPass(CommandBuffer& commandBuffer, const Begin* begin) {
  if (begin) {
    ApplyRenderPassFinalLayouts(commandBuffer, HandleValue(begin->renderPassBegin.renderPass),
                                HandleValue(begin->renderPassBegin.framebuffer));
  }
  commandBuffer.currentRenderPass = nullptr;
  commandBuffer.currentRenderPass2 = nullptr;
}

}  // namespace

Cmd* CommandBuffer::CmdEndRenderPass() {
  Cmd* command = CmdProcessor::CmdEndRenderPass();
  EndRenderPass(*this, currentRenderPass);
  return command;
}

Cmd* CommandBuffer::CmdEndRenderPass2(const VkSubpassEndInfo* pSubpassEndInfo) {
  Cmd* command = CmdProcessor::CmdEndRenderPass2(pSubpassEndInfo);
  EndRenderPass(*this, currentRenderPass2);
  return command;
}

Cmd* CommandBuffer::CmdFillBuffer(VkBuffer dstBuffer, VkDeviceSize dstOffset, VkDeviceSize size, uint32_t data) {
  Cmd* command = CmdProcessor::CmdFillBuffer(dstBuffer, dstOffset, size, data);
  modifiedMemory.AddBuffer(HandleValue(dstBuffer));
  return command;
}

Cmd* CommandBuffer::CmdPipelineBarrier(VkPipelineStageFlags srcStageMask, VkPipelineStageFlags dstStageMask,
                                       VkDependencyFlags dependencyFlags, uint32_t memoryBarrierCount,
                                       const VkMemoryBarrier* pMemoryBarriers, uint32_t bufferMemoryBarrierCount,
                                       const VkBufferMemoryBarrier* pBufferMemoryBarriers,
                                       uint32_t imageMemoryBarrierCount,
                                       const VkImageMemoryBarrier* pImageMemoryBarriers) {
  Cmd* command = CmdProcessor::CmdPipelineBarrier(srcStageMask, dstStageMask, dependencyFlags, memoryBarrierCount,
                                                  pMemoryBarriers, bufferMemoryBarrierCount, pBufferMemoryBarriers,
                                                  imageMemoryBarrierCount, pImageMemoryBarriers);
  const auto& barriers = static_cast<vulkan::CmdPipelineBarrier*>(command)->imageMemoryBarriers;
  ApplyImageBarrierLayouts(*this, barriers);
  modifiedMemory.AddBarrierImages(barriers);
  return command;
}

Cmd* CommandBuffer::CmdPushDescriptorSetKHR(VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout,
                                            uint32_t set, uint32_t descriptorWriteCount,
                                            const VkWriteDescriptorSet* pDescriptorWrites) {
  return CmdProcessor::CmdPushDescriptorSetKHR(pipelineBindPoint, layout, set, descriptorWriteCount,
                                               pDescriptorWrites);
}

Cmd* CommandBuffer::CmdPushDescriptorSetWithTemplateKHR(VkDescriptorUpdateTemplate descriptorUpdateTemplate,
                                                        VkPipelineLayout layout, uint32_t set, const void* pData) {
  return CmdProcessor::CmdPushDescriptorSetWithTemplateKHR(descriptorUpdateTemplate, layout, set, pData);
}

Cmd* CommandBuffer::CmdResolveImage(VkImage srcImage, VkImageLayout srcImageLayout, VkImage dstImage,
                                    VkImageLayout dstImageLayout, uint32_t regionCount,
                                    const VkImageResolve* pRegions) {
  Cmd* command =
      CmdProcessor::CmdResolveImage(srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount, pRegions);
  modifiedMemory.AddImage(HandleValue(dstImage));
  return command;
}

Cmd* CommandBuffer::CmdWaitEvents(uint32_t eventCount, const VkEvent* pEvents, VkPipelineStageFlags srcStageMask,
                                  VkPipelineStageFlags dstStageMask, uint32_t memoryBarrierCount,
                                  const VkMemoryBarrier* pMemoryBarriers, uint32_t bufferMemoryBarrierCount,
                                  const VkBufferMemoryBarrier* pBufferMemoryBarriers,
                                  uint32_t imageMemoryBarrierCount,
                                  const VkImageMemoryBarrier* pImageMemoryBarriers) {
  Cmd* command = CmdProcessor::CmdWaitEvents(eventCount, pEvents, srcStageMask, dstStageMask, memoryBarrierCount,
                                             pMemoryBarriers, bufferMemoryBarrierCount, pBufferMemoryBarriers,
                                             imageMemoryBarrierCount, pImageMemoryBarriers);
  const auto& barriers = static_cast<vulkan::CmdWaitEvents*>(command)->imageMemoryBarriers;
  ApplyImageBarrierLayouts(*this, barriers);
  modifiedMemory.AddBarrierImages(barriers);
  return command;
}

// -- lifecycle --------------------------------------------------------------------

void BeginCommandBufferState(VkCommandBuffer commandBuffer, const VkCommandBufferBeginInfo* pBeginInfo) {
  CommandBuffer* found = FindCommandBuffer(commandBuffer);
  if (!found) return;
  found->Reset();
  found->state = kCommandBufferRecording;
  if (!pBeginInfo) return;
  found->beginInfo = *pBeginInfo;
  DeepCopy<VkCommandBufferBeginInfo>::VisitHandles(*pBeginInfo, HandleVisitor(BeginInfoHandleVisitor(found)));
}

void EndCommandBufferState(VkCommandBuffer commandBuffer) {
  if (CommandBuffer* found = FindCommandBuffer(commandBuffer)) found->state = kCommandBufferExecutable;
}

void ResetCommandBufferState(VkCommandBuffer commandBuffer, VkCommandBufferResetFlags flags) {
  if (CommandBuffer* found = FindCommandBuffer(commandBuffer)) found->Reset(flags);
}

void AllocateCommandBuffersState(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo,
                                 const VkCommandBuffer* pCommandBuffers) {
  if (!pAllocateInfo || !pCommandBuffers) return;
  CommandPool* pool = FindHandleAs<CommandPool>(HandleValue(pAllocateInfo->commandPool));
  if (!pool) return;
  std::vector<CommandBuffer*>& list = pool->GetCommandBuffers();
  list.reserve(list.size() + pAllocateInfo->commandBufferCount);
  for (uint32_t i = 0; i < pAllocateInfo->commandBufferCount; ++i) {
    const uint64_t handle = HandleValue(pCommandBuffers[i]);
    CommandBuffer* commandBuffer = CreateCommandBufferHandle(GetHandleRegistry(), handle);
    if (!commandBuffer) continue;
    commandBuffer->Init(device, pAllocateInfo);
    pool->AddChild(commandBuffer);
    // Another state tracker may have listed it already.
    auto position = std::lower_bound(list.begin(), list.end(), handle, LessByHandle);
    if (position == list.end() || (*position)->GetHandle() != handle) list.insert(position, commandBuffer);
  }
}

void DeviceChildState<BasicCommandPool>::FreeCommandBuffers(uint32_t count, const VkCommandBuffer* handles) {
  CommandPool& pool = static_cast<CommandPool&>(*this);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t handle = HandleValue(handles[i]);
    if (handle == 0) continue;
    auto position = std::lower_bound(commandBuffers_.begin(), commandBuffers_.end(), handle, LessByHandle);
    if (position == commandBuffers_.end() || (*position)->GetHandle() != handle) continue;
    EraseSortedByHandle(pool.GetChildren(), (*position)->shared_from_this());
    GetHandleRegistry().Unregister(handle);
    commandBuffers_.erase(position);
  }
}

void FreeCommandBuffersState(VkDevice, VkCommandPool commandPool, uint32_t commandBufferCount,
                             const VkCommandBuffer* pCommandBuffers) {
  if (commandBufferCount == 0 || !pCommandBuffers) return;
  if (CommandPool* pool = FindHandleAs<CommandPool>(HandleValue(commandPool))) {
    pool->FreeCommandBuffers(commandBufferCount, pCommandBuffers);
  }
}

void ResetCommandPoolState(VkDevice, VkCommandPool commandPool, VkCommandPoolResetFlags) {
  CommandPool* pool = FindHandleAs<CommandPool>(HandleValue(commandPool));
  if (!pool) return;
  for (CommandBuffer* commandBuffer : pool->GetCommandBuffers()) commandBuffer->Reset();
}

void DestroyCommandPoolState(VkDevice, VkCommandPool commandPool) {
  CommandPool* pool = FindHandleAs<CommandPool>(HandleValue(commandPool));
  if (!pool) return;
  // The children keep every listed command buffer alive until the end, also
  // one that was unregistered through another pool.
  HandleReferenceSet children;
  children.swap(pool->GetChildren());
  std::vector<CommandBuffer*> listed;
  listed.swap(pool->GetCommandBuffers());
  HandleRegistry& registry = GetHandleRegistry();
  for (CommandBuffer* commandBuffer : listed) {
    // A value that now names another object is left to that object.
    if (registry.Find(commandBuffer->GetHandle()) == commandBuffer) registry.Unregister(commandBuffer->GetHandle());
  }
}

}  // namespace zuv::vulkan
