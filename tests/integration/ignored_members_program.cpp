// Valid Vulkan that leaves pointers dangling where the Vulkan rules make them
// ignored, and an object-query request on the instance create info's own
// chain. Each case runs alone (its name is the argument) and prints what it
// did; a run through a layer must end the same way as a run without it.
//   begin-primary          a primary command buffer begun with a dangling pInheritanceInfo
//   pipeline-states        pipelines whose subpass has no depth/stencil (no colour) attachment
//                          with a dangling pDepthStencilState (pColorBlendState), of both
//                          render pass calls and of dynamic rendering
//   imageless-framebuffer  an imageless framebuffer with a dangling pAttachments
//   request-on-instance    a 24-byte request of sType 0 on VkInstanceCreateInfo's chain

#include <sys/mman.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Each case function makes its own Context, passes Vulkan a pointer that must not be followed or a
// request that must not be overread, and prints a line once its calls have succeeded. The bad
// addresses lie in unmapped memory, so code that reads through them normally faults instead of
// finding harmless bytes. CHECK prints a failing call to stdout and returns 1 from the function
// around it, so it fits only functions that return int. main hands the case's result on as the
// exit code.
#define CHECK(call)                                                           \
    do {                                                                      \
        const VkResult result_ = (call);                                      \
        if (result_ != VK_SUCCESS) {                                          \
            std::printf("%s failed: %d\n", #call, static_cast<int>(result_)); \
            return 1;                                                         \
        }                                                                     \
    } while (0)

// An address that leads nowhere: a page that was mapped and is gone again.
template <typename T>
const T* Dangling() {
    // The static belongs to one instantiation, so each type T maps and unmaps a page once and then
    // keeps returning the same address. The address is not null, which matters: an ordinary null
    // check does not filter it out, and only code that knows the rule for the member leaves it
    // alone. Being the start of a page, it is also aligned for the structures used here.
    static void* page = nullptr;
    if (page == nullptr) {
        page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(page, 4096);
    }
    return static_cast<const T*>(page);
}

// The object-query request as a client lays it out: sType 0 and 24 bytes.
struct Request {
    // With 8-byte pointers the size is 4 bytes of sType, 4 of padding and two pointers of 8, which
    // makes 24. pNext lies at offset 8 as in Vulkan's own chain structures, so a chain walk can
    // step over the request.
    VkStructureType sType;
    const void* pNext;
    void (*callback)(const void* table);
};
// Turns true only when something calls OnTable while the instance is made. The last case prints it
// but does not let it change the exit code, so a run in which nobody answers the request succeeds
// too.
bool offered = false;
void OnTable(const void*) { offered = true; }

// main() { } as a vertex shader.
const uint32_t kVertexShader[] = {
    0x07230203, 0x00010000, 0, 5,          0,  // header, bound 5
    0x00020011, 1,                             // OpCapability Shader
    0x0003000E, 0,          1,                 // OpMemoryModel Logical GLSL450
    0x0005000F, 0,          1, 0x6E69616D, 0,  // OpEntryPoint Vertex %1 "main"
    0x00020013, 2,                             // %2 = OpTypeVoid
    0x00030021, 3,          2,                 // %3 = OpTypeFunction %2
    0x00050036, 2,          1, 0,          3,  // %1 = OpFunction %2 None %3
    0x000200F8, 4,                             // %4 = OpLabel
    0x000100FD,                                // OpReturn
    0x00010038,                                // OpFunctionEnd
};

// Owns the instance and the device of one case. The handles start as null so that the destructor
// can tell how far Create got. Objects made from the device are not known here; a case destroys
// them itself before its Context goes out of scope.
struct Context {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t family = 0;

    // The device goes first because it must not outlive its instance. If vkCreateInstance
    // succeeded and vkCreateDevice failed, only the instance is destroyed.
    ~Context() {
        if (device) vkDestroyDevice(device, nullptr);
        if (instance) vkDestroyInstance(instance, nullptr);
    }

    // Returns 0 when both handles are made and 1 otherwise. instanceChain becomes the pNext of the
    // instance create info, so what it points to must stay valid until vkCreateInstance has
    // returned. Meant for one call per Context, as a second would overwrite the handles the
    // destructor needs.
    int Create(const void* instanceChain = nullptr) {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.pApplicationName = "ignored members";
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, instanceChain};
        instanceInfo.pApplicationInfo = &app;
        CHECK(vkCreateInstance(&instanceInfo, nullptr, &instance));
        // Room for one device is enough. On a machine with two, the call fills in the first and
        // returns VK_INCOMPLETE, which is a good result here and the reason why CHECK is not used.
        uint32_t count = 1;
        const VkResult enumerated = vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
        if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) {
            std::printf("no physical device\n");
            return 1;
        }
        uint32_t families = 0;
        // Only the number of families is fetched. The index used is 0, so one family is enough to
        // make it a valid index.
        vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &families, nullptr);
        if (families == 0) return 1;
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queueInfo.queueFamilyIndex = family;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        // The chain runs from deviceInfo to features12 to features13. The dynamic rendering
        // pipelines need the 1.3 feature and the framebuffer case the 1.2 one, but all cases share
        // this device setup, so a driver that lacks either feature fails vkCreateDevice for each
        // of them.
        VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        features13.dynamicRendering = VK_TRUE;
        VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &features13};
        features12.imagelessFramebuffer = VK_TRUE;
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features12};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        CHECK(vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device));
        return 0;
    }
};

