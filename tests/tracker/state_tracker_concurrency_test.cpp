// Two devices may hand out one non-dispatchable handle value, and destroying
// one instance empties the registry while other threads go on: the
// overrides' own steps must not overlap there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/command_buffer.h"
#include "objects/classes.h"
#include "tracker/object_query_entries.h"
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
                if (round % 3 == 0) newer.PreCallDestroyBuffer(deviceHandle, buffer, nullptr);
            }
        });
    }
    threads.emplace_back([&] {
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        VkInstance instance = HandleFromValue<VkInstance>(0x11);
        for (int round = 0; round < kRounds; ++round) {
            older.PostCallCreateInstance(&info, nullptr, &instance, VK_SUCCESS);
            older.PreCallDestroyInstance(instance, nullptr);
        }
    });
    for (std::thread& thread : threads) thread.join();

    // Whatever survived is whole: a buffer is a buffer under its parent.
    if (const Buffer* buffer = FindHandleAs<Buffer>(0xB0)) EXPECT_EQ(buffer->GetName(), "VkBuffer");
    GetHandleRegistry().Clear();
}

template <typename T>
T As(uint64_t value) {
    return HandleFromValue<T>(value);
}

// Two devices' drivers hand out one descriptor set value at once: each
// allocation initialises the set that the first one registered, from its own
// pool and layout, while the other does the same.
TEST(StateTrackerThreads, AllocationsOfOneSetValueOnTwoDevicesDoNotOverlap) {
    GetHandleRegistry().Clear();
    StateTracker tracker;
    constexpr int kRounds = 3000;
    constexpr uint64_t kSet = 0x5E7;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (uint64_t device : {uint64_t{0xD0}, uint64_t{0xD1}}) {
        threads.emplace_back([&, device] {
            const VkDevice deviceHandle = As<VkDevice>(device);
            VkDevice created = deviceHandle;
            const VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
            tracker.PostCallCreateDevice(VK_NULL_HANDLE, &deviceInfo, nullptr, &created, VK_SUCCESS);
            VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2, VK_SHADER_STAGE_ALL, nullptr};
            VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
            layoutInfo.bindingCount = 1;
            layoutInfo.pBindings = &binding;
            VkDescriptorSetLayout layout = As<VkDescriptorSetLayout>(device + 0x100);
            tracker.PostCallCreateDescriptorSetLayout(deviceHandle, &layoutInfo, nullptr, &layout, VK_SUCCESS);
            const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            VkDescriptorPool pool = As<VkDescriptorPool>(device + 0x200);
            tracker.PostCallCreateDescriptorPool(deviceHandle, &poolInfo, nullptr, &pool, VK_SUCCESS);
            VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            allocateInfo.descriptorPool = pool;
            allocateInfo.descriptorSetCount = 1;
            allocateInfo.pSetLayouts = &layout;
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                VkDescriptorSet set = As<VkDescriptorSet>(kSet);
                tracker.PostCallAllocateDescriptorSets(deviceHandle, &allocateInfo, &set, VK_SUCCESS);
                if (round % 4 == 3) tracker.PreCallFreeDescriptorSets(deviceHandle, pool, 1, &set);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Whatever survived is whole: a set of one of the pools, with that pool's layout.
    if (const DescriptorSet* set = FindHandleAs<DescriptorSet>(kSet)) {
        EXPECT_EQ(set->GetName(), "VkDescriptorSet");
        const uint64_t pool = HandleValue(set->GetCreateInfo().descriptorPool);
        EXPECT_TRUE(pool == 0x2D0 || pool == 0x2D1) << pool;
    }
    GetHandleRegistry().Clear();
}

// One device's worth of objects that a frame records against, made through
// the tracker's overrides: a command buffer, a buffer and an image bound to
// memory, a view and a framebuffer of the image, a storage-buffer set.
struct Frame {
    // The values must differ even across types, because the registry is keyed by value alone and a
    // create on a value held by another type registers nothing.
    static constexpr uint64_t kDevice = 0xD0, kPool = 0xD1, kCommandBuffer = 0xD2, kBuffer = 0xD3, kMemory = 0xD4,
                              kImage = 0xD5, kView = 0xD6, kRenderPass = 0xD7, kFramebuffer = 0xD8, kLayout = 0xD9,
                              kSetPool = 0xDA, kSet = 0xDB;

    // The tracker is held by reference and must outlive the frame.
    explicit Frame(StateTracker& tracker) : tracker(tracker) {}

    void Create() {
        const VkDevice device = As<VkDevice>(kDevice);
        // The create call takes a pointer to a non-const handle, hence the copy of device.
        VkDevice deviceHandle = device;
        const VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        tracker.PostCallCreateDevice(VK_NULL_HANDLE, &deviceInfo, nullptr, &deviceHandle, VK_SUCCESS);
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        VkCommandPool pool = As<VkCommandPool>(kPool);
        tracker.PostCallCreateCommandPool(device, &poolInfo, nullptr, &pool, VK_SUCCESS);
        VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocateInfo.commandPool = pool;
        allocateInfo.commandBufferCount = 1;
        VkCommandBuffer commandBuffer = As<VkCommandBuffer>(kCommandBuffer);
        tracker.PostCallAllocateCommandBuffers(device, &allocateInfo, &commandBuffer, VK_SUCCESS);

        VkMemoryAllocateInfo memoryInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // 65536 bytes hold both bindings below: the buffer takes bytes 0 to 255 and the image
        // starts at 4096.
        memoryInfo.allocationSize = 1 << 16;
        VkDeviceMemory memory = As<VkDeviceMemory>(kMemory);
        tracker.PostCallAllocateMemory(device, &memoryInfo, nullptr, &memory, VK_SUCCESS);
        VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bufferInfo.size = 256;
        VkBuffer buffer = As<VkBuffer>(kBuffer);
        tracker.PostCallCreateBuffer(device, &bufferInfo, nullptr, &buffer, VK_SUCCESS);
        tracker.PostCallBindBufferMemory(device, buffer, memory, 0, VK_SUCCESS);
        VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.extent = {4, 4, 1};
        // Three levels and two layers leave room for ranges that cover part of the image: the view
        // takes one level of one layer, the barrier in Record two levels of both layers.
        imageInfo.mipLevels = 3;
        imageInfo.arrayLayers = 2;
        VkImage image = As<VkImage>(kImage);
        tracker.PostCallCreateImage(device, &imageInfo, nullptr, &image, VK_SUCCESS);
        tracker.PostCallBindImageMemory(device, image, memory, 4096, VK_SUCCESS);
        VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        viewInfo.image = image;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = As<VkImageView>(kView);
        tracker.PostCallCreateImageView(device, &viewInfo, nullptr, &view, VK_SUCCESS);

        VkAttachmentDescription attachment{};
        // The final layout differs from the color attachment layout of the subpass, so the pass
        // describes a layout change at its end.
        attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        const VkAttachmentReference color{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &color;
        VkRenderPassCreateInfo renderPassInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        renderPassInfo.attachmentCount = 1;
        renderPassInfo.pAttachments = &attachment;
        renderPassInfo.subpassCount = 1;
        renderPassInfo.pSubpasses = &subpass;
        VkRenderPass renderPass = As<VkRenderPass>(kRenderPass);
        tracker.PostCallCreateRenderPass(device, &renderPassInfo, nullptr, &renderPass, VK_SUCCESS);
        VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        framebufferInfo.renderPass = renderPass;
        framebufferInfo.attachmentCount = 1;
        // The view has to exist by now, since the framebuffer names it by handle; the same goes
        // for the render pass, and further down for the set's layout and pool.
        framebufferInfo.pAttachments = &view;
        VkFramebuffer framebuffer = As<VkFramebuffer>(kFramebuffer);
        tracker.PostCallCreateFramebuffer(device, &framebufferInfo, nullptr, &framebuffer, VK_SUCCESS);

        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_ALL,
                                                   nullptr};
        VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        layoutInfo.bindingCount = 1;
        layoutInfo.pBindings = &binding;
        VkDescriptorSetLayout layout = As<VkDescriptorSetLayout>(kLayout);
        tracker.PostCallCreateDescriptorSetLayout(device, &layoutInfo, nullptr, &layout, VK_SUCCESS);
        VkDescriptorPoolCreateInfo setPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        // No pool sizes are given: the overrides are called directly, so no driver sees this
        // create info.
        setPoolInfo.maxSets = 1;
        VkDescriptorPool setPool = As<VkDescriptorPool>(kSetPool);
        tracker.PostCallCreateDescriptorPool(device, &setPoolInfo, nullptr, &setPool, VK_SUCCESS);
        VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        setInfo.descriptorPool = setPool;
        setInfo.descriptorSetCount = 1;
        setInfo.pSetLayouts = &layout;
        VkDescriptorSet set = As<VkDescriptorSet>(kSet);
        tracker.PostCallAllocateDescriptorSets(device, &setInfo, &set, VK_SUCCESS);
    }

    // Begin, update the set, record, end and submit.
    void Record() {
        const VkCommandBuffer commandBuffer = As<VkCommandBuffer>(kCommandBuffer);
        const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        tracker.PostCallBeginCommandBuffer(commandBuffer, &beginInfo, VK_SUCCESS);
        const VkDescriptorBufferInfo bufferInfo{As<VkBuffer>(kBuffer), 0, 64};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = As<VkDescriptorSet>(kSet);
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &bufferInfo;
        tracker.PostCallUpdateDescriptorSets(As<VkDevice>(kDevice), 1, &write, 0, nullptr);
        const VkDescriptorSet set = As<VkDescriptorSet>(kSet);
        tracker.PostCallCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 0, 1, &set,
                                              0, nullptr);
        tracker.PostCallCmdFillBuffer(commandBuffer, As<VkBuffer>(kBuffer), 0, 64, 0);
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.image = As<VkImage>(kImage);
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 2, 0, 2};
        tracker.PostCallCmdPipelineBarrier(commandBuffer, 0, 0, 0, 0, nullptr, 0, nullptr, 1, &barrier);
        VkRenderPassBeginInfo renderPassBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        renderPassBegin.renderPass = As<VkRenderPass>(kRenderPass);
        renderPassBegin.framebuffer = As<VkFramebuffer>(kFramebuffer);
        tracker.PostCallCmdBeginRenderPass(commandBuffer, &renderPassBegin, VK_SUBPASS_CONTENTS_INLINE);
        tracker.PostCallCmdEndRenderPass(commandBuffer);
        tracker.PostCallEndCommandBuffer(commandBuffer, VK_SUCCESS);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commandBuffer;
        tracker.PreCallQueueSubmit(VK_NULL_HANDLE, 1, &submit, VK_NULL_HANDLE);
    }

    StateTracker& tracker;
};

