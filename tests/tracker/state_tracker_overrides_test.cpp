// The state tracker's overrides driven directly: the gate and its
// exceptions, several trackers over one registry, the alias forwarders, and
// the lifetime, queue, swapchain and naming cases the model depends on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/command_buffer.h"
#include "objects/classes.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan::test {
namespace {

template <typename VulkanHandle>
VulkanHandle As(uint64_t value) {
    return HandleFromValue<VulkanHandle>(value);
}

class StateTrackerTest : public ::testing::Test {
protected:
    // The registry is keyed by value alone, so these stay clear of the literal values the tests
    // use for their own objects.
    static constexpr uint64_t kDevice = 0xD0, kPool = 0xC0, kCommandBuffer = 0xCB;

    void SetUp() override {
        // The registry is shared by the whole process, so leftovers of an earlier test would
        // otherwise be found here.
        GetHandleRegistry().Clear();
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        VkDevice device = As<VkDevice>(kDevice);
        // The device comes first because objects made later look up their parent by its handle.
        tracker.PostCallCreateDevice(VK_NULL_HANDLE, &deviceInfo, nullptr, &device, VK_SUCCESS);
    }
    void TearDown() override { GetHandleRegistry().Clear(); }

    static VkDevice device() { return As<VkDevice>(kDevice); }

    // A buffer made through vkCreateBuffer's override.
    Buffer* MakeBuffer(uint64_t handle, VkDeviceSize size = 64) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        VkBuffer buffer = As<VkBuffer>(handle);
        tracker.PostCallCreateBuffer(device(), &info, nullptr, &buffer, VK_SUCCESS);
        // Null when nothing was registered, or when the value belongs to an object of another
        // type; tests use both answers. The pointer is not an owner and dangles once the object is
        // unregistered.
        return FindHandleAs<Buffer>(handle);
    }

    Semaphore* MakeSemaphore(uint64_t handle) {
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkSemaphore semaphore = As<VkSemaphore>(handle);
        tracker.PostCallCreateSemaphore(device(), &info, nullptr, &semaphore, VK_SUCCESS);
        return FindHandleAs<Semaphore>(handle);
    }

    // A command pool with one command buffer, begun with the given flags.
    CommandBuffer* MakeRecordingCommandBuffer(VkCommandBufferUsageFlags flags = 0) {
        // The pool is created first, since the allocation names it. Calling this helper once per
        // test is enough to get kCommandBuffer; further buffers are allocated from kPool directly.
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        VkCommandPool pool = As<VkCommandPool>(kPool);
        tracker.PostCallCreateCommandPool(device(), &poolInfo, nullptr, &pool, VK_SUCCESS);
        VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocateInfo.commandPool = pool;
        allocateInfo.commandBufferCount = 1;
        VkCommandBuffer commandBuffer = As<VkCommandBuffer>(kCommandBuffer);
        tracker.PostCallAllocateCommandBuffers(device(), &allocateInfo, &commandBuffer, VK_SUCCESS);
        VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        // The usage flags matter to submission: a one-time buffer is reset there.
        beginInfo.flags = flags;
        tracker.PostCallBeginCommandBuffer(commandBuffer, &beginInfo, VK_SUCCESS);
        return FindHandleAs<CommandBuffer>(kCommandBuffer);
    }

    // A set layout 0x1A of one binding of the type, and a pool 0x1B.
    VkDescriptorSetLayout MakeLayoutAndPool(VkDescriptorType type) {
        const VkDescriptorSetLayoutBinding binding{0, type, 1, VK_SHADER_STAGE_ALL, nullptr};
        VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        layoutInfo.bindingCount = 1;
        layoutInfo.pBindings = &binding;
        VkDescriptorSetLayout layout = As<VkDescriptorSetLayout>(0x1A);
        tracker.PostCallCreateDescriptorSetLayout(device(), &layoutInfo, nullptr, &layout, VK_SUCCESS);
        VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        // Room for four sets; no test here holds more than two from this pool at once.
        poolInfo.maxSets = 4;
        VkDescriptorPool pool = As<VkDescriptorPool>(0x1B);
        tracker.PostCallCreateDescriptorPool(device(), &poolInfo, nullptr, &pool, VK_SUCCESS);
        return layout;
    }

    // Lets a test compare the recorded commands, in order, with one list of type ids.
    static std::vector<uint32_t> TypeIds(const CommandBuffer& commandBuffer) {
        std::vector<uint32_t> ids;
        for (const auto& command : commandBuffer.commands) ids.push_back(command->GetTypeId());
        return ids;
    }

    // Built with the fixture, before the test body, so a tracker a test declares itself is newer
    // than this one.
    StateTracker tracker;
};

