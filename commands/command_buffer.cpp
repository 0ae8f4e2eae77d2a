#include "commands/command_buffer.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "platform/thread_value.h"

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

// Every thread remembers the command buffer it recorded into last, so that
// the next command into it needs no registry lookup: programs record many
// commands in a row into one command buffer. The shortcut holds while no
// command buffer was let go of since it was taken. The count grows before the
// registry retires the command buffer it lets go of, so a read section that
// reads it unchanged began before that retirement, which then waits for the
// section to end: what the shortcut names is still alive. Every command on
// every thread reads the count: it has a cache line of its own.
struct alignas(64) LetGoCount {
    std::atomic<uint64_t> value{0};
};
LetGoCount commandBuffersLetGo;

// Written and read by its own thread only.
struct LastRecorded {
    uint64_t handle;
    CommandBuffer* commandBuffer;  // null: no shortcut
    uint64_t letGo;                // commandBuffersLetGo when it was taken
};
#if defined(_WIN32)
// Not a thread_local: under MinGW those hold winpthreads records that outlive
// the library. Without storage for a thread, no shortcut.
ThreadValue<LastRecorded> lastRecorded;
LastRecorded* OwnLastRecorded() { return lastRecorded.Get(); }
#else
thread_local LastRecorded lastRecorded{0, nullptr, 0};
LastRecorded* OwnLastRecorded() { return &lastRecorded; }
#endif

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

std::shared_ptr<CommandBuffer> CreateCommandBufferHandle(HandleRegistry& registry, uint64_t handle) {
    return registry.CreateAndRegister<CommandBuffer>(handle);
}

CmdProcessor* FindCommandBufferProcessor(VkCommandBuffer commandBuffer) { return FindCommandBuffer(commandBuffer); }

CommandBuffer* HeldCommandBuffer::Find(VkCommandBuffer commandBuffer) {
    const uint64_t handle = HandleValue(commandBuffer);
    LastRecorded* last = OwnLastRecorded();
    if (!last) return FindCommandBuffer(commandBuffer);
    // Read before the lookup: a command buffer let go of after this read
    // changes the count, and the next step looks it up again.
    const uint64_t letGo = commandBuffersLetGo.value.load(std::memory_order_acquire);
    if (last->commandBuffer && last->handle == handle && last->letGo == letGo) return last->commandBuffer;
    CommandBuffer* found = FindCommandBuffer(commandBuffer);
    // One that was let go of before the read is never remembered.
    if (found && !found->letGo_.load(std::memory_order_relaxed)) *last = {handle, found, letGo};
    return found;
}

void CommandBuffer::CutDownwardLinks(bool clearing) {
    letGo_.store(true, std::memory_order_relaxed);
    commandBuffersLetGo.value.fetch_add(1, std::memory_order_release);
    Handle<BasicCommandBuffer>::CutDownwardLinks(clearing);
}

void CommandBuffer::ForEachReference(ObjectInfoCallback callback, uint64_t userData) const {
    if (!callback) return;
    InfoReport report;
    {
        const HandleRegistry::ReadGuard section;
        AddEach(GetReferences(), report);
        // A copy: the records are taken without the recording lock.
        HandleReferenceSet recorded;
        {
            const auto lock = LockRecording();
            recorded = references;
        }
        for (const std::shared_ptr<TypelessHandle>& object : recorded) {
            object->ReportTo(report, 1);  // the copy's reference
        }
    }
    report.Report(callback, userData);
}

void CommandBuffer::ReportCommands(CmdExportCallback callback, uint64_t userData) const {
    // Called back without the lock, so that the callback may ask about this
    // command buffer, and the application record into it, meanwhile.
    CommandsSnapshot snapshot;
    {
        const auto lock = LockRecording();
        snapshot = ShareCommands();
    }
    for (const Cmd* command : snapshot.commands) ReportCmd(*command, callback, userData);
    const auto lock = LockRecording();
    EndSharing(snapshot);
}

int32_t CommandBuffer::ReadState(VkCommandBufferBeginInfo* pBeginInfo) const {
    const auto lock = LockRecording();
    if (pBeginInfo) *pBeginInfo = beginInfo.Get();
    return state;
}

void CommandBuffer::Reset(VkCommandBufferResetFlags flags) {
    state = kCommandBufferInitial;
    // Asked to give its memory back, it keeps none for the next recording.
    ClearCommands((flags & VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT) != 0);
    references.clear();
    beginInfo.Reset();
    currentRenderPass = nullptr;
    currentRenderPass2 = nullptr;
    imageLayouts.clear();
    modifiedMemory.Clear();
}

