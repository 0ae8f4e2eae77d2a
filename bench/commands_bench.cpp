// The cost of recording: a command without handles, one naming a registered
// object (lookup and reference), a barrier that follows layouts, and handing
// a recorded command buffer to a client as export records.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "commands/command_buffer.h"
#include "commands/generated/recorders.h"

namespace {

using namespace zuv::vulkan;

// Each benchmark registers a device, a pool and one command buffer in the global handle registry
// under made-up handle values, then times either recording into that buffer or reading its command
// list back. The handles are plain numbers with no driver object behind them, so they serve as
// lookup keys only. The recording benchmarks share one loop that empties the buffer outside the
// timed span, while the export benchmark fills it once and delivers the same list in each
// iteration. The command buffer pointer found during setup is used only until the registry is
// cleared at the end.
constexpr uint64_t kDevice = 0x7f0000000040, kPool = 0x7f0000000080, kCommandBuffer = 0x7f00000000c0;
constexpr uint64_t kPipeline = 0x7f0000000100, kImage = 0x7f0000000140;
constexpr int kBatch = 1000;  // commands per recording before the buffer is reset

template <typename T>
T As(uint64_t value) {
    return HandleFromValue<T>(value);
}

// Clearing comes first because the library may call a benchmark function several times, and each
// call registers the same handle values again. The device and the pool are created before the
// command buffer that names them.
CommandBuffer* SetUpCommandBuffer() {
    GetHandleRegistry().Clear();
    CreateHandle<Device>(kDevice);
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    CreateHandle<CommandPool>(kPool)->Init(As<VkDevice>(kDevice), &poolInfo, nullptr);
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = As<VkCommandPool>(kPool);
    info.commandBufferCount = 1;
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    AllocateCommandBuffersState(As<VkDevice>(kDevice), &info, &handle);
    return FindHandleAs<CommandBuffer>(kCommandBuffer);
}

// Calls record once per iteration. Without the reset the command list would grow with the
// iteration count; here it holds at most 1000 commands, and the cost of pausing the timer is
// spread over as many.
template <typename Record>
void RecordInBatches(benchmark::State& state, CommandBuffer* commandBuffer, Record record) {
    int recorded = 0;
    for (auto _ : state) {
        record();
        if (++recorded == kBatch) {
            state.PauseTiming();
            commandBuffer->Reset();
            recorded = 0;
            state.ResumeTiming();
        }
    }
    GetHandleRegistry().Clear();
}

void CommandsRecordDraw(benchmark::State& state) {
    CommandBuffer* commandBuffer = SetUpCommandBuffer();
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    RecordInBatches(state, commandBuffer, [&] { RecordCmdDraw(handle, 3, 1, 0, 0); });
}
BENCHMARK(CommandsRecordDraw);

void CommandsRecordBindPipeline(benchmark::State& state) {
    CommandBuffer* commandBuffer = SetUpCommandBuffer();
    CreateHandle<Pipeline>(kPipeline);
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    RecordInBatches(state, commandBuffer,
                    [&] { RecordCmdBindPipeline(handle, VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipeline>(kPipeline)); });
}
BENCHMARK(CommandsRecordBindPipeline);

void CommandsRecordImageBarrier(benchmark::State& state) {
    CommandBuffer* commandBuffer = SetUpCommandBuffer();
    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    imageInfo.mipLevels = 10;
    imageInfo.arrayLayers = 6;
    CreateHandle<Image>(kImage)->Init(As<VkDevice>(kDevice), &imageInfo, nullptr);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.image = As<VkImage>(kImage);
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // Mip level 0 of all 6 layers, so each barrier covers 6 of the image's 10 * 6 = 60
    // subresources.
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 6};
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    RecordInBatches(state, commandBuffer,
                    [&] { RecordCmdPipelineBarrier(handle, 0, 0, 0, 0, nullptr, 0, nullptr, 1, &barrier); });
}
BENCHMARK(CommandsRecordImageBarrier);

// Items are commands delivered.
void CommandsExport(benchmark::State& state) {
    CommandBuffer* commandBuffer = SetUpCommandBuffer();
    const VkCommandBuffer handle = As<VkCommandBuffer>(kCommandBuffer);
    const VkViewport viewport{0, 0, 64, 64, 0, 1};
    // Two commands per pass, so 500 passes leave kBatch = 1000 commands in the list.
    for (int i = 0; i < kBatch / 2; ++i) {
        RecordCmdSetViewport(handle, 0, 1, &viewport);
        RecordCmdDraw(handle, 3, 1, 0, 0);
    }
    uint64_t sum = 0;
    // The lambda captures nothing; the address of sum travels through the integer user argument
    // instead and is cast back here.
    const auto callback = [](const CmdExportRecord* record, uint64_t user) {
        *reinterpret_cast<uint64_t*>(user) += record->kind;
    };
    for (auto _ : state) {
        for (const auto& command : commandBuffer->commands) {
            CmdProcessor::ReportCmd(*command, callback, reinterpret_cast<uint64_t>(&sum));
        }
    }
    // Makes the total count as used, so that the compiler cannot drop the additions.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
    GetHandleRegistry().Clear();
}
BENCHMARK(CommandsExport);

}  // namespace
