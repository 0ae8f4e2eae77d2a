// Every shadow class: object type, name, parent, references and stored copy
// after its Init, in one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>

#include "objects/classes.h"
#include "objects/physical_devices.h"
#include "objects/queues.h"
#include "objects_fixture.h"

namespace zuv::vulkan::test {
namespace {

// Handle values of the objects the create infos name.
constexpr uint64_t kInstance = 0x1, kPhysicalDevice = 0x2, kDevice = 0x3, kBuffer = 0x4, kImage = 0x5,
                   kCommandPool = 0x6, kDescriptorPool = 0x7, kSetLayout = 0x8, kRenderPass = 0x9, kSurface = 0xa,
                   kPipelineLayout = 0xb, kShaderModule = 0xc, kSampler = 0xe, kDisplayMode = 0xf,
                   kPipelineCache = 0x11, kDeferred = 0x12, kSwapchain = 0x13, kConversion = 0x14, kUnregistered = 0x99;
// Differs from 0, which a row uses for a class that has GetParent but is expected to return null
// from it.
constexpr uint64_t kNoGetParent = ~uint64_t{0};

// Registers the objects that the create infos refer to, without calling Init on them, so they hold
// no references of their own and the table describes only the object under test. kUnregistered is
// left out so that a row can name a handle the registry does not know. The registry must be empty
// of these values beforehand, or Make would return the earlier objects.
void MakeWorld() {
    Make<Instance>(kInstance);
    Make<PhysicalDevice>(kPhysicalDevice);
    Make<Device>(kDevice);
    Make<Buffer>(kBuffer);
    Make<Image>(kImage);
    Make<CommandPool>(kCommandPool);
    Make<DescriptorPool>(kDescriptorPool);
    Make<DescriptorSetLayout>(kSetLayout);
    Make<RenderPass>(kRenderPass);
    Make<SurfaceKHR>(kSurface);
    Make<PipelineLayout>(kPipelineLayout);
    Make<ShaderModule>(kShaderModule);
    Make<Sampler>(kSampler);
    Make<DisplayModeKHR>(kDisplayMode);
    Make<PipelineCache>(kPipelineCache);
    Make<DeferredOperationKHR>(kDeferred);
    Make<SwapchainKHR>(kSwapchain);
    Make<SamplerYcbcrConversion>(kConversion);
}

// Detects at compile time whether a class offers GetParent. This general form gives the answer for
// classes without it.
template <typename T, typename = void>
struct HasGetParent : std::false_type {};
// Chosen only when calling GetParent on a const object compiles. A GetParent that is not const
// would count as absent, since the row checks work on a const reference.
template <typename T>
struct HasGetParent<T, std::void_t<decltype(std::declval<const T&>().GetParent())>> : std::true_type {};

// One line of the table, with the class hidden behind Object pointers so that rows for different
// classes fit in one vector. The test calls make once, init twice and then check.
struct Row {
    // The class name, optionally followed by a space and a variant in brackets. The test cuts at
    // the first space to count classes, so the class name must come first and contain no space.
    std::string what;
    VkObjectType type;
    std::string name;
    uint64_t parent;  // kNoGetParent: the class has no parent
    // Must be written in ascending order of handle value, because the object's references are
    // sorted that way and the lists are compared element by element. The parent belongs in it as
    // well.
    std::vector<uint64_t> references;
    std::function<Object*(uint64_t)> make;
    std::function<void(Object*)> init;
    std::function<void(Object*)> check;
};

// Turns callbacks on a concrete class into callbacks on Object. T has to be given explicitly, and
// the object type is taken from the class itself, so a row cannot name the wrong one. A row
// without a check function still gets the parent check.
template <typename T>
Row MakeRow(std::string what, std::string name, uint64_t parent, std::vector<uint64_t> references,
            std::function<void(T&)> init, std::function<void(const T&)> check = nullptr) {
    Row row{std::move(what), T::kObjectType, std::move(name), parent, std::move(references), nullptr, nullptr, nullptr};
    row.make = [](uint64_t handle) -> Object* { return Make<T>(handle); };
    // Captures init by value, because the parameter is gone when the row is used. The downcast is
    // valid as long as the object came from this row's make, which creates a T.
    row.init = [init](Object* object) { init(static_cast<T&>(*object)); };
    row.check = [check, parent](Object* object) {
        const T& typed = static_cast<const T&>(*object);
        // This has to be decided at compile time. With an ordinary if, the call to GetParent would
        // not compile for the classes that lack it.
        if constexpr (HasGetParent<T>::value) {
            const Object* found = typed.GetParent();
            EXPECT_EQ(found ? found->GetHandle() : 0, parent);
        } else {
            // Forces the row to admit that the class has no parent. If such a class later gains
            // GetParent, the other branch is compiled and the row fails until its expected parent
            // is filled in.
            EXPECT_EQ(parent, kNoGetParent);
        }
        if (check) check(typed);
    };
    return row;
}

// Source structures the rows initialise from; they live for the whole test.
struct Sources {
    VkAccelerationStructureCreateInfoKHR accelerationStructure{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    VkBufferViewCreateInfo bufferView{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    VkCommandBufferAllocateInfo commandBuffer{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    VkCommandPoolCreateInfo commandPool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkDescriptorPoolCreateInfo descriptorPool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    VkDescriptorSetLayout setLayout = As<VkDescriptorSetLayout>(kSetLayout);
    VkDescriptorSetAllocateInfo descriptorSet{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    VkSampler sampler = As<VkSampler>(kSampler);
    // Binding 0 with one sampler descriptor. The immutable sampler pointer is what gives the
    // DescriptorSetLayout row its reference to kSampler, and the count of 1 means one handle is
    // read through it.
    VkDescriptorSetLayoutBinding layoutBinding{0, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_ALL, &sampler};
    VkDescriptorSetLayoutCreateInfo setLayoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // One descriptor at offset 0 with a stride of 8. The stride is the value that the
    // DescriptorUpdateTemplate row reads back from the stored copy.
    VkDescriptorUpdateTemplateEntry templateEntry{0, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLER, 0, 8};
    VkDescriptorUpdateTemplateCreateInfo updateTemplate{VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO};
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    VkMemoryAllocateInfo memory{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    VkDisplayModeCreateInfoKHR displayMode{VK_STRUCTURE_TYPE_DISPLAY_MODE_CREATE_INFO_KHR};
    VkEventCreateInfo event{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFramebufferCreateInfo framebuffer{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    VkImageSwapchainCreateInfoKHR imageSwapchain{VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR};
    VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    VkImageViewCreateInfo imageView{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    VkIndirectCommandsLayoutTokenNV token{VK_STRUCTURE_TYPE_INDIRECT_COMMANDS_LAYOUT_TOKEN_NV};
    VkIndirectCommandsLayoutCreateInfoNV indirectCommands{VK_STRUCTURE_TYPE_INDIRECT_COMMANDS_LAYOUT_CREATE_INFO_NV};
    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    VkInstanceCreateInfo instance{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkComputePipelineCreateInfo compute{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    VkGraphicsPipelineCreateInfo graphics{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // Serves as initial data for both the pipeline cache and the validation cache. The bytes
    // differ, so reading the last one back as 4 shows that the copy reaches the end.
    uint8_t cacheData[4] = {1, 2, 3, 4};
    VkPipelineCacheCreateInfo pipelineCache{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    VkPipelineLayoutCreateInfo pipelineLayout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkPrivateDataSlotCreateInfoEXT privateDataSlot{VK_STRUCTURE_TYPE_PRIVATE_DATA_SLOT_CREATE_INFO_EXT};
    VkQueryPoolCreateInfo queryPool{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    VkAttachmentDescription attachment{};
    VkRenderPassCreateInfo renderPass{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    VkAttachmentDescription2 attachment2{VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
    VkRenderPassCreateInfo2 renderPass2{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
    VkSamplerYcbcrConversionInfo conversionInfo{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO};
    VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    VkSamplerYcbcrConversionCreateInfo conversion{VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO};
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    uint32_t code[2] = {0x07230203, 0};
    VkShaderModuleCreateInfo shaderModule{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    VkDisplaySurfaceCreateInfoKHR displaySurface{VK_STRUCTURE_TYPE_DISPLAY_SURFACE_CREATE_INFO_KHR};
    VkHeadlessSurfaceCreateInfoEXT headlessSurface{VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT};
    VkWin32SurfaceCreateInfoKHR win32Surface{VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
    VkSwapchainCreateInfoKHR swapchain{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    VkValidationCacheCreateInfoEXT validationCache{VK_STRUCTURE_TYPE_VALIDATION_CACHE_CREATE_INFO_EXT};

    // Links the structures to each other through pointers to members of this same object. A copy
    // of a Sources would still point into the original, so the object has to stay where it was
    // built. Fields that the rows read back get values other than zero, so a copy that was never
    // made cannot pass as a correct one.
    Sources() {
        accelerationStructure.buffer = As<VkBuffer>(kBuffer);
        accelerationStructure.size = 4096;
        buffer.size = 64;
        bufferView.buffer = As<VkBuffer>(kBuffer);
        commandBuffer.commandPool = As<VkCommandPool>(kCommandPool);
        commandBuffer.commandBufferCount = 1;
        commandPool.queueFamilyIndex = 2;
        descriptorPool.maxSets = 4;
        descriptorSet.descriptorPool = As<VkDescriptorPool>(kDescriptorPool);
        descriptorSet.descriptorSetCount = 1;
        descriptorSet.pSetLayouts = &setLayout;
        setLayoutInfo.bindingCount = 1;
        setLayoutInfo.pBindings = &layoutBinding;
        updateTemplate.descriptorUpdateEntryCount = 1;
        updateTemplate.pDescriptorUpdateEntries = &templateEntry;
        // Both layouts are filled in although the template type is for descriptor sets, and the
        // row expects a reference to both. The type does not decide which handles are referenced.
        updateTemplate.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
        updateTemplate.descriptorSetLayout = As<VkDescriptorSetLayout>(kSetLayout);
        updateTemplate.pipelineLayout = As<VkPipelineLayout>(kPipelineLayout);
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        device.queueCreateInfoCount = 1;
        device.pQueueCreateInfos = &queue;
        // Image and buffer are both named in the chained structure, so the DeviceMemory row can
        // expect a reference to each from a single Init.
        dedicated.image = As<VkImage>(kImage);
        dedicated.buffer = As<VkBuffer>(kBuffer);
        memory.pNext = &dedicated;
        memory.allocationSize = 256;
        displayMode.parameters.refreshRate = 60000;
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        framebuffer.renderPass = As<VkRenderPass>(kRenderPass);
        framebuffer.width = 16;
        imageSwapchain.swapchain = As<VkSwapchainKHR>(kSwapchain);
        // The image create info has no field for a swapchain. The reference to kSwapchain can come
        // only from walking the pNext chain.
        image.pNext = &imageSwapchain;
        // With 2 array layers below, this gives 3 * 2 = 6 subresources, the size the layout grid
        // is checked against.
        image.mipLevels = 3;
        image.arrayLayers = 2;
        image.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
        imageView.image = As<VkImage>(kImage);
        token.pushconstantPipelineLayout = As<VkPipelineLayout>(kPipelineLayout);
        indirectCommands.tokenCount = 1;
        indirectCommands.pTokens = &token;
        application.pApplicationName = "classes";
        instance.pApplicationInfo = &application;
        stage.module = As<VkShaderModule>(kShaderModule);
        stage.pName = "main";
        // Copies the stage by value, so module and name must be set before this line. The graphics
        // info further down only points at the stage and would see later changes.
        compute.stage = stage;
        compute.layout = As<VkPipelineLayout>(kPipelineLayout);
        graphics.stageCount = 1;
        graphics.pStages = &stage;
        graphics.layout = As<VkPipelineLayout>(kPipelineLayout);
        graphics.renderPass = As<VkRenderPass>(kRenderPass);
        // The size of the array in bytes, 4, which the PipelineCache row expects in the stored
        // create info.
        pipelineCache.initialDataSize = sizeof(cacheData);
        pipelineCache.pInitialData = cacheData;
        pipelineLayout.setLayoutCount = 1;
        pipelineLayout.pSetLayouts = &setLayout;
        queryPool.queryCount = 8;
        renderPass.attachmentCount = 1;
        renderPass.pAttachments = &attachment;
        renderPass2.attachmentCount = 1;
        renderPass2.pAttachments = &attachment2;
        conversionInfo.conversion = As<VkSamplerYcbcrConversion>(kConversion);
        // Here too the handle sits in a chained structure, and the Sampler row expects it among
        // the references.
        samplerInfo.pNext = &conversionInfo;
        samplerInfo.maxLod = 4.0f;
        conversion.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
        // Vulkan counts the code size in bytes, not words: two 32-bit words make 8.
        shaderModule.codeSize = sizeof(code);
        shaderModule.pCode = code;
        displaySurface.displayMode = As<VkDisplayModeKHR>(kDisplayMode);
        // Not a real window. The value is only stored and compared, so no window has to exist.
        win32Surface.hwnd = reinterpret_cast<HWND>(uintptr_t{0x1234});
        swapchain.surface = As<VkSurfaceKHR>(kSurface);
        // Names a swapchain other than the one under test, which is registered as 0x100, so the
        // row does not describe an object that references itself.
        swapchain.oldSwapchain = As<VkSwapchainKHR>(kSwapchain);
        swapchain.minImageCount = 3;
        validationCache.initialDataSize = sizeof(cacheData);
        validationCache.pInitialData = cacheData;
    }
};

// Builds the table of expected results. The lambdas reach the caller's Sources through s and do
// not copy it, so that object must outlive the returned rows. Rows for variants of one class have
// to stay next to each other, because the test counts classes by collapsing equal neighbours.
std::vector<Row> Rows(const Sources& s) {
    // Static, so that the rows' lambdas may use them after this returns.
    static const VkDevice device = As<VkDevice>(kDevice);
    static const VkInstance instance = As<VkInstance>(kInstance);
    static const VkPhysicalDevice physicalDevice = As<VkPhysicalDevice>(kPhysicalDevice);
    static const VkPipelineCache cache = As<VkPipelineCache>(kPipelineCache);
    std::vector<Row> rows;
    // Shows the usual pattern: the device is the parent and is referenced like the other handles,
    // so it appears both as the parent and in the list. The order is device (0x3), then buffer
    // (0x4).
    rows.push_back(MakeRow<AccelerationStructureKHR>(
        "AccelerationStructureKHR", "VkAccelerationStructureKHR", kDevice, {kDevice, kBuffer},
        [&](AccelerationStructureKHR& o) { o.Init(device, &s.accelerationStructure, nullptr); },
        [](const AccelerationStructureKHR& o) { EXPECT_EQ(o.GetCreateInfo().size, 4096u); }));
    rows.push_back(MakeRow<Buffer>(
        "Buffer", "VkBuffer", kDevice, {kDevice}, [&](Buffer& o) { o.Init(device, &s.buffer, nullptr); },
        [](const Buffer& o) {
            EXPECT_EQ(o.GetCreateInfo().size, 64u);
            // Init leaves the buffer without memory, since nothing in the create info binds any.
            EXPECT_EQ(o.GetMemory(), nullptr);
        }));
    rows.push_back(MakeRow<BufferView>("BufferView", "VkBufferView", kDevice, {kDevice, kBuffer},
                                       [&](BufferView& o) { o.Init(device, &s.bufferView, nullptr); }));
    // The parent is the pool, not the device, yet the device is referenced too. Init takes no
    // allocator, as Vulkan allocates command buffers without one.
    rows.push_back(MakeRow<CommandBuffer>(
        "CommandBuffer", "VkCommandBuffer", kCommandPool, {kDevice, kCommandPool},
        [&](CommandBuffer& o) { o.Init(device, &s.commandBuffer); },
        [](const CommandBuffer& o) { EXPECT_EQ(o.GetCreateInfo().commandBufferCount, 1u); }));
    rows.push_back(MakeRow<CommandPool>(
        "CommandPool", "VkCommandPool", kDevice, {kDevice},
        [&](CommandPool& o) { o.Init(device, &s.commandPool, nullptr); },
        [](const CommandPool& o) { EXPECT_EQ(o.GetCreateInfo().queueFamilyIndex, 2u); }));
    rows.push_back(MakeRow<DeferredOperationKHR>("DeferredOperationKHR", "VkDeferredOperationKHR", kDevice, {kDevice},
                                                 [&](DeferredOperationKHR& o) { o.Init(device, nullptr); }));
    rows.push_back(MakeRow<DescriptorPool>(
        "DescriptorPool", "VkDescriptorPool", kDevice, {kDevice},
        [&](DescriptorPool& o) { o.Init(device, &s.descriptorPool, nullptr); },
        [](const DescriptorPool& o) { EXPECT_EQ(o.GetCreateInfo().maxSets, 4u); }));
    rows.push_back(MakeRow<DescriptorSet>(
        "DescriptorSet", "VkDescriptorSet", kDescriptorPool, {kDevice, kDescriptorPool, kSetLayout},
        [&](DescriptorSet& o) { o.Init(device, &s.descriptorSet); },
        [&](const DescriptorSet& o) {
            const VkDescriptorSetAllocateInfo stored = o.GetCreateInfo();
            ASSERT_NE(stored.pSetLayouts, nullptr);
            // The stored array must be at another address than the source. An application may free
            // its array as soon as the create call returns, so keeping the pointer would leave it
            // dangling.
            EXPECT_NE(stored.pSetLayouts, s.descriptorSet.pSetLayouts);
            EXPECT_EQ(stored.pSetLayouts[0], s.setLayout);
        }));
    // The sampler is two levels down, in the binding's immutable sampler array. Init has to walk
    // the bindings to find it.
    rows.push_back(MakeRow<DescriptorSetLayout>(
        "DescriptorSetLayout", "VkDescriptorSetLayout", kDevice, {kDevice, kSampler},
        [&](DescriptorSetLayout& o) { o.Init(device, &s.setLayoutInfo, nullptr); },
        [&](const DescriptorSetLayout& o) {
            const VkDescriptorSetLayoutCreateInfo stored = o.GetCreateInfo();
            ASSERT_EQ(stored.bindingCount, 1u);
            EXPECT_NE(stored.pBindings, s.setLayoutInfo.pBindings);
            EXPECT_EQ(stored.pBindings[0].pImmutableSamplers[0], s.sampler);
        }));
    // Has references but no GetParent, so the row states kNoGetParent even though the device is
    // among the references.
    rows.push_back(MakeRow<DescriptorUpdateTemplate>(
        "DescriptorUpdateTemplate", "VkDescriptorUpdateTemplate", kNoGetParent, {kDevice, kSetLayout, kPipelineLayout},
        [&](DescriptorUpdateTemplate& o) { o.Init(device, &s.updateTemplate, nullptr); },
        [](const DescriptorUpdateTemplate& o) {
            EXPECT_EQ(o.GetCreateInfo().pDescriptorUpdateEntries[0].stride, 8u);
        }));
    // The parent of a device is its physical device. The check follows the copy through two nested
    // pointers, queue info and priorities, to the value 1.0.
    rows.push_back(MakeRow<Device>(
        "Device", "VkDevice", kPhysicalDevice, {kPhysicalDevice},
        [&](Device& o) { o.Init(physicalDevice, &s.device, nullptr); },
        [](const Device& o) { EXPECT_EQ(o.GetCreateInfo().pQueueCreateInfos[0].pQueuePriorities[0], 1.0f); }));
    rows.push_back(MakeRow<DeviceMemory>(
        "DeviceMemory", "VkDeviceMemory", kDevice, {kDevice, kBuffer, kImage},
        [&](DeviceMemory& o) { o.Init(device, &s.memory, nullptr); },
        [](const DeviceMemory& o) {
            EXPECT_EQ(o.GetCreateInfo().allocationSize, 256u);
            // Still 1 although the test runs Init twice, so this value does not count the calls.
            EXPECT_EQ(o.GetModified(), 1u);
        }));
    // The class has GetParent, but 0 says it must return null, although the physical device is
    // registered and referenced. The display is passed as a value that nothing is registered
    // under, so it adds no reference and causes no error.
    rows.push_back(MakeRow<DisplayModeKHR>(
        "DisplayModeKHR", "VkDisplayModeKHR", 0, {kPhysicalDevice},
        [&](DisplayModeKHR& o) { o.Init(physicalDevice, As<VkDisplayKHR>(kUnregistered), &s.displayMode, nullptr); },
        [](const DisplayModeKHR& o) { EXPECT_EQ(o.GetCreateInfo().parameters.refreshRate, 60000u); }));
    rows.push_back(
        MakeRow<Event>("Event", "VkEvent", kDevice, {kDevice}, [&](Event& o) { o.Init(device, &s.event, nullptr); }));
    rows.push_back(MakeRow<Fence>(
        "Fence", "VkFence", kDevice, {kDevice}, [&](Fence& o) { o.Init(device, &s.fence, nullptr); },
        [](const Fence& o) { EXPECT_EQ(o.GetCreateInfo().flags, uint32_t{VK_FENCE_CREATE_SIGNALED_BIT}); }));
    // The create info lists no attachments, so the render pass is the only reference besides the
    // device.
    rows.push_back(MakeRow<Framebuffer>("Framebuffer", "VkFramebuffer", kDevice, {kDevice, kRenderPass},
                                        [&](Framebuffer& o) { o.Init(device, &s.framebuffer, nullptr); }));
    rows.push_back(MakeRow<Image>(
        "Image", "VkImage", kDevice, {kDevice, kSwapchain}, [&](Image& o) { o.Init(device, &s.image, nullptr); },
        [](const Image& o) {
            const SubresourceLayoutGrid grid = o.GetLayoutGrid();
            EXPECT_EQ(grid.GetMipLevels(), 3u);
            EXPECT_EQ(grid.GetArrayLayers(), 2u);
            // One entry for each of the 3 * 2 subresources, all starting in the initial layout of
            // the create info.
            EXPECT_EQ(grid.GetLayouts(), std::vector<VkImageLayout>(6, VK_IMAGE_LAYOUT_PREINITIALIZED));
            const VkImageCreateInfo stored = o.GetCreateInfo();
            ASSERT_NE(stored.pNext, nullptr);
            // The chain holds a single structure, so its type is known and the cast is valid. It
            // checks that the chained structure was stored along with its contents.
            EXPECT_EQ(static_cast<const VkImageSwapchainCreateInfoKHR*>(stored.pNext)->swapchain,
                      As<VkSwapchainKHR>(kSwapchain));
        }));
    rows.push_back(MakeRow<ImageView>("ImageView", "VkImageView", kDevice, {kDevice, kImage},
                                      [&](ImageView& o) { o.Init(device, &s.imageView, nullptr); }));
    // The pipeline layout is named by the token and not by the create info itself, so Init must go
    // through the token array.
    rows.push_back(MakeRow<IndirectCommandsLayoutNV>(
        "IndirectCommandsLayoutNV", "VkIndirectCommandsLayoutNV", kDevice, {kDevice, kPipelineLayout},
        [&](IndirectCommandsLayoutNV& o) { o.Init(device, &s.indirectCommands, nullptr); }));
    rows.push_back(MakeRow<Instance>(
        "Instance", "VkInstance", kNoGetParent, {}, [&](Instance& o) { o.Init(&s.instance, nullptr); },
        [&](const Instance& o) {
            const VkInstanceCreateInfo stored = o.GetCreateInfo();
            ASSERT_NE(stored.pApplicationInfo, nullptr);
            // The nested application info must be a copy of its own, and its name string is then
            // read through that copy.
            EXPECT_NE(stored.pApplicationInfo, &s.application);
            EXPECT_STREQ(stored.pApplicationInfo->pApplicationName, "classes");
        }));
    // Made by pairing and by queue enumeration, which name them; no Init.
    rows.push_back(MakeRow<PhysicalDevice>("PhysicalDevice", "VkHandle", 0, {}, [](PhysicalDevice&) {}));
    // Nothing initialises a queue here, so it keeps the default name, and GetParent has to cope
    // with no parent being set.
    rows.push_back(MakeRow<Queue>("Queue", "VkHandle", 0, {}, [](Queue&) {}));
    rows.push_back(MakeRow<Pipeline>(
        "Pipeline (compute)", "VkPipeline", kDevice, {kDevice, kPipelineLayout, kShaderModule, kPipelineCache},
        [&](Pipeline& o) { o.InitCompute(device, cache, 1, &s.compute); },
        [](const Pipeline& o) {
            EXPECT_STREQ(o.GetComputePipelineCreateInfo().stage.pName, "main");
            // An sType of 0 stands for a create info that was never filled in. That is
            // unambiguous, since neither pipeline structure type has the value 0.
            EXPECT_EQ(o.GetGraphicsPipelineCreateInfo().sType, 0);
        }));
    // The shader module is reached through the stage array, whereas the compute row finds it in
    // the embedded stage. The render pass sorts ahead of the pipeline layout, 0x9 before 0xb.
    rows.push_back(MakeRow<Pipeline>(
        "Pipeline (graphics)", "VkPipeline", kDevice,
        {kDevice, kRenderPass, kPipelineLayout, kShaderModule, kPipelineCache},
        [&](Pipeline& o) { o.InitGraphics(device, cache, 1, &s.graphics); },
        [](const Pipeline& o) {
            EXPECT_EQ(o.GetGraphicsPipelineCreateInfo().stageCount, 1u);
            EXPECT_EQ(o.GetComputePipelineCreateInfo().sType, 0);
        }));
    // This Init takes the deferred operation ahead of the cache and receives no create info. Both
    // handles are referenced, and both create info getters stay empty.
    rows.push_back(MakeRow<Pipeline>(
        "Pipeline (ray tracing KHR)", "VkPipeline", kDevice, {kDevice, kPipelineCache, kDeferred},
        [&](Pipeline& o) { o.InitRayTracingKHR(device, As<VkDeferredOperationKHR>(kDeferred), cache); },
        [](const Pipeline& o) {
            EXPECT_EQ(o.GetComputePipelineCreateInfo().sType, 0);
            EXPECT_EQ(o.GetGraphicsPipelineCreateInfo().sType, 0);
        }));
    // Without a create info there is nothing stored to compare, so the row relies on the name, the
    // parent and the references.
    rows.push_back(MakeRow<Pipeline>("Pipeline (ray tracing NV)", "VkPipeline", kDevice, {kDevice, kPipelineCache},
                                     [&](Pipeline& o) { o.InitRayTracingNV(device, cache, 1); }));
    rows.push_back(MakeRow<PipelineCache>(
        "PipelineCache", "VkPipelineCache", kDevice, {kDevice},
        [&](PipelineCache& o) { o.Init(device, &s.pipelineCache, nullptr); },
        [&](const PipelineCache& o) {
            const VkPipelineCacheCreateInfo stored = o.GetCreateInfo();
            ASSERT_EQ(stored.initialDataSize, 4u);
            // The cache data belongs to the application and must be copied as bytes, not just
            // pointed to.
            EXPECT_NE(stored.pInitialData, s.cacheData);
            EXPECT_EQ(static_cast<const uint8_t*>(stored.pInitialData)[3], 4);
        }));
    rows.push_back(MakeRow<PipelineLayout>("PipelineLayout", "VkPipelineLayout", kDevice, {kDevice, kSetLayout},
                                           [&](PipelineLayout& o) { o.Init(device, &s.pipelineLayout, nullptr); }));
    rows.push_back(
        MakeRow<PrivateDataSlotEXT>("PrivateDataSlotEXT", "VkPrivateDataSlotEXT", kDevice, {kDevice},
                                    [&](PrivateDataSlotEXT& o) { o.Init(device, &s.privateDataSlot, nullptr); }));
    rows.push_back(MakeRow<QueryPool>(
        "QueryPool", "VkQueryPool", kDevice, {kDevice}, [&](QueryPool& o) { o.Init(device, &s.queryPool, nullptr); },
        [](const QueryPool& o) { EXPECT_EQ(o.GetCreateInfo().queryCount, 8u); }));
    // One class covers both versions of the create info. Each Init fills its own, and the other
    // must stay empty so that a reader can tell from sType which one applies.
    rows.push_back(MakeRow<RenderPass>(
        "RenderPass", "VkRenderPass", kDevice, {kDevice},
        [&](RenderPass& o) { o.Init(device, &s.renderPass, nullptr); },
        [](const RenderPass& o) {
            EXPECT_EQ(o.GetRenderPassCreateInfo().attachmentCount, 1u);
            EXPECT_EQ(o.GetRenderPassCreateInfo2().sType, 0);
        }));
    rows.push_back(MakeRow<RenderPass>(
        "RenderPass (2)", "VkRenderPass", kDevice, {kDevice},
        [&](RenderPass& o) { o.Init2(device, &s.renderPass2, nullptr); },
        [](const RenderPass& o) {
            EXPECT_EQ(o.GetRenderPassCreateInfo2().attachmentCount, 1u);
            EXPECT_EQ(o.GetRenderPassCreateInfo().sType, 0);
        }));
    rows.push_back(MakeRow<Sampler>(
        "Sampler", "VkSampler", kDevice, {kDevice, kConversion},
        [&](Sampler& o) { o.Init(device, &s.samplerInfo, nullptr); },
        [](const Sampler& o) { EXPECT_EQ(o.GetCreateInfo().maxLod, 4.0f); }));
    // Like the update template, this class references its device but offers no GetParent.
    rows.push_back(MakeRow<SamplerYcbcrConversion>(
        "SamplerYcbcrConversion", "VkSamplerYcbcrConversion", kNoGetParent, {kDevice},
        [&](SamplerYcbcrConversion& o) { o.Init(device, &s.conversion, nullptr); },
        [](const SamplerYcbcrConversion& o) {
            EXPECT_EQ(o.GetCreateInfo().format, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
        }));
    // The create info does not ask for a signaled state, so the semaphore starts at 0.
    rows.push_back(MakeRow<Semaphore>(
        "Semaphore", "VkSemaphore", kDevice, {kDevice}, [&](Semaphore& o) { o.Init(device, &s.semaphore, nullptr); },
        [](const Semaphore& o) { EXPECT_EQ(o.GetSignaled(), 0); }));
    rows.push_back(MakeRow<ShaderModule>(
        "ShaderModule", "VkShaderModule", kDevice, {kDevice},
        [&](ShaderModule& o) { o.Init(device, &s.shaderModule, nullptr); },
        [&](const ShaderModule& o) {
            const VkShaderModuleCreateInfo stored = o.GetCreateInfo();
            EXPECT_NE(stored.pCode, s.code);
            EXPECT_EQ(stored.pCode[0], 0x07230203u);
        }));
    // A surface belongs to the instance, not to a device. This kind also names a display mode,
    // which becomes its second reference; the headless and Win32 kinds have only the instance.
    rows.push_back(MakeRow<SurfaceKHR>(
        "SurfaceKHR (display plane)", "VkSurfaceKHR", kInstance, {kInstance, kDisplayMode},
        [&](SurfaceKHR& o) { o.InitDisplayPlane(instance, &s.displaySurface, nullptr); },
        [](const SurfaceKHR& o) {
            EXPECT_EQ(o.GetDisplaySurfaceCreateInfo().displayMode, As<VkDisplayModeKHR>(kDisplayMode));
            EXPECT_EQ(o.GetHeadlessSurfaceCreateInfo().sType, 0);
            // Only the Init that was called may fill a create info, so both other kinds have to
            // read as empty.
            EXPECT_EQ(o.GetWin32SurfaceCreateInfo().sType, 0);
        }));
    rows.push_back(MakeRow<SurfaceKHR>(
        "SurfaceKHR (headless)", "VkSurfaceKHR", kInstance, {kInstance},
        [&](SurfaceKHR& o) { o.InitHeadless(instance, &s.headlessSurface, nullptr); },
        [](const SurfaceKHR& o) {
            EXPECT_EQ(o.GetHeadlessSurfaceCreateInfo().sType, VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT);
            EXPECT_EQ(o.GetDisplaySurfaceCreateInfo().sType, 0);
        }));
    rows.push_back(MakeRow<SurfaceKHR>(
        "SurfaceKHR (Win32)", "VkSurfaceKHR", kInstance, {kInstance},
        [&](SurfaceKHR& o) { o.InitWin32(instance, &s.win32Surface, nullptr); },
        [&](const SurfaceKHR& o) { EXPECT_EQ(o.GetWin32SurfaceCreateInfo().hwnd, s.win32Surface.hwnd); }));
    // The parent is the surface, while the device is only referenced. The old swapchain is
    // referenced as well, so its object stays alive for as long as this one does.
    rows.push_back(MakeRow<SwapchainKHR>(
        "SwapchainKHR", "VkSwapchainKHR", kSurface, {kDevice, kSurface, kSwapchain},
        [&](SwapchainKHR& o) { o.Init(device, &s.swapchain, nullptr); },
        [](const SwapchainKHR& o) { EXPECT_EQ(o.GetCreateInfo().minImageCount, 3u); }));
    // Creation through the shared path must give the same name, parent and references as the
    // ordinary Init.
    rows.push_back(MakeRow<SwapchainKHR>("SwapchainKHR (shared)", "VkSwapchainKHR", kSurface,
                                         {kDevice, kSurface, kSwapchain},
                                         [&](SwapchainKHR& o) { o.InitShared(device, 1, &s.swapchain); }));
    rows.push_back(
        MakeRow<ValidationCacheEXT>("ValidationCacheEXT", "VkValidationCacheEXT", kDevice, {kDevice},
                                    [&](ValidationCacheEXT& o) { o.Init(device, &s.validationCache, nullptr); }));
    return rows;
}

// Every class's chain: T : Handle<Basic> : Basic : BasicHandleEx<handle, T> : the typeless base.
template <typename T, typename Basic, typename VulkanHandle>
constexpr bool Chain() {
    // Checks the inheritance of one class from top to bottom at compile time. The last condition
    // makes sure that the class a Basic names as its concrete type is the one built on it. A wrong
    // class there would let a cast through Concrete reach an unrelated type.
    return std::is_base_of_v<Handle<Basic>, T> && std::is_base_of_v<Basic, Handle<Basic>> &&
           std::is_base_of_v<BasicHandleEx<VulkanHandle, T>, Basic> &&
           std::is_base_of_v<detail::TypelessBasicHandleEx, BasicHandleEx<VulkanHandle, T>> &&
           std::is_same_v<typename Basic::Concrete, T>;
}
static_assert(Chain<AccelerationStructureKHR, BasicAccelerationStructureKHR, VkAccelerationStructureKHR>());
// On 64-bit targets a Vulkan handle such as VkBuffer is a pointer to its own opaque struct, so
// this spelling and VkBuffer are the same type.
static_assert(Chain<Buffer, BasicBuffer, VkBuffer_T*>());
static_assert(Chain<BufferView, BasicBufferView, VkBufferView>());
static_assert(Chain<CommandBuffer, BasicCommandBuffer, VkCommandBuffer>());
static_assert(Chain<CommandPool, BasicCommandPool, VkCommandPool>());
static_assert(Chain<DeferredOperationKHR, BasicDeferredOperationKHR, VkDeferredOperationKHR>());
static_assert(Chain<DescriptorPool, BasicDescriptorPool, VkDescriptorPool>());
static_assert(Chain<DescriptorSet, BasicDescriptorSet, VkDescriptorSet>());
static_assert(Chain<DescriptorSetLayout, BasicDescriptorSetLayout, VkDescriptorSetLayout>());
static_assert(Chain<DescriptorUpdateTemplate, BasicDescriptorUpdateTemplate, VkDescriptorUpdateTemplate>());
static_assert(Chain<Device, BasicDevice, VkDevice>());
static_assert(Chain<DeviceMemory, BasicDeviceMemory, VkDeviceMemory>());
static_assert(Chain<DisplayModeKHR, BasicDisplayModeKHR, VkDisplayModeKHR>());
static_assert(Chain<Event, BasicEvent, VkEvent>());
static_assert(Chain<Fence, BasicFence, VkFence>());
static_assert(Chain<Framebuffer, BasicFramebuffer, VkFramebuffer>());
static_assert(Chain<Image, BasicImage, VkImage>());
static_assert(Chain<ImageView, BasicImageView, VkImageView>());
static_assert(Chain<IndirectCommandsLayoutNV, BasicIndirectCommandsLayoutNV, VkIndirectCommandsLayoutNV>());
static_assert(Chain<Instance, BasicInstance, VkInstance>());
static_assert(Chain<PhysicalDevice, BasicPhysicalDevice, VkPhysicalDevice>());
static_assert(Chain<Pipeline, BasicPipeline, VkPipeline>());
static_assert(Chain<PipelineCache, BasicPipelineCache, VkPipelineCache>());
static_assert(Chain<PipelineLayout, BasicPipelineLayout, VkPipelineLayout>());
// The extension's handle type is an alias of the core one in the Vulkan headers, hence the struct
// name without the suffix.
static_assert(Chain<PrivateDataSlotEXT, BasicPrivateDataSlotEXT, VkPrivateDataSlot_T*>());
static_assert(Chain<QueryPool, BasicQueryPool, VkQueryPool>());
static_assert(Chain<Queue, BasicQueue, VkQueue>());
static_assert(Chain<RenderPass, BasicRenderPass, VkRenderPass>());
static_assert(Chain<Sampler, BasicSampler, VkSampler>());
static_assert(Chain<SamplerYcbcrConversion, BasicSamplerYcbcrConversion, VkSamplerYcbcrConversion>());
static_assert(Chain<Semaphore, BasicSemaphore, VkSemaphore>());
static_assert(Chain<ShaderModule, BasicShaderModule, VkShaderModule>());
static_assert(Chain<SurfaceKHR, BasicSurfaceKHR, VkSurfaceKHR>());
static_assert(Chain<SwapchainKHR, BasicSwapchainKHR, VkSwapchainKHR>());
static_assert(Chain<ValidationCacheEXT, BasicValidationCacheEXT, VkValidationCacheEXT>());
// Buffers and images get memory bound to them and share a base for it. The view is the
// counterexample: it refers to a buffer but is not bound to memory itself.
static_assert(std::is_base_of_v<MemoryBoundResourceHandle, Handle<BasicBuffer>> &&
              std::is_base_of_v<MemoryBoundResourceHandle, Handle<BasicImage>> &&
              !std::is_base_of_v<MemoryBoundResourceHandle, Handle<BasicBufferView>>);
static_assert(std::is_abstract_v<detail::TypelessBasicHandleEx>);

using ClassesTest = ObjectsTest;

// Initialised twice, as when two trackers observe one creation: one copy of
// each reference and a fresh copy of the create info.
TEST_F(ClassesTest, EveryClassAfterItsInit) {
    // Declared ahead of the rows because their lambdas keep referring to it until the loop ends.
    const Sources sources;
    std::vector<std::string> classes;
    for (const Row& row : Rows(sources)) {
        SCOPED_TRACE(row.what);
        // Each row starts from a fresh world. Objects left by the row before would still be
        // registered under 0x100, and Make would return null for a different class.
        GetHandleRegistry().Clear();
        MakeWorld();
        // Lies outside the values used by MakeWorld, so this is a new object and not one of those
        // the create infos name.
        Object* object = row.make(0x100);
        ASSERT_NE(object, nullptr);
        // The default name until Init sets the class's own. The rows without an Init expect it to
        // remain.
        EXPECT_EQ(object->GetName(), "VkHandle");
        row.init(object);
        row.init(object);
        EXPECT_EQ(object->GetObjectType(), row.type);
        EXPECT_EQ(object->GetName(), row.name);
        // After two Inits each handle must still appear once. For the graphics pipeline the list
        // reads 0x3, 0x9, 0xb, 0xc, 0x11.
        EXPECT_EQ(Handles(object->GetReferences()), row.references);
        // Exactly the live bit: the objects it references must not hold it in return, or the
        // shared bit would be set too.
        EXPECT_EQ(object->GetStatus().flags, kStatusLive);
        row.check(object);
        // "Pipeline (compute)" is cut to "Pipeline". A name without a space stays whole, because
        // find then returns npos and substr takes everything.
        classes.push_back(row.what.substr(0, row.what.find(' ')));
    }
    // unique removes only equal neighbours, so the four Pipeline rows count once only because they
    // are adjacent. Moving one of them elsewhere in the table would raise the count.
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    // Adding a class means adding its row and raising this number; a row for a further variant of
    // a known class leaves it as it is.
    EXPECT_EQ(classes.size(), 35u);
}

// Init with an unknown handle must still store the create info, but set neither parent nor
// reference. Registering the device later does not repair this by itself: its use count stays 1
// until the buffer is initialised again.
TEST_F(ClassesTest, HandlesThatAreNotRegisteredLeaveNoTrace) {
    const Sources sources;
    Buffer* buffer = Make<Buffer>(0x100);
    buffer->Init(As<VkDevice>(kDevice), &sources.buffer, nullptr);  // the device was made while tracking was off
    EXPECT_EQ(buffer->GetParent(), nullptr);
    EXPECT_TRUE(buffer->GetReferences().empty());
    EXPECT_EQ(buffer->GetCreateInfo().size, 64u);

    Device* device = Make<Device>(kDevice);
    EXPECT_EQ(device->GetStatus().useCount, 1u);
    buffer->Init(As<VkDevice>(kDevice), &sources.buffer, nullptr);
    EXPECT_EQ(buffer->GetParent(), device);
    // One hold by the registry and one by the buffer, which also sets the shared bit checked next.
    EXPECT_EQ(device->GetStatus().useCount, 2u);
    EXPECT_EQ(device->GetStatus().flags, kStatusLive | kStatusShared);
}

// An object initialised again after its parent's value went to a new object
// (the old one lingering as a zombie that this object still references) holds
// the new parent: its parent pointer stays valid once the new one is destroyed.
TEST_F(ClassesTest, ParentOfAReinitialisedObjectIsTheOneItHolds) {
    const Sources sources;
    Make<Device>(kDevice);
    Buffer* buffer = Make<Buffer>(kBuffer);
    buffer->Init(As<VkDevice>(kDevice), &sources.buffer, nullptr);
    GetHandleRegistry().Unregister(kDevice);  // a zombie: the buffer holds it
    // The value is free for a live object again, since the first device is only a zombie. Two
    // devices with the same handle value now exist side by side.
    Device* second = Make<Device>(kDevice);
    const std::weak_ptr<Object> watched = Watch(second);
    buffer->Init(As<VkDevice>(kDevice), &sources.buffer, nullptr);
    ASSERT_EQ(buffer->GetParent(), second);
    // A set that kept only the first entry of a value would refuse the second device here. The
    // buffer would then point to a parent that it does not hold.
    EXPECT_EQ(Handles(buffer->SnapshotReferences()), (std::vector<uint64_t>{kDevice, kDevice}));  // both held
    // Takes away the registry's hold on the second device. Only the buffer's reference keeps it
    // alive, and the parent pointer is followed below to prove that it is still valid.
    GetHandleRegistry().Unregister(kDevice);
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(buffer->GetParent()->GetHandle(), kDevice);
}

// The object type only decides whether a reference is taken at all. The object itself is looked up
// by handle value, so an event at 0x42 is found for each listed type.
TEST_F(ClassesTest, ReferencesByObjectType) {
    const VkObjectType listed[] = {VK_OBJECT_TYPE_INSTANCE,
                                   VK_OBJECT_TYPE_PHYSICAL_DEVICE,
                                   VK_OBJECT_TYPE_DEVICE,
                                   VK_OBJECT_TYPE_QUEUE,
                                   VK_OBJECT_TYPE_SEMAPHORE,
                                   VK_OBJECT_TYPE_COMMAND_BUFFER,
                                   VK_OBJECT_TYPE_FENCE,
                                   VK_OBJECT_TYPE_DEVICE_MEMORY,
                                   VK_OBJECT_TYPE_BUFFER,
                                   VK_OBJECT_TYPE_IMAGE,
                                   VK_OBJECT_TYPE_EVENT,
                                   VK_OBJECT_TYPE_QUERY_POOL,
                                   VK_OBJECT_TYPE_BUFFER_VIEW,
                                   VK_OBJECT_TYPE_IMAGE_VIEW,
                                   VK_OBJECT_TYPE_SHADER_MODULE,
                                   VK_OBJECT_TYPE_PIPELINE_CACHE,
                                   VK_OBJECT_TYPE_PIPELINE_LAYOUT,
                                   VK_OBJECT_TYPE_RENDER_PASS,
                                   VK_OBJECT_TYPE_PIPELINE,
                                   VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT,
                                   VK_OBJECT_TYPE_SAMPLER,
                                   VK_OBJECT_TYPE_DESCRIPTOR_POOL,
                                   VK_OBJECT_TYPE_DESCRIPTOR_SET,
                                   VK_OBJECT_TYPE_FRAMEBUFFER,
                                   VK_OBJECT_TYPE_COMMAND_POOL,
                                   VK_OBJECT_TYPE_SURFACE_KHR,
                                   VK_OBJECT_TYPE_SWAPCHAIN_KHR,
                                   VK_OBJECT_TYPE_DISPLAY_KHR,
                                   VK_OBJECT_TYPE_DISPLAY_MODE_KHR,
                                   VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT,
                                   VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE,
                                   VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT,
                                   VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR,
                                   VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION,
                                   VK_OBJECT_TYPE_VALIDATION_CACHE_EXT,
                                   VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_NV,
                                   VK_OBJECT_TYPE_PERFORMANCE_CONFIGURATION_INTEL,
                                   VK_OBJECT_TYPE_DEFERRED_OPERATION_KHR,
                                   VK_OBJECT_TYPE_INDIRECT_COMMANDS_LAYOUT_NV,
                                   VK_OBJECT_TYPE_PRIVATE_DATA_SLOT_EXT};
    const VkObjectType unlisted[] = {VK_OBJECT_TYPE_UNKNOWN, VK_OBJECT_TYPE_CU_MODULE_NVX,
                                     VK_OBJECT_TYPE_BUFFER_COLLECTION_FUCHSIA, VK_OBJECT_TYPE_MICROMAP_EXT};
    // Keeps the list from losing or gaining an entry unnoticed; it has to be changed together with
    // the list.
    static_assert(std::size(listed) == 40);
    Make<Event>(0x42);  // any type: the registry is keyed by value
    for (VkObjectType type : listed) {
        SCOPED_TRACE(type);
        Buffer* buffer = Make<Buffer>(0x100);
        buffer->AddReferenceByType(type, 0x42);
        // An unregistered value is skipped silently, so the set must contain 0x42 and nothing
        // else.
        buffer->AddReferenceByType(type, 0x43);  // not registered
        EXPECT_EQ(Handles(buffer->GetReferences()), (std::vector<uint64_t>{0x42}));
        // Nothing else holds the buffer, so it dies here and the next round gets a new one without
        // references. Otherwise one type's reference would hide that the next type added none.
        GetHandleRegistry().Unregister(0x100);
    }
    // For these types even the registered value 0x42 must be ignored, without an error.
    for (VkObjectType type : unlisted) {
        SCOPED_TRACE(type);
        Buffer* buffer = Make<Buffer>(0x100);
        buffer->AddReferenceByType(type, 0x42);
        EXPECT_TRUE(buffer->GetReferences().empty());
        GetHandleRegistry().Unregister(0x100);
    }
}

}  // namespace
}  // namespace zuv::vulkan::test