void CommandBuffer::OnSubmit() {
    const HandleRegistry::ReadGuard guard;
    const auto lock = LockRecording();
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
    const HandleRegistry::ReadGuard guard;
    const Image* found = FindHandleAs<Image>(image);
    if (!found) return;
    SubresourceLayoutGrid grid = found->GetLayoutGrid();
    grid.SetRange(range, layout);
    imageLayouts.emplace(image, std::move(grid));
}

void ApplyRenderPassFinalLayouts(CommandBuffer& commandBuffer, uint64_t renderPass, uint64_t framebuffer) {
    const HandleRegistry::ReadGuard guard;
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
    if (info2.sType == VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2)
        ApplyFinalLayouts(commandBuffer, info2, framebufferInfo);
}

void ApplyImageBarrierLayouts(CommandBuffer& commandBuffer, const CmdList<DeepCopy<VkImageMemoryBarrier>>& barriers) {
    for (const VkImageMemoryBarrier& barrier : barriers) {
        commandBuffer.SetImageLayout(HandleValue(barrier.image), barrier.subresourceRange, barrier.newLayout);
    }
}

// -- the steps of the recording operations with tracking of their own -----------

void CommandBuffer::OnRenderPassBegun(vulkan::CmdBeginRenderPass* begin) {
    currentRenderPass = begin;
    modifiedMemory.AddFramebuffer(HandleValue(begin->renderPassBegin.framebuffer));
}

void CommandBuffer::OnRenderPassBegun(vulkan::CmdBeginRenderPass2* begin) {
    currentRenderPass2 = begin;
    modifiedMemory.AddFramebuffer(HandleValue(begin->renderPassBegin.framebuffer));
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

void CommandBuffer::OnRenderPassEnded(const vulkan::CmdBeginRenderPass* begin) { EndRenderPass(*this, begin); }

void CommandBuffer::OnRenderPassEnded(const vulkan::CmdBeginRenderPass2* begin) { EndRenderPass(*this, begin); }

void CommandBuffer::OnAttachmentsCleared() {
    if (currentRenderPass) {
        modifiedMemory.AddFramebuffer(HandleValue(currentRenderPass->renderPassBegin.framebuffer));
    } else if (currentRenderPass2) {
        modifiedMemory.AddFramebuffer(HandleValue(currentRenderPass2->renderPassBegin.framebuffer));
    }
}

void CommandBuffer::OnImageBarriers(const CmdList<DeepCopy<VkImageMemoryBarrier>>& barriers) {
    ApplyImageBarrierLayouts(*this, barriers);
    modifiedMemory.AddBarrierImages(barriers);
}

// -- lifecycle --------------------------------------------------------------------

void BeginCommandBufferState(VkCommandBuffer commandBuffer, const VkCommandBufferBeginInfo* pBeginInfo) {
    const HeldCommandBuffer found(commandBuffer);
    if (!found) return;
    found->Reset();
    found->state = kCommandBufferRecording;
    if (!pBeginInfo) return;
    // A primary command buffer ignores the inheritance info, which may dangle.
    CopyContext context;
    context.primaryCommandBuffer = found->GetCreateInfo().level == VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    found->beginInfo.Assign(*pBeginInfo, context);
    DeepCopy<VkCommandBufferBeginInfo>::VisitHandles(*pBeginInfo, HandleVisitor(BeginInfoHandleVisitor(&*found)),
                                                     context);
}

void EndCommandBufferState(VkCommandBuffer commandBuffer) {
    if (const HeldCommandBuffer found{commandBuffer}) found->state = kCommandBufferExecutable;
}

void ResetCommandBufferState(VkCommandBuffer commandBuffer, VkCommandBufferResetFlags flags) {
    if (const HeldCommandBuffer found{commandBuffer}) found->Reset(flags);
}

void AllocateCommandBuffersState(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo,
                                 const VkCommandBuffer* pCommandBuffers) {
    if (!pAllocateInfo || !pCommandBuffers) return;
    const HandleRegistry::ReadGuard guard;
    CommandPool* pool = FindHandleAs<CommandPool>(HandleValue(pAllocateInfo->commandPool));
    if (!pool) return;
    std::vector<CommandBuffer*>& list = pool->GetCommandBuffers();
    for (uint32_t i = 0; i < pAllocateInfo->commandBufferCount; ++i) {
        const uint64_t handle = HandleValue(pCommandBuffers[i]);
        std::shared_ptr<CommandBuffer> commandBuffer = CreateCommandBufferHandle(GetHandleRegistry(), handle);
        if (!commandBuffer) continue;
        try {
            {
                // A client may already read the registered command buffer.
                const auto initialising = commandBuffer->LockInitialisation();
                const auto lock = commandBuffer->LockRecording();
                commandBuffer->Init(device, pAllocateInfo);
            }
            {
                // Room first, so that the pool lists what it links.
                const auto lock = pool->LockCommandBuffers();
                list.reserve(list.size() + 1);
            }
            if (!pool->AddChild(commandBuffer.get())) return;  // the pool was destroyed meanwhile
        } catch (const std::exception&) {
            // Out of the model, with those after it.
            UnregisterUnfinished(commandBuffer);
            throw;
        }
        // Another state tracker may have listed it already.
        const auto lock = pool->LockCommandBuffers();
        auto position = std::lower_bound(list.begin(), list.end(), handle, LessByHandle);
        if (position == list.end() || (*position)->GetHandle() != handle) list.insert(position, commandBuffer.get());
    }
}

void DeviceChildState<BasicCommandPool>::FreeCommandBuffers(uint32_t count, const VkCommandBuffer* handles) {
    CommandPool& pool = static_cast<CommandPool&>(*this);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t handle = HandleValue(handles[i]);
        if (handle == 0) continue;
        std::shared_ptr<TypelessHandle> listed;
        {
            const auto lock = LockCommandBuffers();
            auto position = std::lower_bound(commandBuffers_.begin(), commandBuffers_.end(), handle, LessByHandle);
            if (position == commandBuffers_.end() || (*position)->GetHandle() != handle) continue;
            listed = (*position)->shared_from_this();
            commandBuffers_.erase(position);
        }
        pool.RemoveChild(listed);
        // Only this object: the value may name a newer one by now.
        GetHandleRegistry().UnregisterObject(*listed);
    }
}

