// The shadow command buffer: a CmdProcessor that also follows image layouts
// and written memory while it records, and hands both on when submitted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "commands/cmd_processor.h"
#include "commands/generated/command_classes.h"
#include "commands/recording_lock.h"
#include "objects/classes.h"

namespace zuv::vulkan {

// Its recording thread writes it with every command: cache lines of its own
// keep that from slowing the threads that read what lies beside it.
class alignas(64) CommandBuffer final : public Handle<BasicCommandBuffer> {
public:
    static constexpr VkObjectType kObjectType = VK_OBJECT_TYPE_COMMAND_BUFFER;
    static constexpr const char* kDisplayName = "VkCommandBuffer";
    VkObjectType GetObjectType() const override { return kObjectType; }

    // The recording lock. The recording (the processor's commands and
    // references, state, begin info, render-pass pointers, layout map and
    // written memory) belongs to the application's thread that records or
    // submits the command buffer, as Vulkan's external synchronisation has it;
    // the lock keeps that thread apart from a submission of the same command
    // buffer on another queue and from client queries. The recording
    // operations, Reset and SetImageLayout run with it held by their caller
    // (HeldCommandBuffer, the pool steps); the members below that read or hand
    // on the recording take it themselves. Never held while another command
    // buffer's lock is taken, nor while a client callback may record.
    [[nodiscard]] std::unique_lock<RecordingLock> LockRecording() const {
        return std::unique_lock<RecordingLock>(recordingLock_);
    }

    // Its own references (device, pool), then every object its commands name.
    void ForEachReference(ObjectInfoCallback callback, uint64_t userData) const override;
    // Each recorded command as an export record, in recording order, as the
    // commands were when the walk began. The callback runs without the
    // recording lock: it may use this command buffer in any way, and what a
    // record points to stays valid until ReportCommands returns.
    void ReportCommands(CmdExportCallback callback, uint64_t userData) const;
    // The state and the top level of the begin info.
    int32_t ReadState(VkCommandBufferBeginInfo* beginInfo) const;

    // Back to Initial with nothing recorded; the allocation stays.
    void Reset(VkCommandBufferResetFlags flags = 0);
    // Hands the layouts to the images and marks the written memory.
    void OnSubmit();
    void SetImageLayout(uint64_t image, const VkImageSubresourceRange& range, VkImageLayout layout);

#include "commands/generated/command_buffer_overrides.inc"

protected:
    // Marks the command buffer as let go of by the registry before the
    // registry retires it, which ends every recording thread's shortcut to it.
    void CutDownwardLinks(bool clearing) override;

private:
    friend class HeldCommandBuffer;

    mutable RecordingLock recordingLock_;
    // Set once, when the registry lets go of the command buffer; read by the
    // recording threads' lookups, which must not take a shortcut to it then.
    std::atomic<bool> letGo_{false};

    // The steps the recording operations above take after the base operation.
    void OnRenderPassBegun(vulkan::CmdBeginRenderPass* begin);
    void OnRenderPassBegun(vulkan::CmdBeginRenderPass2* begin);
    void OnRenderPassEnded(const vulkan::CmdBeginRenderPass* begin);
    void OnRenderPassEnded(const vulkan::CmdBeginRenderPass2* begin);
    void OnAttachmentsCleared();
    void OnImageBarriers(const CmdList<DeepCopy<VkImageMemoryBarrier>>& barriers);
};

// The registered command buffer under a handle, held for one step: the read
// guard keeps it and whatever the step looks up alive, and its recording lock
// is held until the step ends. Empty when the handle names no command buffer.
class HeldCommandBuffer {
public:
    explicit HeldCommandBuffer(VkCommandBuffer commandBuffer) : commandBuffer_(Find(commandBuffer)) {
        if (commandBuffer_) commandBuffer_->recordingLock_.lock();
    }
    ~HeldCommandBuffer() {
        if (commandBuffer_) commandBuffer_->recordingLock_.unlock();
    }
    HeldCommandBuffer(const HeldCommandBuffer&) = delete;
    HeldCommandBuffer& operator=(const HeldCommandBuffer&) = delete;

    explicit operator bool() const { return commandBuffer_ != nullptr; }
    CommandBuffer* operator->() const { return commandBuffer_; }
    CommandBuffer& operator*() const { return *commandBuffer_; }

private:
    // The registered command buffer, looked up inside the guard's section.
    static CommandBuffer* Find(VkCommandBuffer commandBuffer);

    // Declared first: the guard is taken first and left last.
    HandleRegistry::ReadGuard guard_;
    CommandBuffer* commandBuffer_;
};

std::shared_ptr<CommandBuffer> CreateCommandBufferHandle(HandleRegistry& registry, uint64_t handle);
// The recording interface of the registered command buffer, or null: valid
// while the caller holds a read guard, used while it holds the recording lock.
CmdProcessor* FindCommandBufferProcessor(VkCommandBuffer commandBuffer);

// Steps of a recording operation: the caller holds the recording lock.
void ApplyRenderPassFinalLayouts(CommandBuffer& commandBuffer, uint64_t renderPass, uint64_t framebuffer);
void ApplyImageBarrierLayouts(CommandBuffer& commandBuffer, const CmdList<DeepCopy<VkImageMemoryBarrier>>& barriers);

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
