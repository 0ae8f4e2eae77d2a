// Recording through the interceptors into a registered command buffer with
// tracking on. Each group begins with its floor, the same intercepted call
// with no layer registered, so the added cost is the difference to it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <new>
#include <string_view>

#include "bench/bench_support.h"
#include "layer/generated/interceptors.h"
#include "layer/layer_registry.h"
#include "tracker/state_tracker.h"

namespace {

using namespace zuv::vulkan;
using namespace zuv::vulkan::layer;
using zuv::vulkan::bench::FakeObject;

// Times single intercepted Vulkan commands and whole command buffer resets, with stub functions
// standing where the driver would be. A Setup fills the device's dispatch table from the stubs,
// optionally attaches the state tracker, and begins its command buffers before any timing starts.
// RecordOne then times one recording call per iteration, while TimeEach times a round of resets,
// or of block frees, between two clock readings. Each Setup clears the shared layer and handle
// registries when it is built and again when it ends, so two of them must not be alive at once.
// The benchmarks are registered by an initializer at the bottom, which also decides whether each
// one runs with the tracker.
constexpr int kBatch = 1000;  // commands per recording before the command buffer is reset
// Also the number of resets in one timed round, since kResets is taken from it and its indexes
// select command buffers.
constexpr int kCommandBuffers = 32;

// The stubs do nothing, so what is timed above them is the path through the interceptor and
// whatever layer is registered.
VKAPI_ATTR void VKAPI_CALL NextCmdDraw(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {}
VKAPI_ATTR void VKAPI_CALL NextCmdBindPipeline(VkCommandBuffer, VkPipelineBindPoint, VkPipeline) {}
VKAPI_ATTR void VKAPI_CALL NextCmdBindDescriptorSets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t,
                                                     uint32_t, const VkDescriptorSet*, uint32_t, const uint32_t*) {}
VKAPI_ATTR void VKAPI_CALL NextCmdPipelineBarrier(VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags,
                                                  VkDependencyFlags, uint32_t, const VkMemoryBarrier*, uint32_t,
                                                  const VkBufferMemoryBarrier*, uint32_t, const VkImageMemoryBarrier*) {
}
VKAPI_ATTR void VKAPI_CALL NextCmdSetViewport(VkCommandBuffer, uint32_t, uint32_t, const VkViewport*) {}
VKAPI_ATTR VkResult VKAPI_CALL NextBeginCommandBuffer(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL NextResetCommandBuffer(VkCommandBuffer, VkCommandBufferResetFlags) { return VK_SUCCESS; }

template <typename Function>
PFN_vkVoidFunction Entry(Function function) {
    // Converting between function pointer types is allowed as long as the pointer is cast back to
    // its real signature before the call.
    return reinterpret_cast<PFN_vkVoidFunction>(function);
}

// Matches the text of the name, not the pointer. A command added to the benchmarks needs a stub
// above and an entry here; other names get null, as vkGetDeviceProcAddr answers for a command it
// does not know.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL NextGetDeviceProcAddr(VkDevice, const char* name) {
    const std::string_view command(name);
    if (command == "vkCmdDraw") return Entry(&NextCmdDraw);
    if (command == "vkCmdBindPipeline") return Entry(&NextCmdBindPipeline);
    if (command == "vkCmdBindDescriptorSets") return Entry(&NextCmdBindDescriptorSets);
    if (command == "vkCmdPipelineBarrier") return Entry(&NextCmdPipelineBarrier);
    if (command == "vkCmdSetViewport") return Entry(&NextCmdSetViewport);
    if (command == "vkBeginCommandBuffer") return Entry(&NextBeginCommandBuffer);
    if (command == "vkResetCommandBuffer") return Entry(&NextResetCommandBuffer);
    return nullptr;
}

template <typename T>
T As(uint64_t value) {
    return HandleFromValue<T>(value);
}

// One device and kCommandBuffers command buffers of its pool; with the tracker, the
// objects the recorded commands name are registered as their creation would.
struct Setup {
    // The order matters: registries are emptied, fake handles made, the dispatch table filled,
    // objects registered, and only then are command buffers begun through the interceptor.
    explicit Setup(bool tracker) {
        LayerRegistry& registry = GetLayerRegistry();
        registry.Reset();
        GetHandleRegistry().Clear();
        device.key = &deviceKey;
        for (int i = 0; i < kCommandBuffers; ++i) {
            // The command buffers carry the same key as the device, just as the Vulkan loader
            // gives a device and its command buffers one dispatch pointer.
            commandBufferObjects[i].key = &deviceKey;
            // The handle is the address of a member of this Setup, so a copied Setup would still
            // hold handles into the original.
            commandBuffers[i] = reinterpret_cast<VkCommandBuffer>(&commandBufferObjects[i]);
        }
        InitDeviceDispatchTable(Device(), registry.GetDeviceDispatch(Device()).table, &NextGetDeviceProcAddr);
        // This is the only difference between the floor and the tracked run; everything else in
        // the constructor happens in both.
        if (tracker) RegisterObjects(registry);
        const VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        // Comes after RegisterObjects, so that with the tracker on the begin is seen for command
        // buffers that are already registered.
        for (VkCommandBuffer commandBuffer : commandBuffers) InterceptBeginCommandBuffer(commandBuffer, &beginInfo);
        barrier.image = image;
        // An old layout of UNDEFINED is valid whatever layout the image is in, so the same barrier
        // can be recorded over and over.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        // Mip level 0 only, but all 6 array layers: a part of the image's 9 levels, not the whole
        // of it.
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 6};
    }
    ~Setup() {
        // The registries are reached through global accessors, while the fake objects die with
        // this Setup, so entries made for them are dropped here first.
        GetLayerRegistry().Reset();
        GetHandleRegistry().Clear();
    }