// The gate of a create command: exactly VK_SUCCESS, tracking on, an out
// pointer holding a handle; the override hands the result back unchanged.
TEST_F(StateTrackerTest, CreateActsOnlyOnSuccessWithTrackingAndAHandle) {
    // registers is the expected outcome. Besides the row that succeeds, each row breaks a single
    // condition, so a failure points at the condition that was missed.
    struct Case {
        const char* name;
        VkResult result;
        bool tracking;
        bool outPointer;
        uint64_t handle;
        bool registers;
    };
    const Case cases[] = {
        {"success", VK_SUCCESS, true, true, 0xB0, true},
        {"error", VK_ERROR_OUT_OF_DEVICE_MEMORY, true, true, 0xB0, false},
        {"incomplete is no success", VK_INCOMPLETE, true, true, 0xB0, false},
        {"tracking off", VK_SUCCESS, false, true, 0xB0, false},
        {"null out pointer", VK_SUCCESS, true, false, 0xB0, false},
        {"null handle", VK_SUCCESS, true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row leaves a buffer behind; without this, the rows that must not register
        // would find it.
        GetHandleRegistry().Unregister(0xB0);
        tracker.trackingEnabled = c.tracking;
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = 96;
        VkBuffer buffer = As<VkBuffer>(c.handle);
        // The result comes back unchanged in the refused cases too.
        EXPECT_EQ(tracker.PostCallCreateBuffer(device(), &info, nullptr, c.outPointer ? &buffer : nullptr, c.result),
                  c.result);
        const Buffer* created = FindHandleAs<Buffer>(0xB0);
        ASSERT_EQ(created != nullptr, c.registers);
        if (created != nullptr) {
            EXPECT_EQ(created->GetName(), "VkBuffer");
            EXPECT_EQ(created->GetParent(), FindHandle(kDevice));
            EXPECT_EQ(created->GetCreateInfo().size, 96u);
        }
    }
    // The null handle row must not have registered a buffer under value 0.
    EXPECT_EQ(FindHandle(0), nullptr);

    // A value held by an object of another type is left as it is.
    tracker.trackingEnabled = true;
    // The create is refused because 0xB1 already belongs to a semaphore: MakeBuffer's typed lookup
    // gives null, and the semaphore keeps its name.
    Semaphore* semaphore = MakeSemaphore(0xB1);
    ASSERT_EQ(MakeBuffer(0xB1), nullptr);
    EXPECT_EQ(FindHandle(0xB1), semaphore);
    EXPECT_EQ(semaphore->GetName(), "VkSemaphore");
}

TEST_F(StateTrackerTest, DestroyActsOnlyWhileTracking) {
    MakeBuffer(0xB0);
    tracker.trackingEnabled = false;
    tracker.PreCallDestroyBuffer(device(), As<VkBuffer>(0xB0), nullptr);
    EXPECT_NE(FindHandle(0xB0), nullptr);
    tracker.trackingEnabled = true;
    tracker.PreCallDestroyBuffer(device(), VK_NULL_HANDLE, nullptr);
    tracker.PreCallDestroyBuffer(device(), As<VkBuffer>(0xB0), nullptr);
    EXPECT_EQ(FindHandle(0xB0), nullptr);
}

// A submission with tracking off still hands the command buffer on, before
// the call goes down and so whatever its result: written memory marked, a
// one-time buffer reset, semaphores switched.
TEST_F(StateTrackerTest, SubmissionHandsOnWhateverTheResultAndTheFlag) {
    VkMemoryAllocateInfo memoryInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    memoryInfo.allocationSize = 256;
    VkDeviceMemory memory = As<VkDeviceMemory>(0x3E);
    tracker.PostCallAllocateMemory(device(), &memoryInfo, nullptr, &memory, VK_SUCCESS);
    char mapped[256];
    void* data = mapped;
    tracker.PostCallMapMemory(device(), memory, 0, VK_WHOLE_SIZE, 0, &data, VK_SUCCESS);
    DeviceMemory* deviceMemory = FindHandleAs<DeviceMemory>(0x3E);
    ASSERT_NE(deviceMemory, nullptr);
    deviceMemory->ResetModified();
    ASSERT_EQ(deviceMemory->GetModified(), 0);
    MakeBuffer(0xB0);
    tracker.PostCallBindBufferMemory(device(), As<VkBuffer>(0xB0), memory, 0, VK_SUCCESS);

    CommandBuffer* commandBuffer = MakeRecordingCommandBuffer(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    ASSERT_NE(commandBuffer, nullptr);
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    tracker.PostCallCmdFillBuffer(handle, As<VkBuffer>(0xB0), 0, 16, 0);
    tracker.PostCallEndCommandBuffer(handle, VK_SUCCESS);
    ASSERT_EQ(commandBuffer->commands.size(), 1u);

    Semaphore* waited = MakeSemaphore(0x51);
    Semaphore* signaled = MakeSemaphore(0x52);
    Semaphore* both = MakeSemaphore(0x53);
    waited->SetSignaled(1);
    const VkSemaphore waits[] = {As<VkSemaphore>(0x51), As<VkSemaphore>(0x53), As<VkSemaphore>(0x99)};
    const VkSemaphore signals[] = {As<VkSemaphore>(0x52), As<VkSemaphore>(0x53)};
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 3;
    submit.pWaitSemaphores = waits;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &handle;
    submit.signalSemaphoreCount = 2;
    submit.pSignalSemaphores = signals;

    tracker.trackingEnabled = false;
    EXPECT_EQ(tracker.PreCallQueueSubmit(VK_NULL_HANDLE, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_EQ(deviceMemory->GetModified(), 1);
    EXPECT_TRUE(commandBuffer->commands.empty());
    EXPECT_EQ(commandBuffer->state, kCommandBufferInvalid);
    EXPECT_EQ(waited->GetSignaled(), 0);
    EXPECT_EQ(signaled->GetSignaled(), 1);
    EXPECT_EQ(both->GetSignaled(), 1);

    // Null arrays count as empty.
    VkSubmitInfo empty{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    empty.commandBufferCount = 4;
    empty.waitSemaphoreCount = 4;
    EXPECT_EQ(tracker.PreCallQueueSubmit(VK_NULL_HANDLE, 1, &empty, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_EQ(tracker.PreCallQueueSubmit(VK_NULL_HANDLE, 1, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
}

// Names, descriptor writes and pooled allocations go on with tracking off;
// recording does not.
TEST_F(StateTrackerTest, TheGateExceptionsActWithTrackingOff) {
    // Everything the later calls refer to is made while tracking is on, because creating a buffer,
    // a layout or a pool obeys the switch.
    Buffer* buffer = MakeBuffer(0xB0);
    const VkDescriptorSetLayout layout = MakeLayoutAndPool(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    const VkDescriptorPool pool = As<VkDescriptorPool>(0x1B);
    CommandBuffer* commandBuffer = MakeRecordingCommandBuffer();
    ASSERT_NE(commandBuffer, nullptr);

    tracker.trackingEnabled = false;

    VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocateInfo.descriptorPool = pool;
    allocateInfo.descriptorSetCount = 1;
    allocateInfo.pSetLayouts = &layout;
    // The exception covers the switch, not the result: a failed allocation registers nothing even
    // though the handle is filled in.
    VkDescriptorSet failed = As<VkDescriptorSet>(0x1D);
    tracker.PostCallAllocateDescriptorSets(device(), &allocateInfo, &failed, VK_ERROR_OUT_OF_POOL_MEMORY);
    EXPECT_EQ(FindHandle(0x1D), nullptr);
    VkDescriptorSet set = As<VkDescriptorSet>(0x1C);
    tracker.PostCallAllocateDescriptorSets(device(), &allocateInfo, &set, VK_SUCCESS);
    DescriptorSet* allocated = FindHandleAs<DescriptorSet>(0x1C);
    ASSERT_NE(allocated, nullptr);

    const VkDescriptorBufferInfo bufferInfo{As<VkBuffer>(0xB0), 0, 32};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &bufferInfo;
    // One write and no copies. It names binding 0 by default, the single binding of the layout.
    tracker.PostCallUpdateDescriptorSets(device(), 1, &write, 0, nullptr);
    const DescriptorBinding& written = allocated->GetBindings().at(0);
    ASSERT_EQ(written.GetBufferInfos().size(), 1u);
    EXPECT_EQ(written.GetBufferInfos()[0].range, 32u);
    ASSERT_EQ(written.GetBufferRefs().size(), 1u);
    // The binding keeps a reference to the tracked buffer beside the raw info, so the two can be
    // compared by identity.
    EXPECT_EQ(written.GetBufferRefs()[0].get(), buffer);

    VkCommandBufferAllocateInfo commandBufferInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandBufferInfo.commandPool = As<VkCommandPool>(kPool);
    commandBufferInfo.commandBufferCount = 1;
    VkCommandBuffer second = As<VkCommandBuffer>(0xCC);
    // Same rule as for descriptor sets: failure registers nothing, success does, with tracking off
    // in both calls.
    tracker.PostCallAllocateCommandBuffers(device(), &commandBufferInfo, &second, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(FindHandle(0xCC), nullptr);
    tracker.PostCallAllocateCommandBuffers(device(), &commandBufferInfo, &second, VK_SUCCESS);
    EXPECT_NE(FindHandleAs<CommandBuffer>(0xCC), nullptr);

    VkDebugUtilsObjectNameInfoEXT name{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    name.objectType = VK_OBJECT_TYPE_BUFFER;
    name.objectHandle = 0xB0;
    name.pObjectName = "vertices";
    // Naming looks at neither the switch nor the result: the name is stored although an error is
    // passed in, and that error is handed back.
    EXPECT_EQ(tracker.PostCallSetDebugUtilsObjectNameEXT(device(), &name, VK_ERROR_OUT_OF_HOST_MEMORY),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(buffer->GetName(), "vertices");
    EXPECT_EQ(std::string(buffer->GetInfo().name), "vertices");

    // The counterpart: drawing and creating a buffer do obey the switch, so the command list stays
    // empty and 0xB2 is unknown.
    tracker.PostCallCmdDraw(As<VkCommandBuffer>(kCommandBuffer), 3, 1, 0, 0);
    EXPECT_TRUE(commandBuffer->commands.empty());
    MakeBuffer(0xB2);
    EXPECT_EQ(FindHandle(0xB2), nullptr);
}

// Every tracker runs every override against the one registry: creation
// initialises the one object again, recording appends once per tracking
// tracker, destruction unregisters in the first run.
TEST_F(StateTrackerTest, SeveralTrackersShareOneModel) {
    StateTracker second;
    StateTracker newest;
    EXPECT_EQ(CurrentStateTracker(), &newest);
    StateTracker* const newestFirst[] = {&newest, &second, &tracker};
    CommandBuffer* commandBuffer = MakeRecordingCommandBuffer();
    ASSERT_NE(commandBuffer, nullptr);
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);

    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 48;
    VkBuffer buffer = As<VkBuffer>(0xB0);
    for (StateTracker* each : newestFirst) each->PostCallCreateBuffer(device(), &info, nullptr, &buffer, VK_SUCCESS);
    const Buffer* created = FindHandleAs<Buffer>(0xB0);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetCreateInfo().size, 48u);
    EXPECT_EQ(created->GetReferences().size(), 1u);  // the device, once

    for (StateTracker* each : newestFirst) each->PostCallCmdDraw(handle, 3, 1, 0, 0);
    EXPECT_EQ(commandBuffer->commands.size(), 3u);
    CurrentStateTracker()->trackingEnabled = false;
    for (StateTracker* each : newestFirst) each->PostCallCmdDraw(handle, 3, 1, 0, 0);
    EXPECT_EQ(commandBuffer->commands.size(), 5u);

    newest.PreCallDestroyBuffer(device(), buffer, nullptr);
    EXPECT_NE(FindHandle(0xB0), nullptr);
    second.PreCallDestroyBuffer(device(), buffer, nullptr);
    EXPECT_EQ(FindHandle(0xB0), nullptr);
    tracker.PreCallDestroyBuffer(device(), buffer, nullptr);  // finds nothing
}

TEST_F(StateTrackerTest, AliasForwardersActAsTheirTwins) {
    VkSamplerYcbcrConversionCreateInfo conversionInfo{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO};
    conversionInfo.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    VkSamplerYcbcrConversion conversion = As<VkSamplerYcbcrConversion>(0x71);
    EXPECT_EQ(
        tracker.PostCallCreateSamplerYcbcrConversionKHR(device(), &conversionInfo, nullptr, &conversion, VK_SUCCESS),
        VK_SUCCESS);
    const SamplerYcbcrConversion* created = FindHandleAs<SamplerYcbcrConversion>(0x71);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetName(), "VkSamplerYcbcrConversion");
    EXPECT_EQ(created->GetCreateInfo().format, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
    VkSamplerYcbcrConversion failed = As<VkSamplerYcbcrConversion>(0x72);
    EXPECT_EQ(tracker.PostCallCreateSamplerYcbcrConversionKHR(device(), &conversionInfo, nullptr, &failed,
                                                              VK_ERROR_OUT_OF_HOST_MEMORY),
              VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(FindHandle(0x72), nullptr);
    tracker.PreCallDestroySamplerYcbcrConversionKHR(device(), conversion, nullptr);
    EXPECT_EQ(FindHandle(0x71), nullptr);

    VkRenderPassCreateInfo2 renderPassInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
    renderPassInfo.correlatedViewMaskCount = 0;
    VkRenderPass renderPass = As<VkRenderPass>(0x7A);
    tracker.PostCallCreateRenderPass2KHR(device(), &renderPassInfo, nullptr, &renderPass, VK_SUCCESS);
    const RenderPass* pass = FindHandleAs<RenderPass>(0x7A);
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->GetRenderPassCreateInfo2().sType, VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2);
    EXPECT_EQ(pass->GetRenderPassCreateInfo().sType, 0);

    // vkBindBufferMemory2 is not tracked, so neither is its alias.
    Buffer* buffer = MakeBuffer(0xB0);
    VkMemoryAllocateInfo memoryInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    VkDeviceMemory memory = As<VkDeviceMemory>(0x3E);
    tracker.PostCallAllocateMemory(device(), &memoryInfo, nullptr, &memory, VK_SUCCESS);
    VkBindBufferMemoryInfo bind{VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO};
    bind.buffer = As<VkBuffer>(0xB0);
    bind.memory = memory;
    EXPECT_EQ(tracker.PostCallBindBufferMemory2KHR(device(), 1, &bind, VK_SUCCESS), VK_SUCCESS);
    EXPECT_EQ(buffer->GetMemory(), nullptr);

    CommandBuffer* commandBuffer = MakeRecordingCommandBuffer();
    ASSERT_NE(commandBuffer, nullptr);
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = renderPass;
    const VkSubpassBeginInfo subpassBegin{VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO};
    const VkSubpassEndInfo subpassEnd{VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
    tracker.PostCallCmdBeginRenderPass2KHR(handle, &begin, &subpassBegin);
    tracker.PostCallCmdNextSubpass2KHR(handle, &subpassBegin, &subpassEnd);
    tracker.PostCallCmdEndRenderPass2KHR(handle, &subpassEnd);
    tracker.PostCallCmdDispatchBaseKHR(handle, 0, 0, 0, 1, 1, 1);
    tracker.PostCallCmdSetDeviceMaskKHR(handle, 1);
    EXPECT_EQ(TypeIds(*commandBuffer),
              (std::vector<uint32_t>{CmdBeginRenderPass2::kTypeId, CmdNextSubpass2::kTypeId, CmdEndRenderPass2::kTypeId,
                                     CmdDispatchBase::kTypeId, CmdSetDeviceMask::kTypeId}));
}

TEST_F(StateTrackerTest, PipelinesAreMadeOnePerCreateInfo) {
    VkGraphicsPipelineCreateInfo infos[3];
    for (uint32_t i = 0; i < 3; ++i) {
        infos[i] = VkGraphicsPipelineCreateInfo{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        // A different subpass per info, 10, 11 and 12, shows later which info each pipeline was
        // given.
        infos[i].subpass = 10 + i;
    }
    VkPipeline pipelines[3] = {As<VkPipeline>(0xA1), As<VkPipeline>(0xA2), As<VkPipeline>(0xA3)};
    // Success with a null output array: there are no handles to register, and the count of 3 must
    // not lead to a read through it.
    EXPECT_EQ(tracker.PostCallCreateGraphicsPipelines(device(), VK_NULL_HANDLE, 3, infos, nullptr, nullptr, VK_SUCCESS),
              VK_SUCCESS);
    EXPECT_EQ(FindHandle(0xA1), nullptr);
    // VK_PIPELINE_COMPILE_REQUIRED is a positive code, not an error, yet it is not VK_SUCCESS; a
    // test for result >= 0 would register these pipelines.
    tracker.PostCallCreateGraphicsPipelines(device(), VK_NULL_HANDLE, 3, infos, nullptr, pipelines,
                                            VK_PIPELINE_COMPILE_REQUIRED);
    EXPECT_EQ(FindHandle(0xA1), nullptr);
    tracker.PostCallCreateGraphicsPipelines(device(), VK_NULL_HANDLE, 3, infos, nullptr, pipelines, VK_SUCCESS);
    for (uint32_t i = 0; i < 3; ++i) {
        const Pipeline* pipeline = FindHandleAs<Pipeline>(HandleValue(pipelines[i]));
        ASSERT_NE(pipeline, nullptr);
        // Pipeline i must hold infos[i]: an override that used the first info throughout would
        // report 10 for all three.
        EXPECT_EQ(pipeline->GetGraphicsPipelineCreateInfo().subpass, 10 + i);
        EXPECT_EQ(pipeline->GetParent(), FindHandle(kDevice));
    }
}

// vkCreateSwapchainKHR retires the swapchain its create info names; the
// shared variant does not.
TEST_F(StateTrackerTest, OnlyThePlainSwapchainCreateRetiresTheOldOne) {
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    VkSwapchainKHR old = As<VkSwapchainKHR>(0x5A);
    tracker.PostCallCreateSwapchainKHR(device(), &info, nullptr, &old, VK_SUCCESS);
    SwapchainKHR* oldSwapchain = FindHandleAs<SwapchainKHR>(0x5A);
    ASSERT_NE(oldSwapchain, nullptr);

    // From here on the same info names 0x5A as the old swapchain in all three creates, so the
    // differences below come from the command and the output handle.
    info.oldSwapchain = old;
    VkSwapchainKHR shared = As<VkSwapchainKHR>(0x5B);
    // The new swapchain is registered, but the old one keeps its status.
    tracker.PostCallCreateSharedSwapchainsKHR(device(), 1, &info, nullptr, &shared, VK_SUCCESS);
    EXPECT_NE(FindHandleAs<SwapchainKHR>(0x5B), nullptr);
    EXPECT_EQ(oldSwapchain->GetExtraStatusFlags() & kStatusRetired, 0u);

    // Success without a handle fails the create gate, and retiring sits behind that gate as well:
    // nothing new, nothing retired.
    VkSwapchainKHR none = VK_NULL_HANDLE;
    tracker.PostCallCreateSwapchainKHR(device(), &info, nullptr, &none, VK_SUCCESS);
    EXPECT_EQ(oldSwapchain->GetExtraStatusFlags() & kStatusRetired, 0u);

    VkSwapchainKHR replacement = As<VkSwapchainKHR>(0x5C);
    tracker.PostCallCreateSwapchainKHR(device(), &info, nullptr, &replacement, VK_SUCCESS);
    EXPECT_NE(FindHandleAs<SwapchainKHR>(0x5C), nullptr);
    // Retiring sets a status flag; the old swapchain stays registered until it is destroyed.
    EXPECT_NE(oldSwapchain->GetExtraStatusFlags() & kStatusRetired, 0u);
}

// Another instance alive keeps everything that is not the destroyed one's;
// the last instance takes the whole registry with it.
TEST_F(StateTrackerTest, DestroyingTheLastInstanceEmptiesTheRegistry) {
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkInstance first = As<VkInstance>(0x11);
    VkInstance second = As<VkInstance>(0x12);
    tracker.PostCallCreateInstance(&info, nullptr, &first, VK_SUCCESS);
    tracker.PostCallCreateInstance(&info, nullptr, &second, VK_SUCCESS);
    MakeBuffer(0xB0);
    ASSERT_NE(FindHandleAs<Instance>(0x12), nullptr);
    tracker.PreCallDestroyInstance(first, nullptr);
    EXPECT_EQ(FindHandle(0x11), nullptr);
    for (uint64_t handle : {uint64_t{0x12}, uint64_t{0xB0}, uint64_t{kDevice}}) {
        EXPECT_NE(FindHandle(handle), nullptr) << handle;
    }
    tracker.PreCallDestroyInstance(second, nullptr);
    for (uint64_t handle : {uint64_t{0x11}, uint64_t{0x12}, uint64_t{0xB0}, uint64_t{kDevice}}) {
        EXPECT_EQ(FindHandle(handle), nullptr) << handle;
    }
}

TEST_F(StateTrackerTest, FreedCommandBuffersAreUnregisteredWhetherThePoolListsThemOrNot) {
    ASSERT_NE(MakeRecordingCommandBuffer(), nullptr);
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool otherPool = As<VkCommandPool>(0xC1);
    tracker.PostCallCreateCommandPool(device(), &poolInfo, nullptr, &otherPool, VK_SUCCESS);
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = As<VkCommandPool>(kPool);
    info.commandBufferCount = 1;
    VkCommandBuffer kept = As<VkCommandBuffer>(0xCC);
    tracker.PostCallAllocateCommandBuffers(device(), &info, &kept, VK_SUCCESS);
    info.commandPool = otherPool;
    VkCommandBuffer elsewhere = As<VkCommandBuffer>(0xCD);
    tracker.PostCallAllocateCommandBuffers(device(), &info, &elsewhere, VK_SUCCESS);

    tracker.PreCallFreeCommandBuffers(device(), As<VkCommandPool>(kPool), 3, nullptr);
    EXPECT_NE(FindHandle(kCommandBuffer), nullptr);
    const VkCommandBuffer freed[] = {As<VkCommandBuffer>(kCommandBuffer), VK_NULL_HANDLE, elsewhere};
    tracker.PreCallFreeCommandBuffers(device(), As<VkCommandPool>(kPool), 3, freed);
    EXPECT_EQ(FindHandle(kCommandBuffer), nullptr);
    EXPECT_NE(FindHandle(0xCC), nullptr);
    // Its own pool still holds it, so it lives on destroyed.
    const TypelessHandle* unlisted = FindHandle(0xCD);
    ASSERT_NE(unlisted, nullptr);
    EXPECT_EQ(unlisted->GetState(), kStateDestroyed);

    tracker.PreCallDestroyCommandPool(device(), As<VkCommandPool>(kPool), nullptr);
    EXPECT_EQ(FindHandle(0xCC), nullptr);
    EXPECT_EQ(FindHandle(kPool), nullptr);
}

TEST_F(StateTrackerTest, DescriptorPoolResetsAndFreesUnregisterSets) {
    const VkDescriptorSetLayout layout = MakeLayoutAndPool(VK_DESCRIPTOR_TYPE_SAMPLER);
    const VkDescriptorPool pool = As<VkDescriptorPool>(0x1B);
    const VkDescriptorSetLayout layouts[] = {layout, layout};
    VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocateInfo.descriptorPool = pool;
    allocateInfo.descriptorSetCount = 2;
    allocateInfo.pSetLayouts = layouts;
    VkDescriptorSet sets[] = {As<VkDescriptorSet>(0x1C), As<VkDescriptorSet>(0x1D)};
    tracker.PostCallAllocateDescriptorSets(device(), &allocateInfo, sets, VK_SUCCESS);
    ASSERT_NE(FindHandleAs<DescriptorSet>(0x1D), nullptr);

    tracker.trackingEnabled = false;
    tracker.PreCallFreeDescriptorSets(device(), pool, 1, sets);
    EXPECT_NE(FindHandle(0x1C), nullptr);
    tracker.trackingEnabled = true;
    tracker.PreCallFreeDescriptorSets(device(), pool, 1, sets);
    EXPECT_EQ(FindHandle(0x1C), nullptr);
    EXPECT_NE(FindHandle(0x1D), nullptr);

    tracker.PreCallResetDescriptorPool(device(), pool, 0);
    EXPECT_EQ(FindHandle(0x1D), nullptr);
    const DescriptorPool* kept = FindHandleAs<DescriptorPool>(0x1B);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->GetSets().empty());

    tracker.PostCallAllocateDescriptorSets(device(), &allocateInfo, sets, VK_SUCCESS);
    tracker.PreCallDestroyDescriptorPool(device(), pool, nullptr);
    for (uint64_t handle : {uint64_t{0x1B}, uint64_t{0x1C}, uint64_t{0x1D}}) {
        EXPECT_EQ(FindHandle(handle), nullptr) << handle;
    }
}

// A destroyed buffer that a recorded command names stays findable until the
// command buffer lets it go.
TEST_F(StateTrackerTest, DestroyedButReferencedObjectsLiveOnUntilTheReset) {
    MakeBuffer(0xB0);
    CommandBuffer* commandBuffer = MakeRecordingCommandBuffer();
    ASSERT_NE(commandBuffer, nullptr);
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    tracker.PostCallCmdFillBuffer(handle, As<VkBuffer>(0xB0), 0, 16, 0);
    tracker.PreCallDestroyBuffer(device(), As<VkBuffer>(0xB0), nullptr);
    const TypelessHandle* zombie = FindHandle(0xB0);
    ASSERT_NE(zombie, nullptr);
    EXPECT_EQ(zombie->GetState(), kStateDestroyed);
    tracker.PostCallResetCommandBuffer(handle, 0, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_NE(FindHandle(0xB0), nullptr);
    tracker.PostCallResetCommandBuffer(handle, 0, VK_SUCCESS);
    EXPECT_EQ(FindHandle(0xB0), nullptr);
}

TEST_F(StateTrackerTest, DebugNamesNeedANameableTypeAHandleAndAName) {
    Buffer* buffer = MakeBuffer(0xB0);
    struct Case {
        const char* why;
        VkObjectType type;
        uint64_t handle;
        const char* name;
        const char* expected;
    };
    // The rows share one buffer and run in order, so expected is the name after all rows so far:
    // five refused attempts keep the default, then each accepted name replaces the one before. An
    // empty string counts as a name, a null pointer does not.
    const Case cases[] = {
        {"unknown type", VK_OBJECT_TYPE_UNKNOWN, 0xB0, "a", "VkBuffer"},
        {"null handle", VK_OBJECT_TYPE_BUFFER, 0, "a", "VkBuffer"},
        {"null name", VK_OBJECT_TYPE_BUFFER, 0xB0, nullptr, "VkBuffer"},
        {"type outside the nameable set", VK_OBJECT_TYPE_CU_MODULE_NVX, 0xB0, "a", "VkBuffer"},
        {"unregistered handle", VK_OBJECT_TYPE_BUFFER, 0xB9, "a", "VkBuffer"},
        {"named", VK_OBJECT_TYPE_BUFFER, 0xB0, "first", "first"},
        {"the type is not compared", VK_OBJECT_TYPE_IMAGE, 0xB0, "second", "second"},
        {"a late nameable type", VK_OBJECT_TYPE_PRIVATE_DATA_SLOT_EXT, 0xB0, "third", "third"},
        {"empty", VK_OBJECT_TYPE_BUFFER, 0xB0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
        info.objectType = c.type;
        info.objectHandle = c.handle;
        info.pObjectName = c.name;
        // The result comes back as passed even where the name is refused.
        EXPECT_EQ(tracker.PostCallSetDebugUtilsObjectNameEXT(device(), &info, VK_SUCCESS), VK_SUCCESS);
        EXPECT_EQ(buffer->GetName(), c.expected);
    }
    // A null info is tolerated and, like the rows above, hands the result back.
    EXPECT_EQ(tracker.PostCallSetDebugUtilsObjectNameEXT(device(), nullptr, VK_SUCCESS), VK_SUCCESS);
}

// Only exactly VK_SUCCESS counts: partial and suboptimal results change
// nothing.
TEST_F(StateTrackerTest, ResultsOtherThanSuccessChangeNothing) {
    VkSwapchainCreateInfoKHR swapchainInfo{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    VkSwapchainKHR swapchain = As<VkSwapchainKHR>(0x5A);
    tracker.PostCallCreateSwapchainKHR(device(), &swapchainInfo, nullptr, &swapchain, VK_SUCCESS);
    SwapchainKHR* created = FindHandleAs<SwapchainKHR>(0x5A);
    ASSERT_NE(created, nullptr);
    Semaphore* semaphore = MakeSemaphore(0x51);
    CommandBuffer* commandBuffer = MakeRecordingCommandBuffer();
    ASSERT_NE(commandBuffer, nullptr);
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkInstance instance = As<VkInstance>(0x11);
    tracker.PostCallCreateInstance(&instanceInfo, nullptr, &instance, VK_SUCCESS);
    Instance* tracked = FindHandleAs<Instance>(0x11);
    ASSERT_NE(tracked, nullptr);

    uint32_t index = 1;
    EXPECT_EQ(tracker.PostCallAcquireNextImageKHR(device(), swapchain, 0, As<VkSemaphore>(0x51), VK_NULL_HANDLE, &index,
                                                  VK_SUBOPTIMAL_KHR),
              VK_SUBOPTIMAL_KHR);
    EXPECT_TRUE(created->GetAcquireRecords().empty());
    EXPECT_EQ(semaphore->GetSignaled(), 0);

    uint32_t count = 2;
    const VkImage images[] = {As<VkImage>(0x61), As<VkImage>(0x62)};
    tracker.PostCallGetSwapchainImagesKHR(device(), swapchain, &count, const_cast<VkImage*>(images), VK_INCOMPLETE);
    EXPECT_EQ(FindHandle(0x61), nullptr);

    VkPhysicalDevice physicalDevice = As<VkPhysicalDevice>(0x21);
    uint32_t physicalDeviceCount = 1;
    tracker.PostCallEnumeratePhysicalDevices(instance, &physicalDeviceCount, &physicalDevice, VK_INCOMPLETE);
    EXPECT_TRUE(tracked->GetEnumeratedPhysicalDevices().empty());

    VkPerformanceMarkerInfoINTEL marker{VK_STRUCTURE_TYPE_PERFORMANCE_MARKER_INFO_INTEL};
    EXPECT_EQ(tracker.PostCallCmdSetPerformanceMarkerINTEL(handle, &marker, VK_ERROR_TOO_MANY_OBJECTS),
              VK_ERROR_TOO_MANY_OBJECTS);
    EXPECT_TRUE(commandBuffer->commands.empty());

    // The same calls succeeding do change the model.
    tracker.PostCallAcquireNextImageKHR(device(), swapchain, 0, As<VkSemaphore>(0x51), VK_NULL_HANDLE, &index,
                                        VK_SUCCESS);
    EXPECT_EQ(created->GetAcquireRecords().count(1), 1u);
    EXPECT_EQ(semaphore->GetSignaled(), 1);
    tracker.PostCallGetSwapchainImagesKHR(device(), swapchain, &count, const_cast<VkImage*>(images), VK_SUCCESS);
    EXPECT_NE(FindHandleAs<Image>(0x61), nullptr);
    tracker.PostCallCmdSetPerformanceMarkerINTEL(handle, &marker, VK_SUCCESS);
    EXPECT_EQ(TypeIds(*commandBuffer), std::vector<uint32_t>{CmdSetPerformanceMarkerINTEL::kTypeId});

    // Presentation drops the acquisition and unsignals what it waits on
    // before the call goes down, whatever its result.
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    const VkSemaphore wait = As<VkSemaphore>(0x51);
    present.pWaitSemaphores = &wait;
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain;
    present.pImageIndices = &index;
    tracker.trackingEnabled = false;
    const VkQueue queue = As<VkQueue>(0x41);
    EXPECT_EQ(tracker.PreCallQueuePresentKHR(queue, &present), VK_SUCCESS);
    EXPECT_TRUE(created->GetAcquireRecords().empty());
    EXPECT_EQ(semaphore->GetSignaled(), 0);
    EXPECT_EQ(tracker.PreCallQueuePresentKHR(queue, nullptr), VK_SUCCESS);
}

}  // namespace
}  // namespace zuv::vulkan::test
