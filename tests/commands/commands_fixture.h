// Shared helpers of the command-recording tests: an empty registry around
// every test, and the objects a command buffer records against, made the
// way the state tracker makes them.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "commands/command_buffer.h"
#include "objects/memory.h"

namespace zuv::vulkan::test {

// Makes a typed Vulkan handle from a plain number, so tests can pick readable values and compare
// them later. Callers must name the handle type, as it can't be deduced from the argument.
template <typename VulkanHandle>
VulkanHandle As(uint64_t value) {
    return HandleFromValue<VulkanHandle>(value);
}

// Lists the raw values in the set's own iteration order. Every element is dereferenced, so none
// may be null.
inline std::vector<uint64_t> Handles(const HandleReferenceSet& set) {
    std::vector<uint64_t> handles;
    for (const auto& element : set) handles.push_back(element->GetHandle());
    return handles;
}

// The state lives in the global registry and not in the fixture object, which is why the helpers
// can be static and be called from lambdas and other threads. The raw pointers they return are to
// objects the registry holds, so don't use them after it is cleared.
class CommandsTest : public ::testing::Test {
protected:
    static constexpr uint64_t kDevice = 0x10, kPool = 0x20;

    void SetUp() override {
        // Clears whatever an earlier test in the same process left behind, before the device and
        // the pool are added. The device goes first because the pool is initialized with its
        // handle.
        GetHandleRegistry().Clear();
        CreateHandle<Device>(kDevice);
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        CreateHandle<CommandPool>(kPool)->Init(device(), &poolInfo, nullptr);
    }
    void TearDown() override { GetHandleRegistry().Clear(); }

    static VkDevice device() { return As<VkDevice>(kDevice); }

    // Allocated from the given pool as vkAllocateCommandBuffers would.
    static CommandBuffer* Allocate(uint64_t handle, uint64_t pool = kPool) {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = As<VkCommandPool>(pool);
        info.commandBufferCount = 1;
        const VkCommandBuffer commandBuffer = As<VkCommandBuffer>(handle);
        // The handle is chosen by the test and passed in as if the driver had just returned it.
        // With a count of 1, the address of the local serves as the array.
        AllocateCommandBuffersState(device(), &info, &commandBuffer);
        return FindHandleAs<CommandBuffer>(handle);
    }

    static DeviceMemory* MakeMemory(uint64_t handle) {
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // Large enough for the 64-byte buffers below, which are bound at offset 0.
        info.allocationSize = 256;
        DeviceMemory* memory = CreateHandle<DeviceMemory>(handle).get();
        memory->Init(device(), &info, nullptr);
        return memory;
    }

    // A buffer, bound to memory when memory is not 0.
    static Buffer* MakeBuffer(uint64_t handle, uint64_t memory = 0) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = 64;
        Buffer* buffer = CreateHandle<Buffer>(handle).get();
        buffer->Init(device(), &info, nullptr);
        // Binding comes after Init, and the memory is named by handle only, so create it with
        // MakeMemory first.
        if (memory) BindBufferMemoryState(device(), As<VkBuffer>(handle), As<VkDeviceMemory>(memory), 0);
        return buffer;
    }

    static Image* MakeImage(uint64_t handle, uint32_t levels, uint32_t layers, uint64_t memory = 0,
                            VkImageLayout initial = VK_IMAGE_LAYOUT_UNDEFINED) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.extent = {4, 4, 1};
        info.mipLevels = levels;
        info.arrayLayers = layers;
        info.initialLayout = initial;
        Image* image = CreateHandle<Image>(handle).get();
        image->Init(device(), &info, nullptr);
        if (memory) BindImageMemoryState(device(), As<VkImage>(handle), As<VkDeviceMemory>(memory), 0);
        return image;
    }

    static ImageView* MakeView(uint64_t handle, uint64_t image, VkImageSubresourceRange range) {
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.image = As<VkImage>(image);
        info.subresourceRange = range;
        ImageView* view = CreateHandle<ImageView>(handle).get();
        view->Init(device(), &info, nullptr);
        return view;
    }

    static Framebuffer* MakeFramebuffer(uint64_t handle, uint64_t renderPass, const std::vector<VkImageView>& views,
                                        VkFramebufferCreateFlags flags = 0) {
        VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        info.flags = flags;
        info.renderPass = As<VkRenderPass>(renderPass);
        // The count follows from the vector, so an empty one gives a framebuffer without
        // attachments.
        info.attachmentCount = static_cast<uint32_t>(views.size());
        info.pAttachments = views.data();
        Framebuffer* framebuffer = CreateHandle<Framebuffer>(handle).get();
        framebuffer->Init(device(), &info, nullptr);
        return framebuffer;
    }

    // Reads the layout kept by the image itself, which changes on submission. A barrier that is
    // only recorded shows in the command buffer's imageLayouts instead. The image must exist, as
    // the lookup result is used unchecked.
    static VkImageLayout LayoutOf(uint64_t image, uint32_t level, uint32_t layer = 0) {
        return FindHandleAs<Image>(image)->GetLayout({VK_IMAGE_ASPECT_COLOR_BIT, level, layer});
    }
};

}  // namespace zuv::vulkan::test