    // Calls the tracker's post-call hooks directly, with VK_SUCCESS and handle values already
    // chosen, so no create function needs a stub. Objects are registered before the calls that
    // name them: the pool before its command buffers, image and memory before the bind, the set
    // layout before the sets and the pipeline layout.
    void RegisterObjects(LayerRegistry& registry) {
        const VkDevice deviceHandle = Device();
        StateTracker& tracker = zuv::vulkan::bench::TrackDevice(registry, deviceHandle);
        const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        tracker.PostCallCreateCommandPool(deviceHandle, &poolInfo, nullptr, &pool, VK_SUCCESS);
        VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocateInfo.commandPool = pool;
        allocateInfo.commandBufferCount = kCommandBuffers;
        tracker.PostCallAllocateCommandBuffers(deviceHandle, &allocateInfo, commandBuffers, VK_SUCCESS);

        VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        imageInfo.extent = {256, 256, 1};
        // A full chain for 256 texels: 256, 128, and so on down to 1 makes 9 levels.
        imageInfo.mipLevels = 9;
        imageInfo.arrayLayers = 6;
        imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
        tracker.PostCallCreateImage(deviceHandle, &imageInfo, nullptr, &image, VK_SUCCESS);
        VkMemoryAllocateInfo memoryInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        memoryInfo.allocationSize = 1 << 20;
        tracker.PostCallAllocateMemory(deviceHandle, &memoryInfo, nullptr, &memory, VK_SUCCESS);
        tracker.PostCallBindImageMemory(deviceHandle, image, memory, 0, VK_SUCCESS);

        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL,
                                                   nullptr};
        VkDescriptorSetLayoutCreateInfo setLayoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        setLayoutInfo.bindingCount = 1;
        setLayoutInfo.pBindings = &binding;
        tracker.PostCallCreateDescriptorSetLayout(deviceHandle, &setLayoutInfo, nullptr, &setLayout, VK_SUCCESS);
        // Two sets of one uniform buffer each use up exactly these 2 descriptors and the maxSets
        // of 2.
        const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2};
        VkDescriptorPoolCreateInfo descriptorPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        descriptorPoolInfo.maxSets = 2;
        descriptorPoolInfo.poolSizeCount = 1;
        descriptorPoolInfo.pPoolSizes = &poolSize;
        tracker.PostCallCreateDescriptorPool(deviceHandle, &descriptorPoolInfo, nullptr, &descriptorPool, VK_SUCCESS);
        const VkDescriptorSetLayout setLayouts[2] = {setLayout, setLayout};
        VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        setInfo.descriptorPool = descriptorPool;
        setInfo.descriptorSetCount = 2;
        setInfo.pSetLayouts = setLayouts;
        tracker.PostCallAllocateDescriptorSets(deviceHandle, &setInfo, sets, VK_SUCCESS);
        VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layoutInfo.setLayoutCount = 2;
        layoutInfo.pSetLayouts = setLayouts;
        tracker.PostCallCreatePipelineLayout(deviceHandle, &layoutInfo, nullptr, &pipelineLayout, VK_SUCCESS);
        VkGraphicsPipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        // Only the layout is filled in; the structure goes to the tracker alone and no pipeline is
        // compiled from it.
        pipelineInfo.layout = pipelineLayout;
        tracker.PostCallCreateGraphicsPipelines(deviceHandle, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline,
                                                VK_SUCCESS);
    }

    VkDevice Device() { return reinterpret_cast<VkDevice>(&device); }
    // The command buffer the calls below record into.
    VkCommandBuffer CommandBuffer() { return commandBuffers[current]; }

    void Draw() { InterceptCmdDraw(CommandBuffer(), 3, 1, 0, 0); }
    void BindPipeline() { InterceptCmdBindPipeline(CommandBuffer(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline); }
    void BindDescriptorSets() {
        InterceptCmdBindDescriptorSets(CommandBuffer(), VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0, 2, sets, 0,
                                       nullptr);
    }
    void ImageBarrier() {
        InterceptCmdPipelineBarrier(CommandBuffer(), VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                    0, nullptr, 0, nullptr, 1, &barrier);
    }
    void SetViewport() { InterceptCmdSetViewport(CommandBuffer(), 0, 1, &viewport); }
    void Reset() { InterceptResetCommandBuffer(CommandBuffer(), 0); }

    // A mix as a frame records it, kBatch commands in all.
    void RecordBatch() {
        // Five commands a round, so 1000 / 5 = 200 rounds give kBatch commands. Adding a command
        // to the mix means changing the divisor, and kBatch must stay a multiple of it.
        for (int i = 0; i < kBatch / 5; ++i) {
            BindPipeline();
            BindDescriptorSets();
            SetViewport();
            ImageBarrier();
            Draw();
        }
    }

    int deviceKey = 0;
    FakeObject device{};
    FakeObject commandBufferObjects[kCommandBuffers]{};
    VkCommandBuffer commandBuffers[kCommandBuffers]{};
    // Stays 0 in RecordOne, which uses a single command buffer; ResetRecorded moves it through all
    // of them.
    int current = 0;
    // The handle values are made up; they need only be non-null and distinct. They are set before
    // the constructor's body runs, which RegisterObjects relies on.
    VkCommandPool pool = As<VkCommandPool>(0x100);
    VkImage image = As<VkImage>(0x200);
    VkDeviceMemory memory = As<VkDeviceMemory>(0x280);
    VkDescriptorSetLayout setLayout = As<VkDescriptorSetLayout>(0x300);
    VkDescriptorPool descriptorPool = As<VkDescriptorPool>(0x400);
    VkDescriptorSet sets[2] = {As<VkDescriptorSet>(0x500), As<VkDescriptorSet>(0x501)};
    VkPipelineLayout pipelineLayout = As<VkPipelineLayout>(0x600);
    VkPipeline pipeline = As<VkPipeline>(0x700);
    // Both queue family indexes stay 0 and so are equal, which means no ownership transfer.
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    VkViewport viewport{0, 0, 64, 64, 0, 1};
};

