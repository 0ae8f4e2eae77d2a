// The recording state a command buffer keeps beside its commands: its state
// number, the image layouts its commands leave and the memory they write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "commands/command_memory.h"
#include "objects/handle_base.h"
#include "objects/layout_grid.h"
#include "platform/vulkan.h"

namespace zuv::vulkan {

class DeviceMemory;

// The values a client reads; 4 is never produced.
enum CommandBufferState : int32_t {
    kCommandBufferInitial = 1,
    kCommandBufferRecording = 2,
    kCommandBufferExecutable = 3,
    kCommandBufferInvalid = 5,
};

// Per image handle, the layouts after the recorded commands; an entry starts
// as a copy of the image's grid when a command first changes that image.
using ImageLayoutMap = std::unordered_map<uint64_t, SubresourceLayoutGrid>;

// The device memory the recorded commands may write, marked at submission.
// The Add operations run inside a recording step, whose read guard keeps
// what they look up.
class ModifiedMemoryTracker {
public:
    void AddBuffer(uint64_t buffer);
    void AddImage(uint64_t image);
    void AddImageView(uint64_t imageView);
    void AddFramebuffer(uint64_t framebuffer);
    // Only the compute bind point counts; every resource its sets reach is added.
    void AddDescriptorSets(VkPipelineBindPoint bindPoint, const CmdList<uint64_t>& sets);
    template <typename Barriers>
    void AddBarrierImages(const Barriers& barriers) {
        for (const VkImageMemoryBarrier& barrier : barriers) AddImage(HandleValue(barrier.image));
    }
    void Clear() {
        memories.clear();
        lastBuffer_ = lastImage_ = 0;
    }
    void MarkModified() const;

    // Ordered by handle value; the shared references keep freed memory findable.
    std::map<uint64_t, std::shared_ptr<DeviceMemory>> memories;

private:
    // The resources added last whose memory is listed.
    uint64_t lastBuffer_ = 0;
    uint64_t lastImage_ = 0;
};

}  // namespace zuv::vulkan