// Recording on one thread while another creates and destroys an instance of
// its own, whose teardown discards what the registry holds: the recording
// thread's lookups must keep what they found alive while they use it. Each
// round makes the objects afresh, then records while one teardown runs.
TEST(StateTrackerThreads, RecordingAndDescriptorUpdatesBesideInstanceTeardown) {
    GetHandleRegistry().Clear();
    StateTracker tracker;
    std::mutex mutex;
    std::condition_variable changed;
    int requested = 0;
    int finished = 0;
    bool stop = false;
    std::thread teardown([&] {
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        VkInstance instance = As<VkInstance>(0x11);
        for (int round = 1;; ++round) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stop || requested == round; });
                if (stop) return;
            }
            tracker.PostCallCreateInstance(&info, nullptr, &instance, VK_SUCCESS);
            tracker.PreCallDestroyInstance(instance, nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished = round;
            }
        }
    });
    Frame frame(tracker);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 1; std::chrono::steady_clock::now() < end; ++round) {
        frame.Create();
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested = round;
        }
        changed.notify_one();
        for (bool torn = false; !torn;) {
            frame.Record();
            std::lock_guard<std::mutex> lock(mutex);
            torn = finished == round;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_one();
    teardown.join();
    GetHandleRegistry().Clear();
}