// One call per iteration; the reset every kBatch calls is left out of the time.
template <void (Setup::*Record)()>
void RecordOne(benchmark::State& state, bool tracker) {
    Setup setup(tracker);
    int recorded = 0;
    for (auto _ : state) {
        (setup.*Record)();
        // Keeps the recording from growing with the iteration count: 2500 iterations reset after
        // calls 1000 and 2000 and leave 500 commands for the end of Setup.
        if (++recorded == kBatch) {
            state.PauseTiming();
            setup.Reset();
            recorded = 0;
            state.ResumeTiming();
        }
    }
}

// Resets are timed by hand, kResets at a time, so that the recording before
// them and the clock add nothing to the figure of one reset.
constexpr int kResets = kCommandBuffers;

// Runs prepare for every index, then measured for every index, and reads the clock only around the
// second loop. The reported time counts only for benchmarks registered with UseManualTime.
template <typename Prepare, typename Measured>
void TimeEach(benchmark::State& state, Prepare prepare, Measured measured) {
    for (auto _ : state) {
        for (int i = 0; i < kResets; ++i) prepare(i);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kResets; ++i) measured(i);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // One iteration stands for one reset: a round of 32 that took 64 microseconds is reported
        // as 2.
        state.SetIterationTime(elapsed.count() / kResets);
    }
}