// The command buffer is recorded empty and never submitted, since beginning it is the step that
// meets the dangling pointer.
int BeginPrimary() {
    Context c;
    if (c.Create() != 0) return 1;
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = c.family;
    VkCommandPool pool;
    CHECK(vkCreateCommandPool(c.device, &poolInfo, nullptr, &pool));
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool;
    // The level is what makes pInheritanceInfo ignored. For a secondary command buffer Vulkan
    // would read the structure, and the dangling pointer would be invalid use.
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commandBuffer;
    CHECK(vkAllocateCommandBuffers(c.device, &allocate, &commandBuffer));
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.pInheritanceInfo = Dangling<VkCommandBufferInheritanceInfo>();
    CHECK(vkBeginCommandBuffer(commandBuffer, &begin));
    CHECK(vkEndCommandBuffer(commandBuffer));
    // Destroying the pool also frees the command buffer allocated from it.
    vkDestroyCommandPool(c.device, pool, nullptr);
    std::printf("primary command buffer begun and ended\n");
    return 0;
}

// The same for render passes of either create call: their attachment and
// subpass structures share the member names.
template <typename Attachment, typename Subpass, typename Reference, typename Info>
void Describe(Attachment (&attachments)[2], Subpass& subpass, const Reference& colorRef, const Reference& depthRef,
              bool color, bool depth, Info& info) {
    // Index 0 is the colour attachment and index 1 the depth attachment, matching the indices in
    // the references that MakeRenderPass passes in. Both are described whatever the subpass uses,
    // so the pass always has two attachments.
    attachments[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    attachments[1].format = VK_FORMAT_D32_SFLOAT;
    for (Attachment& a : attachments) {
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // The final layout may not be undefined, so it has to be set. The initial layout is left
        // at the caller's zero, which is VK_IMAGE_LAYOUT_UNDEFINED and is allowed there.
        a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = color ? 1 : 0;
    // Only addresses are stored here and in info below. The references, the subpass and the
    // attachments must therefore live until the caller has made its create call.
    subpass.pColorAttachments = color ? &colorRef : nullptr;
    subpass.pDepthStencilAttachment = depth ? &depthRef : nullptr;
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
}

// A render pass of one subpass using a colour attachment, a depth attachment or both.
VkResult MakeRenderPass(VkDevice device, bool color, bool depth, bool second, VkRenderPass* pass) {
    // Both branches describe the same pass; second only chooses the structures and the call that
    // carry it. The result is returned unchecked for the caller to test, and the caller owns the
    // pass. Each branch makes its create call while the locals that info points to are still
    // alive.
    if (!second) {
        VkAttachmentDescription attachments[2] = {};
        const VkAttachmentReference colorRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        const VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        Describe(attachments, subpass, colorRef, depthRef, color, depth, info);
        return vkCreateRenderPass(device, &info, nullptr, pass);
    }
    // These structures carry an sType in every array element, and Describe does not set it, so it
    // has to be given here. The references of this version also name the image aspect.
    VkAttachmentDescription2 attachments[2] = {{VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2},
                                               {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2}};
    const VkAttachmentReference2 colorRef{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT};
    const VkAttachmentReference2 depthRef{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 1,
                                          VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_DEPTH_BIT};
    VkSubpassDescription2 subpass{VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    VkRenderPassCreateInfo2 info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
    Describe(attachments, subpass, colorRef, depthRef, color, depth, info);
    return vkCreateRenderPass2(device, &info, nullptr, pass);
}

// Builds six pipelines on one device, with the shader module, the layout and the fixed states
// shared between them. From case to case only the render pass, the pNext chain and the two state
// pointers under test change.
int PipelineStates() {
    Context c;
    if (c.Create() != 0) return 1;
    VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes while the array holds 32-bit words: 29 words give 116.
    moduleInfo.codeSize = sizeof kVertexShader;
    moduleInfo.pCode = kVertexShader;
    VkShaderModule module;
    CHECK(vkCreateShaderModule(c.device, &moduleInfo, nullptr, &module));
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkPipelineLayout layout;
    CHECK(vkCreatePipelineLayout(c.device, &layoutInfo, nullptr, &layout));

    // The vertex stage is the only one, and its name must match the entry point in the module
    // above.
    const VkPipelineShaderStageCreateInfo stage{
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, module, "main"};
    const VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    const VkViewport viewport{0, 0, 16, 16, 0, 1};
    const VkRect2D scissor{{0, 0}, {16, 16}};
    const VkPipelineViewportStateCreateInfo viewportState{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &viewport, 1, &scissor};
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Used when the subpass does have a depth attachment. The members left at zero keep the depth
    // and stencil tests off.
    const VkPipelineDepthStencilStateCreateInfo depthStencil{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendAttachmentState blendAttachment{};
    blendAttachment.colorWriteMask = 0xF;
    // Its one blend attachment matches the single colour attachment of the colour cases.
    const VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
                                                         nullptr,
                                                         0,
                                                         VK_FALSE,
                                                         VK_LOGIC_OP_COPY,
                                                         1,
                                                         &blendAttachment};

    // Each row sets exactly one of color and depth, so exactly one of the two state pointers
    // dangles per pipeline. second has no effect in the dynamic rendering rows, which make no
    // render pass.
    struct Case {
        const char* name;
        bool color, depth, second, dynamicRendering;
    };
    const Case cases[] = {
        {"vkCreateRenderPass, colour only", true, false, false, false},
        {"vkCreateRenderPass, depth only", false, true, false, false},
        {"vkCreateRenderPass2, colour only", true, false, true, false},
        {"vkCreateRenderPass2, depth only", false, true, true, false},
        {"dynamic rendering, colour only", true, false, false, true},
        {"dynamic rendering, depth only", false, true, false, true},
    };
    for (const Case& k : cases) {
        // Stays null for dynamic rendering, which tells Vulkan to take the attachment formats from
        // the chained structure instead.
        VkRenderPass pass = VK_NULL_HANDLE;
        if (!k.dynamicRendering) CHECK(MakeRenderPass(c.device, k.color, k.depth, k.second, &pass));
        const VkFormat colorFormat = VK_FORMAT_R8G8B8A8_UNORM;
        // Filled in every round but chained only for dynamic rendering. A colour count of 0 or an
        // undefined depth format says that there is no such attachment, and this is what makes the
        // matching state ignored without a render pass.
        VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        rendering.colorAttachmentCount = k.color ? 1 : 0;
        rendering.pColorAttachmentFormats = k.color ? &colorFormat : nullptr;
        rendering.depthAttachmentFormat = k.depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_UNDEFINED;

        VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        info.pNext = k.dynamicRendering ? &rendering : nullptr;
        info.stageCount = 1;
        info.pStages = &stage;
        info.pVertexInputState = &vertexInput;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewportState;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        // Ignored for a subpass without such attachments: left dangling.
        info.pDepthStencilState = k.depth ? &depthStencil : Dangling<VkPipelineDepthStencilStateCreateInfo>();
        // In the first row this points to colorBlend while the depth state dangles; in the second
        // row it is the other way round.
        info.pColorBlendState = k.color ? &colorBlend : Dangling<VkPipelineColorBlendStateCreateInfo>();
        info.layout = layout;
        info.renderPass = pass;
        VkPipeline pipeline;
        CHECK(vkCreateGraphicsPipelines(c.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline));
        std::printf("pipeline made: %s\n", k.name);
        vkDestroyPipeline(c.device, pipeline, nullptr);
        // Each round made its own pass, if it made one at all, so it is destroyed before the next.
        if (pass) vkDestroyRenderPass(c.device, pass, nullptr);
    }
    vkDestroyPipelineLayout(c.device, layout, nullptr);
    vkDestroyShaderModule(c.device, module, nullptr);
    return 0;
}

int ImagelessFramebuffer() {
    Context c;
    if (c.Create() != 0) return 1;
    VkRenderPass pass;
    // The subpass uses colour only, yet the pass still has two attachments, so the framebuffer has
    // to describe two images.
    CHECK(MakeRenderPass(c.device, true, false, false, &pass));
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkFramebufferAttachmentImageInfo image{VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENT_IMAGE_INFO};
    image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    image.width = 16;
    image.height = 16;
    image.layerCount = 1;
    image.viewFormatCount = 1;
    image.pViewFormats = &format;
    // Both entries start with the same size and layer count. The second then gets the usage and
    // format of the depth attachment, so that entry i fits attachment i of the render pass. The
    // format pointers lead to locals that must live until the framebuffer is made.
    VkFramebufferAttachmentImageInfo images[2] = {image, image};
    images[1].usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    const VkFormat depthFormat = VK_FORMAT_D32_SFLOAT;
    images[1].pViewFormats = &depthFormat;
    const VkFramebufferAttachmentsCreateInfo attachments{VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENTS_CREATE_INFO, nullptr,
                                                         2, images};
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, &attachments};
    // This flag is what makes pAttachments ignored: the chained structure describes the images
    // instead. attachmentCount is still read and must equal both the count in that structure and
    // the number of attachments in the pass.
    info.flags = VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT;
    info.renderPass = pass;
    info.attachmentCount = 2;
    info.pAttachments = Dangling<VkImageView>();  // ignored for an imageless framebuffer
    info.width = 16;
    info.height = 16;
    info.layers = 1;
    VkFramebuffer framebuffer;
    CHECK(vkCreateFramebuffer(c.device, &info, nullptr, &framebuffer));
    vkDestroyFramebuffer(c.device, framebuffer, nullptr);
    vkDestroyRenderPass(c.device, pass, nullptr);
    std::printf("imageless framebuffer made\n");
    return 0;
}

// Hangs the request directly on the instance create info, not on the application info. Success
// means that the instance is made, whether or not anybody called back.
int RequestOnInstance() {
    // Behind the request, a node of a structure that VkInstanceCreateInfo takes.
    // The request ends where the mapped memory ends: nothing may read past it.
    auto* pages =
        static_cast<unsigned char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // Mapping two pages and giving back the second leaves a hole right behind the first, where a
    // separate mapping could have had a neighbour. With 4096-byte pages, reading byte 4096 faults.
    munmap(pages + 4096, 4096);
    // With a 24-byte request this is offset 4072, so the callback fills bytes 4088 to 4095, the
    // last ones mapped. The sType written below has the value 0, the same as VkApplicationInfo,
    // which takes 48 bytes on a 64-bit build; copying the node as that structure would run 24
    // bytes into the hole.
    auto* request = reinterpret_cast<Request*>(pages + 4096 - sizeof(Request));
    // Its counts are zero, so it switches nothing on. It gives the request a pNext that a chain
    // walk has to follow correctly.
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    *request = {VK_STRUCTURE_TYPE_APPLICATION_INFO, &features, &OnTable};
    Context c;
    if (c.Create(request) != 0) return 1;
    std::printf("instance made; request offered: %s\n", offered ? "yes" : "no");
    return 0;
}

}  // namespace

// A missing or unknown name prints the usage and returns 2, which keeps a wrong call apart from a
// case that failed with 1.
int main(int argc, char** argv) {
    const std::string name = argc > 1 ? argv[1] : "";
    if (name == "begin-primary") return BeginPrimary();
    if (name == "pipeline-states") return PipelineStates();
    if (name == "imageless-framebuffer") return ImagelessFramebuffer();
    if (name == "request-on-instance") return RequestOnInstance();
    std::printf("usage: %s begin-primary|pipeline-states|imageless-framebuffer|request-on-instance\n", argv[0]);
    return 2;
}