// A client reads a command buffer's commands, state and references on its
// own thread while the application records into it.
TEST(StateTrackerThreads, QueriesOfACommandBufferBesideItsRecording) {
    GetHandleRegistry().Clear();
    StateTracker tracker;
    Frame frame(tracker);
    frame.Create();
    std::atomic<bool> recording{true};
    std::atomic<uint64_t> seen{0};
    std::thread client([&] {
        const VkCommandBuffer commandBuffer = As<VkCommandBuffer>(Frame::kCommandBuffer);
        // The callbacks capture nothing, so that they convert to plain function pointers; the
        // counter travels as an integer and is cast back. Reading the record's field also makes
        // the callback touch memory that recording might be changing.
        const auto count = [](const ::CmdExportRecord* record, uint64_t user) {
            if (record->kind != 0) ++*reinterpret_cast<std::atomic<uint64_t>*>(user);
        };
        const auto reference = [](const ::ObjectInfo* info, uint64_t user) {
            if (info->handle != 0) ++*reinterpret_cast<std::atomic<uint64_t>*>(user);
        };
        // The three queries read the commands, the state and the references in turn, so each meets
        // the recording at varying points.
        while (recording.load()) {
            query::QueryCommandBufferCommands(commandBuffer, count, reinterpret_cast<uint64_t>(&seen));
            uint32_t state = 0;
            VkCommandBufferBeginInfo beginInfo{};
            query::QueryCommandBufferState(commandBuffer, &state, &beginInfo);
            query::QueryForEachReference(VK_OBJECT_TYPE_COMMAND_BUFFER, Frame::kCommandBuffer, reference,
                                         reinterpret_cast<uint64_t>(&seen));
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) frame.Record();
    // The client must have left its loop and been joined before the registry is cleared and seen
    // goes out of scope.
    recording = false;
    client.join();
    // Guards against an empty run: if the queries delivered nothing for the whole second, the test
    // would have shown nothing.
    EXPECT_GT(seen.load(), 0u);
    GetHandleRegistry().Clear();
}

}  // namespace
}  // namespace zuv::vulkan::test