// A reset of a command buffer holding kBatch commands.
void ResetRecorded(benchmark::State& state, bool tracker) {
    Setup setup(tracker);
    TimeEach(
        state,
        [&](int i) {
            // RecordBatch and Reset both act on the current command buffer, so each lambda has to
            // select i itself.
            setup.current = i;
            setup.RecordBatch();
        },
        [&](int i) {
            setup.current = i;
            setup.Reset();
        });
}

// What the reset is held to: freeing one block as large as a recording of
// kBatch commands may take.
void FreeOneBlock(benchmark::State& state) {
    void* blocks[kResets];
    TimeEach(
        state,
        [&](int i) {
            // 64 KiB over 1000 commands is about 65 bytes for each.
            blocks[i] = ::operator new(64 * 1024);
            // Makes the pointer count as used, so the compiler cannot drop the allocation together
            // with its release.
            benchmark::DoNotOptimize(blocks[i]);
        },
        [&](int i) { ::operator delete(blocks[i]); });
}

// The initializer runs before main, so the benchmarks are known by the time the library runs them.
// The trailing false or true is passed on as the tracker argument.
[[maybe_unused]] const bool registered = [] {
    benchmark::RegisterBenchmark("RecordDraw/no_layer", RecordOne<&Setup::Draw>, false);
    benchmark::RegisterBenchmark("RecordDraw/state_tracker", RecordOne<&Setup::Draw>, true);
    benchmark::RegisterBenchmark("RecordBindPipeline/no_layer", RecordOne<&Setup::BindPipeline>, false);
    benchmark::RegisterBenchmark("RecordBindPipeline/state_tracker", RecordOne<&Setup::BindPipeline>, true);
    benchmark::RegisterBenchmark("RecordBindDescriptorSets/no_layer", RecordOne<&Setup::BindDescriptorSets>, false);
    benchmark::RegisterBenchmark("RecordBindDescriptorSets/state_tracker", RecordOne<&Setup::BindDescriptorSets>, true);
    benchmark::RegisterBenchmark("RecordImageBarrier/no_layer", RecordOne<&Setup::ImageBarrier>, false);
    benchmark::RegisterBenchmark("RecordImageBarrier/state_tracker", RecordOne<&Setup::ImageBarrier>, true);
    // The count is fixed because the library would otherwise choose it from the short manual time
    // and repeat the untimed recording far more often. As it is, 100 iterations of 32 resets
    // already record 3.2 million commands.
    benchmark::RegisterBenchmark("ResetOf1000Commands/no_layer", ResetRecorded, false)
        ->UseManualTime()
        ->Iterations(100);
    benchmark::RegisterBenchmark("ResetOf1000Commands/free_one_block", FreeOneBlock)->UseManualTime()->Iterations(100);
    benchmark::RegisterBenchmark("ResetOf1000Commands/state_tracker", ResetRecorded, true)
        ->UseManualTime()
        ->Iterations(100);
    return true;
}();

}  // namespace