std::vector<uint64_t> DeviceChildState<BasicCommandPool>::CopyCommandBufferHandles() const {
    const auto lock = LockCommandBuffers();
    std::vector<uint64_t> handles;
    handles.reserve(commandBuffers_.size());
    for (const CommandBuffer* commandBuffer : commandBuffers_) handles.push_back(commandBuffer->GetHandle());
    return handles;
}

void DeviceChildState<BasicCommandPool>::ForgetCommandBuffers() {
    const auto lock = LockCommandBuffers();
    commandBuffers_.clear();
}

void FreeCommandBuffersState(VkDevice, VkCommandPool commandPool, uint32_t commandBufferCount,
                             const VkCommandBuffer* pCommandBuffers) {
    if (commandBufferCount == 0 || !pCommandBuffers) return;
    const HandleRegistry::ReadGuard guard;
    if (CommandPool* pool = FindHandleAs<CommandPool>(HandleValue(commandPool))) {
        pool->FreeCommandBuffers(commandBufferCount, pCommandBuffers);
    }
}

void ResetCommandPoolState(VkDevice, VkCommandPool commandPool, VkCommandPoolResetFlags flags) {
    const HandleRegistry::ReadGuard guard;
    CommandPool* pool = FindHandleAs<CommandPool>(HandleValue(commandPool));
    if (!pool) return;
    std::vector<CommandBuffer*> listed;
    {
        const auto lock = pool->LockCommandBuffers();
        listed = pool->GetCommandBuffers();
    }
    const VkCommandBufferResetFlags release =
        (flags & VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT) ? VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT : 0;
    // Kept alive by the read section; one lock at a time.
    for (CommandBuffer* commandBuffer : listed) {
        const auto lock = commandBuffer->LockRecording();
        commandBuffer->Reset(release);
    }
}

void DestroyCommandPoolState(VkDevice, VkCommandPool commandPool) {
    const HandleRegistry::ReadGuard guard;
    CommandPool* pool = FindHandleAs<CommandPool>(HandleValue(commandPool));
    if (!pool) return;
    // The children keep every listed command buffer alive until the end, also
    // one that was unregistered through another pool.
    const HandleReferenceSet children = pool->TakeChildren();
    std::vector<CommandBuffer*> listed;
    {
        const auto lock = pool->LockCommandBuffers();
        listed.swap(pool->GetCommandBuffers());
    }
    // A value that now names another object is left to that object.
    for (CommandBuffer* commandBuffer : listed) GetHandleRegistry().UnregisterObject(*commandBuffer);
}

}  // namespace zuv::vulkan
