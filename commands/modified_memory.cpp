/*
 * Follows handles down to the device memory behind them. Framebuffers and descriptor sets lead to
 * image views, views to images, and images and buffers through AddBoundMemory to the memory they
 * are bound to, which is listed once however many resources share it. A handle that resolves to
 * nothing is skipped without an error. MarkModified later works from the finished list alone, with
 * no lookup.
 */
#include "commands/recording_state.h"

#include "objects/classes.h"

namespace zuv::vulkan {

namespace {

// A resource named again right after adds nothing: the memory a resource is
// bound to never changes, and last is set only once that memory is listed.
template <typename Resource>
void AddBoundMemory(std::map<uint64_t, std::shared_ptr<DeviceMemory>>& memories, uint64_t handle, uint64_t& last) {
    if (handle == 0 || handle == last) return;
    // This return and the one for a missing memory leave last untouched, so a resource without
    // memory yet is looked up again the next time it is named.
    const Resource* resource = FindHandleAs<Resource>(handle);
    if (!resource) return;
    DeviceMemory* memory = resource->GetMemory();
    if (!memory) return;
    // Keyed by the memory's own handle: two buffers bound to one memory give one entry, and the
    // second only updates last.
    if (!memories.count(memory->GetHandle())) {
        memories.emplace(memory->GetHandle(), std::static_pointer_cast<DeviceMemory>(memory->shared_from_this()));
    }
    last = handle;
}

}  // namespace

void ModifiedMemoryTracker::AddBuffer(uint64_t buffer) { AddBoundMemory<Buffer>(memories, buffer, lastBuffer_); }

void ModifiedMemoryTracker::AddImage(uint64_t image) { AddBoundMemory<Image>(memories, image, lastImage_); }

void ModifiedMemoryTracker::AddImageView(uint64_t imageView) {
    if (imageView == 0) return;
    // The view itself is not remembered; a repeated view is still looked up, and the shortcut
    // takes effect at its image.
    if (const ImageView* view = FindHandleAs<ImageView>(imageView)) AddImage(HandleValue(view->GetCreateInfo().image));
}

void ModifiedMemoryTracker::AddFramebuffer(uint64_t framebuffer) {
    if (framebuffer == 0) return;
    const Framebuffer* found = FindHandleAs<Framebuffer>(framebuffer);
    if (!found) return;
    const VkFramebufferCreateInfo info = found->GetCreateInfo();
    // An imageless framebuffer names its views only at begin time.
    if (info.flags & VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT) return;
    if (info.attachmentCount == 0 || !info.pAttachments) return;
    for (uint32_t i = 0; i < info.attachmentCount; ++i) AddImageView(HandleValue(info.pAttachments[i]));
}

void ModifiedMemoryTracker::AddDescriptorSets(VkPipelineBindPoint bindPoint, const CmdList<uint64_t>& sets) {
    if (bindPoint != VK_PIPELINE_BIND_POINT_COMPUTE) return;
    for (uint64_t handle : sets) {
        const DescriptorSet* set = FindHandleAs<DescriptorSet>(handle);
        if (!set) continue;
        // A copy: another thread may update the set meanwhile.
        for (const auto& [number, binding] : set->CopyBindings()) {
            // A binding without a layout binding is treated as a sampler, so its type is not asked
            // for and it falls through to the default case.
            switch (binding.GetLayoutBindingPointer() ? binding.GetType() : VK_DESCRIPTOR_TYPE_SAMPLER) {
                // Descriptors that shaders only read, such as sampled images and uniform buffers,
                // are listed too, so a listed memory need not have been written.
                case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
                case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
                case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
                case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
                    for (const VkDescriptorImageInfo& info : binding.GetImageInfos()) {
                        if (info.imageView != VK_NULL_HANDLE) AddImageView(HandleValue(info.imageView));
                    }
                    break;
                case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
                case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
                    for (VkBufferView view : binding.GetTexelBufferViews()) {
                        if (view == VK_NULL_HANDLE) continue;
                        // A texel buffer view has no memory of its own; the buffer it was created
                        // on leads there.
                        if (const BufferView* found = FindHandleAs<BufferView>(HandleValue(view))) {
                            AddBuffer(HandleValue(found->GetCreateInfo().buffer));
                        }
                    }
                    break;
                case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
                case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
                case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
                case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
                    // The whole buffer's memory is listed, whatever offset and range the
                    // descriptor gives. Null buffers need no test here, since AddBoundMemory drops
                    // handle 0.
                    for (const VkDescriptorBufferInfo& info : binding.GetBufferInfos())
                        AddBuffer(HandleValue(info.buffer));
                    break;
                default:
                    break;  // samplers, inline blocks, acceleration structures
            }
        }
    }
}

void ModifiedMemoryTracker::MarkModified() const {
    // The list is left as it is, so a command buffer submitted again marks the same memories again
    // until Clear.
    for (const auto& entry : memories) entry.second->MarkModified();
}

}  // namespace zuv::vulkan
