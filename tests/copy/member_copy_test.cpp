// How members are copied beyond what the registry-driven round trip covers:
// null and empty arrays and strings, implicit counts, members that another
// member makes ignored, blobs, unions and pointers kept by value.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "copy/copy_helpers.h"
#include "copy/deep_copy.h"
#include "tests/copy/allocation_tracker.h"
#include "tests/copy/copy_test_support.h"

namespace zuv::test {
namespace {

using vulkan::CopyContext;
using vulkan::DeepCopy;

// Covers the two ways an array can have no elements, a null pointer and a zero count. Both give a
// null pointer in the copy, while the count member is carried over as the caller wrote it. Code
// that reads a copy therefore has to test the pointer, since a count of 3 can stand beside a null
// array.
TEST(MemberCopy, ArraysWithoutElementsStayNullAndKeepTheirCount) {
    const VkDescriptorSetLayout layouts[2] = {FakeHandle<VkDescriptorSetLayout>(1),
                                              FakeHandle<VkDescriptorSetLayout>(2)};
    struct Case {
        uint32_t count;
        const VkDescriptorSetLayout* layouts;
        bool copied;
    };
    // The first case has a count of 3 and no array, the second an array that a count of 0 makes
    // empty, and the third is the ordinary one, which shows that the null results come from the
    // inputs and not from a copy that drops the member.
    for (const Case& c : {Case{3, nullptr, false}, Case{0, layouts, false}, Case{2, layouts, true}}) {
        const VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, c.count,
                                              c.layouts};
        const DeepCopy<VkPipelineLayoutCreateInfo> copy(&info);
        EXPECT_EQ(copy.setLayoutCount, c.count);
        if (!c.copied) {
            EXPECT_EQ(copy.pSetLayouts, nullptr);
            continue;
        }
        // The assertion stops the test here on null, because the comparisons below read through
        // the pointer.
        ASSERT_NE(copy.pSetLayouts, nullptr);
        EXPECT_NE(copy.pSetLayouts, layouts);
        // The block behind the array is exactly as large as the two handles, so nothing else was
        // allocated with it and no spare room was added.
        EXPECT_EQ(BlockSize(copy.pSetLayouts), sizeof layouts);
        EXPECT_EQ(std::memcmp(copy.pSetLayouts, layouts, sizeof layouts), 0);
    }
}

// Follows strings through two levels, as members of a nested structure and as elements of an array
// of pointers. An empty string has to stay distinct from a null one: the first becomes a copied
// terminator, the second stays null.
TEST(MemberCopy, StringsAndStringArraysKeepNullsAndEmptyStrings) {
    // The null in the middle shows that the copy handles each entry by itself: it must neither
    // stop at the null nor close the gap, so the third name keeps index 2.
    const char* extensions[3] = {"VK_KHR_surface", nullptr, "VK_KHR_win32_surface"};
    const VkApplicationInfo application{
        VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "", 1, nullptr, 2, VK_API_VERSION_1_2};
    const VkInstanceCreateInfo info{
        VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &application, 0, nullptr, 3, extensions};
    const DeepCopy<VkInstanceCreateInfo> copy(&info);

    ASSERT_NE(copy.pApplicationInfo, nullptr);
    // A different address proves that the nested structure was copied and not merely pointed to,
    // so the copy can outlive `application`.
    EXPECT_NE(copy.pApplicationInfo, &application);
    ASSERT_NE(copy.pApplicationInfo->pApplicationName, nullptr);
    EXPECT_EQ(copy.pApplicationInfo->pApplicationName[0], '\0');
    EXPECT_EQ(copy.pApplicationInfo->pEngineName, nullptr);
    EXPECT_EQ(copy.pApplicationInfo->apiVersion, VK_API_VERSION_1_2);

    EXPECT_EQ(copy.enabledLayerCount, 0u);
    EXPECT_EQ(copy.ppEnabledLayerNames, nullptr);
    ASSERT_EQ(copy.enabledExtensionCount, 3u);
    ASSERT_NE(copy.ppEnabledExtensionNames, nullptr);
    EXPECT_STREQ(copy.ppEnabledExtensionNames[0], "VK_KHR_surface");
    // `EXPECT_STREQ` above compares only the text and would also pass for a shared pointer, so the
    // address is compared as well.
    EXPECT_NE(copy.ppEnabledExtensionNames[0], extensions[0]);
    EXPECT_EQ(copy.ppEnabledExtensionNames[1], nullptr);
    EXPECT_STREQ(copy.ppEnabledExtensionNames[2], "VK_KHR_win32_surface");
    // An empty string takes one byte; the null entry takes none.
    EXPECT_EQ(
        PiecesFillOneBlock({PieceOf(copy.pApplicationInfo), StringPiece(copy.pApplicationInfo->pApplicationName),
                            PieceOf(copy.ppEnabledExtensionNames, 3), StringPiece(copy.ppEnabledExtensionNames[0]),
                            StringPiece(copy.ppEnabledExtensionNames[2])}),
        std::vector<std::string>{});
}

// Covers two arrays whose length is not given as an element count. Sample mask words follow from
// the number of samples, and code words follow from a size in bytes. The two round in opposite
// directions: the mask rounds up to whole words, the code rounds down.
TEST(MemberCopy, ImplicitCountsOfSampleMasksAndShaderCode) {
    const VkSampleMask masks[2] = {0xFFFFFFFFu, 0x0000FFFFu};
    struct MaskCase {
        VkSampleCountFlagBits samples;
        const VkSampleMask* mask;
        size_t words;
    };
    // One mask word covers 32 samples. 64 samples need 64 / 32 = 2 words, 32 samples need exactly
    // 1, and 4 samples still need a whole word. The last case has no mask, and the sample count
    // alone must not produce one.
    for (const MaskCase& c :
         {MaskCase{VK_SAMPLE_COUNT_64_BIT, masks, 2}, MaskCase{VK_SAMPLE_COUNT_4_BIT, masks, 1},
          MaskCase{VK_SAMPLE_COUNT_32_BIT, masks, 1}, MaskCase{VK_SAMPLE_COUNT_64_BIT, nullptr, 0}}) {
        VkPipelineMultisampleStateCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        info.rasterizationSamples = c.samples;
        info.pSampleMask = c.mask;
        const DeepCopy<VkPipelineMultisampleStateCreateInfo> copy(&info);
        if (c.words == 0) {
            EXPECT_EQ(copy.pSampleMask, nullptr);
            continue;
        }
        ASSERT_NE(copy.pSampleMask, nullptr);
        // Both source words are there in each case with a mask, so comparing the contents alone
        // would not notice one word too many. The block size does: 4 bytes for 4 or 32 samples, 8
        // for 64.
        EXPECT_EQ(BlockSize(copy.pSampleMask), c.words * sizeof(VkSampleMask)) << c.samples;
        EXPECT_EQ(std::memcmp(copy.pSampleMask, masks, c.words * sizeof(VkSampleMask)), 0);
    }

    const uint32_t code[2] = {0x07230203u, 0x00010000u};
    struct CodeCase {
        size_t codeSize;
        size_t words;
    };
    // Only whole 4-byte words are copied: 8 bytes give 2 words, 6 give 6 / 4 = 1 and leave the
    // last two bytes out, and 3 give none. With no whole word the pointer becomes null, just as
    // for a size of 0.
    for (const CodeCase& c : {CodeCase{8, 2}, CodeCase{6, 1}, CodeCase{4, 1}, CodeCase{3, 0}, CodeCase{0, 0}}) {
        const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, c.codeSize, code};
        const DeepCopy<VkShaderModuleCreateInfo> copy(&info);
        // The size member keeps the caller's value and is not rounded to what was copied, so with
        // an input of 6 the copy says 6 while its block holds 4 bytes.
        EXPECT_EQ(copy.codeSize, c.codeSize);
        if (c.words == 0) {
            EXPECT_EQ(copy.pCode, nullptr) << c.codeSize;
            continue;
        }
        ASSERT_NE(copy.pCode, nullptr);
        EXPECT_EQ(BlockSize(copy.pCode), c.words * 4) << c.codeSize;
        EXPECT_EQ(std::memcmp(copy.pCode, code, c.words * 4), 0);
    }
}

// The sharing mode decides whether the index array means anything. The test runs the same buffer
// structure through both modes, then checks that the swapchain structure, whose mode sits in a
// member of another name, follows the same rule.
TEST(MemberCopy, QueueFamilyIndicesOnlyForConcurrentSharing) {
    const uint32_t families[2] = {0, 2};
    VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    buffer.sharingMode = VK_SHARING_MODE_CONCURRENT;
    buffer.queueFamilyIndexCount = 2;
    buffer.pQueueFamilyIndices = families;
    const DeepCopy<VkBufferCreateInfo> concurrent(&buffer);
    ASSERT_NE(concurrent.pQueueFamilyIndices, nullptr);
    EXPECT_EQ(concurrent.pQueueFamilyIndices[1], 2u);

    // Exclusive sharing ignores the array, which may then lead anywhere.
    buffer.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    buffer.pQueueFamilyIndices = Dangling<uint32_t>();
    // The count is still 2 at this point, so the sharing mode is the only thing that can keep the
    // copy from following the pointer.
    const DeepCopy<VkBufferCreateInfo> exclusive(&buffer);
    EXPECT_EQ(exclusive.pQueueFamilyIndices, nullptr);
    // Only the pointer is cleared. The ignored count stays as given, as it does for arrays without
    // elements.
    EXPECT_EQ(exclusive.queueFamilyIndexCount, 2u);

    VkSwapchainCreateInfoKHR swapchain{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    swapchain.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    swapchain.queueFamilyIndexCount = 4;
    swapchain.pQueueFamilyIndices = Dangling<uint32_t>();
    // The temporary copy lives until the end of the whole expression, so its member can be read
    // here without naming the copy.
    EXPECT_EQ(DeepCopy<VkSwapchainCreateInfoKHR>(&swapchain).pQueueFamilyIndices, nullptr);
}

// A descriptor write has three array pointers and one count, and the descriptor type selects which
// array the count belongs to. The test checks that copying and handle walking make the same
// selection, and that the two unused pointers come out null.
TEST(MemberCopy, DescriptorWritesCopyTheArrayTheirTypeUses) {
    const VkDescriptorImageInfo images[2] = {{FakeHandle<VkSampler>(1), FakeHandle<VkImageView>(2)},
                                             {FakeHandle<VkSampler>(3), FakeHandle<VkImageView>(4)}};
    const VkDescriptorBufferInfo buffers[2] = {{FakeHandle<VkBuffer>(5), 0, 64}, {FakeHandle<VkBuffer>(6), 64, 128}};
    const VkBufferView views[2] = {FakeHandle<VkBufferView>(7), FakeHandle<VkBufferView>(8)};
    // `kNone` stands for types that use none of the three arrays. Inline uniform blocks and
    // acceleration structures take their data from the `pNext` chain, so a non-zero count must not
    // lead the copy into an array.
    enum Used { kImages, kBuffers, kViews, kNone };
    struct Case {
        VkDescriptorType type;
        Used used;
    };
    const Case cases[] = {
        {VK_DESCRIPTOR_TYPE_SAMPLER, kImages},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kImages},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kImages},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kImages},
        {VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, kImages},
        {VK_DESCRIPTOR_TYPE_SAMPLE_WEIGHT_IMAGE_QCOM, kImages},
        {VK_DESCRIPTOR_TYPE_BLOCK_MATCH_IMAGE_QCOM, kImages},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, kViews},
        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, kViews},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kBuffers},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kBuffers},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, kBuffers},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, kBuffers},
        {VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, kNone},
        {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, kNone},
    };
    for (const Case& c : cases) {
        // Adds the descriptor type to failure messages, as the expectations in this loop are the
        // same lines for all the types.
        SCOPED_TRACE(c.type);
        // The arrays the type does not use lead nowhere, as the Vulkan rules allow.
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = FakeHandle<VkDescriptorSet>(9);
        write.descriptorCount = 2;
        write.descriptorType = c.type;
        write.pImageInfo = c.used == kImages ? images : Dangling<VkDescriptorImageInfo>();
        write.pBufferInfo = c.used == kBuffers ? buffers : Dangling<VkDescriptorBufferInfo>();
        write.pTexelBufferView = c.used == kViews ? views : Dangling<VkBufferView>();
        const DeepCopy<VkWriteDescriptorSet> copy(&write);
        EXPECT_EQ(copy.descriptorCount, 2u);
        // Comparing each null check with the expected use covers both directions in one line: the
        // selected array must be present and the other two must be absent.
        EXPECT_EQ(copy.pImageInfo != nullptr, c.used == kImages);
        EXPECT_EQ(copy.pBufferInfo != nullptr, c.used == kBuffers);
        EXPECT_EQ(copy.pTexelBufferView != nullptr, c.used == kViews);
        if (c.used == kBuffers) {
            // The second element is checked because a copy of only the first would still give a
            // non-null pointer.
            EXPECT_EQ(copy.pBufferInfo[1].range, 128u);
            EXPECT_EQ(copy.pBufferInfo[1].buffer, buffers[1].buffer);
        }
        // The expected handles are listed in the order of the walk: the destination set first,
        // then the elements of the selected array. An image element gives its sampler before its
        // view, so the two elements yield 1, 2, 3, 4 and not 1, 3, 2, 4.
        std::vector<Reported> expected = {{VK_OBJECT_TYPE_DESCRIPTOR_SET, 9}};
        if (c.used == kImages) {
            expected.insert(expected.end(), {{VK_OBJECT_TYPE_SAMPLER, 1},
                                             {VK_OBJECT_TYPE_IMAGE_VIEW, 2},
                                             {VK_OBJECT_TYPE_SAMPLER, 3},
                                             {VK_OBJECT_TYPE_IMAGE_VIEW, 4}});
        }
        if (c.used == kBuffers)
            expected.insert(expected.end(), {{VK_OBJECT_TYPE_BUFFER, 5}, {VK_OBJECT_TYPE_BUFFER, 6}});
        if (c.used == kViews) {
            expected.insert(expected.end(), {{VK_OBJECT_TYPE_BUFFER_VIEW, 7}, {VK_OBJECT_TYPE_BUFFER_VIEW, 8}});
        }
        // Walking the source has to skip the pointers that lead nowhere, so the walk needs the
        // same type rule as the copy and cannot rely on unused pointers being null.
        EXPECT_EQ(Walk(write), expected);
        // The template argument is spelled out so that the walk takes the copy as the plain Vulkan
        // structure and the copy's own type is not deduced. Equal results show that copying
        // neither lost nor reordered a handle.
        EXPECT_EQ(Walk<VkWriteDescriptorSet>(copy), expected);
    }

    // Immutable samplers count only for sampler types. A uniform buffer binding with a count of 3
    // would otherwise make the copy read three samplers through the dangling pointer. The binding
    // is an array element of the layout, so the rule has to hold inside nested structures too.
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3, VK_SHADER_STAGE_ALL,
                                         Dangling<VkSampler>()};
    const VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                 &binding};
    const DeepCopy<VkDescriptorSetLayoutCreateInfo> layoutCopy(&layout);
    EXPECT_EQ(layoutCopy.pBindings[0].pImmutableSamplers, nullptr);
    EXPECT_EQ(layoutCopy.pBindings[0].descriptorCount, 3u);
    // The walk has to leave the ignored samplers out as well, and the layout names no other
    // handle, so nothing is reported.
    EXPECT_TRUE(Walk(layout).empty());
}

// A graphics pipeline description with valid states, which each test alters in the one respect it
// checks. The structures point at other members of the same object, so a `PipelineStates` must
// stay where it was built: a copied one would still point into the original. The fake handles are
// 1 and 2 for the shader modules, 3 for the layout and 4 for the render pass.
struct PipelineStates {
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                                                  VK_SHADER_STAGE_VERTEX_BIT, FakeHandle<VkShaderModule>(1), "main"},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                                                  VK_SHADER_STAGE_FRAGMENT_BIT, FakeHandle<VkShaderModule>(2), "main"}};
    VkViewport viewport{0, 0, 64, 64, 0, 1};
    VkRect2D scissor{{0, 0}, {64, 64}};
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    VkPipelineTessellationStateCreateInfo tessellation{VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    VkPipelineViewportStateCreateInfo viewportState{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &viewport, 1, &scissor};
    VkPipelineRasterizationStateCreateInfo rasterization{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    VkPipelineDepthStencilStateCreateInfo depthStencil{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // Zero is the value of `VK_DYNAMIC_STATE_VIEWPORT`, so these entries would mean something if
    // they were counted. `dynamic` therefore starts with a count of 0, and a test that writes an
    // entry must also raise the count.
    VkDynamicState dynamicStates[2] = {};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 0,
                                             dynamicStates};
    VkGraphicsPipelineCreateInfo pipeline{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};

    // `pDynamicState` and the base pipeline handle are left null. A test that needs dynamic states
    // has to set the pointer itself, along with the count in `dynamic`.
    PipelineStates() {
        pipeline.stageCount = 2;
        pipeline.pStages = stages;
        pipeline.pVertexInputState = &vertexInput;
        pipeline.pInputAssemblyState = &inputAssembly;
        pipeline.pTessellationState = &tessellation;
        pipeline.pViewportState = &viewportState;
        pipeline.pRasterizationState = &rasterization;
        pipeline.pMultisampleState = &multisample;
        pipeline.pDepthStencilState = &depthStencil;
        pipeline.pColorBlendState = &colorBlend;
        pipeline.layout = FakeHandle<VkPipelineLayout>(3);
        pipeline.renderPass = FakeHandle<VkRenderPass>(4);
    }
};

// Checks the plain case, a vertex and a fragment stage with a render pass: all states in use are
// copied, together with what they point to, into one block.
TEST(MemberCopy, PipelineStatesAreCopiedWhenThePipelineUsesThem) {
    PipelineStates states;
    // Without tessellation stages the tessellation state is ignored.
    states.pipeline.pTessellationState = Dangling<VkPipelineTessellationStateCreateInfo>();
    const DeepCopy<VkGraphicsPipelineCreateInfo> copy(&states.pipeline);
    EXPECT_EQ(copy.pTessellationState, nullptr);
    EXPECT_EQ(copy.pDynamicState, nullptr);
    const void* blocks[] = {copy.pStages,
                            copy.pVertexInputState,
                            copy.pInputAssemblyState,
                            copy.pViewportState,
                            copy.pRasterizationState,
                            copy.pMultisampleState,
                            copy.pDepthStencilState,
                            copy.pColorBlendState};
    // All pointers are checked before the piece list below reads through some of them, such as the
    // stage names and the viewport state's arrays.
    for (const void* block : blocks) ASSERT_NE(block, nullptr);
    // The list names the states, the viewport and scissor behind the viewport state, and the name
    // of each stage. Both stages are called "main", yet each name is a piece of its own, so equal
    // strings are not merged. A new member that gets copied along with a pipeline needs a piece
    // here.
    EXPECT_EQ(PiecesFillOneBlock({PieceOf(copy.pStages, 2), StringPiece(copy.pStages[0].pName),
                                  StringPiece(copy.pStages[1].pName), PieceOf(copy.pVertexInputState),
                                  PieceOf(copy.pInputAssemblyState), PieceOf(copy.pViewportState),
                                  PieceOf(copy.pViewportState->pViewports), PieceOf(copy.pViewportState->pScissors),
                                  PieceOf(copy.pRasterizationState), PieceOf(copy.pMultisampleState),
                                  PieceOf(copy.pDepthStencilState), PieceOf(copy.pColorBlendState)}),
              std::vector<std::string>{});
    EXPECT_NE(copy.pViewportState, &states.viewportState);
    EXPECT_STREQ(copy.pStages[1].pName, "main");
    EXPECT_EQ(copy.pViewportState->pViewports[0].width, 64.0f);

    // One tessellation stage is enough to bring the state into use, and the stage is changed
    // together with the pointer, because from now on the copy reads through `pTessellationState`.
    states.stages[1].stage = VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    states.pipeline.pTessellationState = &states.tessellation;
    EXPECT_NE(DeepCopy<VkGraphicsPipelineCreateInfo>(&states.pipeline).pTessellationState, nullptr);
}

// Two different causes make vertex states ignored. Dynamic vertex input removes only the vertex
// input state, while a mesh stage removes the input assembly state too, since a mesh pipeline has
// no vertex fetching at all.
TEST(MemberCopy, MeshStagesAndDynamicVertexInputLeaveVertexStatesOut) {
    struct Case {
        const char* name;
        VkShaderStageFlagBits firstStage;
        VkDynamicState dynamic;
        bool vertexInput;
        bool inputAssembly;
    };
    // Line width has no bearing on vertex states. It fills the dynamic state list in the first and
    // third cases, so that merely having such a list cannot be what leaves a state out.
    const Case cases[] = {
        {"vertex pipeline", VK_SHADER_STAGE_VERTEX_BIT, VK_DYNAMIC_STATE_LINE_WIDTH, true, true},
        {"dynamic vertex input", VK_SHADER_STAGE_VERTEX_BIT, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT, false, true},
        {"mesh pipeline", VK_SHADER_STAGE_MESH_BIT_EXT, VK_DYNAMIC_STATE_LINE_WIDTH, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineStates states;
        states.stages[0].stage = c.firstStage;
        states.dynamicStates[0] = c.dynamic;
        states.dynamic.dynamicStateCount = 1;
        states.pipeline.pDynamicState = &states.dynamic;
        // States that should be ignored get a pointer to nowhere, so the case checks that the copy
        // does not read them and not only that the result is null. The states in use keep their
        // valid pointers.
        if (!c.vertexInput) states.pipeline.pVertexInputState = Dangling<VkPipelineVertexInputStateCreateInfo>();
        if (!c.inputAssembly) {
            states.pipeline.pInputAssemblyState = Dangling<VkPipelineInputAssemblyStateCreateInfo>();
        }
        const DeepCopy<VkGraphicsPipelineCreateInfo> copy(&states.pipeline);
        EXPECT_EQ(copy.pVertexInputState != nullptr, c.vertexInput);
        EXPECT_EQ(copy.pInputAssemblyState != nullptr, c.inputAssembly);
        // The walk goes over the source, dangling pointers included, and has to find the same five
        // handles in each case. The base pipeline is null here and still counts, so null handles
        // are reported too.
        EXPECT_EQ(Walk(states.pipeline).size(), 5u);
    }
}

// With rasterization discarded, the viewport, multisample, depth-stencil and colour blend states
// are all ignored. The discard flag settles this only when it is static: if it can be switched at
// draw time, the value in the structure says nothing and the states must be kept.
TEST(MemberCopy, DiscardedRasterizationLeavesItsStatesOut) {
    struct Case {
        const char* name;
        VkBool32 discard;
        VkDynamicState dynamic;
        bool rasterizes;
    };
    // The last two cases have the same flag and differ only in the dynamic state, so together they
    // show that the dynamic state overrides `VK_TRUE`.
    const Case cases[] = {
        {"rasterizing", VK_FALSE, VK_DYNAMIC_STATE_LINE_WIDTH, true},
        {"discarding", VK_TRUE, VK_DYNAMIC_STATE_LINE_WIDTH, false},
        {"discarding unless switched at draw time", VK_TRUE, VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineStates states;
        states.rasterization.rasterizerDiscardEnable = c.discard;
        states.dynamicStates[0] = c.dynamic;
        states.dynamic.dynamicStateCount = 1;
        states.pipeline.pDynamicState = &states.dynamic;
        if (!c.rasterizes) {
            states.pipeline.pViewportState = Dangling<VkPipelineViewportStateCreateInfo>();
            states.pipeline.pMultisampleState = Dangling<VkPipelineMultisampleStateCreateInfo>();
            states.pipeline.pDepthStencilState = Dangling<VkPipelineDepthStencilStateCreateInfo>();
            states.pipeline.pColorBlendState = Dangling<VkPipelineColorBlendStateCreateInfo>();
        }
        const DeepCopy<VkGraphicsPipelineCreateInfo> copy(&states.pipeline);
        EXPECT_EQ(copy.pViewportState != nullptr, c.rasterizes);
        EXPECT_EQ(copy.pMultisampleState != nullptr, c.rasterizes);
        EXPECT_EQ(copy.pDepthStencilState != nullptr, c.rasterizes);
        EXPECT_EQ(copy.pColorBlendState != nullptr, c.rasterizes);
        // The rasterization state holds the discard flag itself, so it is copied even when the
        // states that depend on it are not.
        EXPECT_NE(copy.pRasterizationState, nullptr);
        EXPECT_EQ(Walk(states.pipeline).size(), 5u);  // two modules, layout, render pass, base pipeline
    }
}

// Whether the depth-stencil and colour blend states count depends on the attachments. With a
// render pass that knowledge comes from the context, because the handle alone does not tell.
// Without one it comes from the rendering info in the `pNext` chain.
TEST(MemberCopy, DepthStencilAndColorBlendStatesOnlyForTheAttachmentsUsed) {
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    const VkFormat colorFormat = VK_FORMAT_R8G8B8A8_UNORM;
    struct Case {
        const char* name;
        bool renderPass;
        // As the case names show, the three flags say in turn whether the subpass is known,
        // whether it uses depth or stencil, and whether it uses colour. The empty value means an
        // unknown subpass.
        vulkan::SubpassUse subpass;
        bool renderingInfo;
        uint32_t colorAttachments;
        VkFormat depth, stencil;
        bool depthStencilState, colorBlendState;
    };
    const VkFormat none = VK_FORMAT_UNDEFINED;
    // For an unknown subpass both states are kept, since either may be needed. Dynamic rendering
    // without a rendering info is different: that means no attachments, so both are left out.
    // Depth and stencil formats each suffice alone to keep the depth-stencil state.
    const Case cases[] = {
        {"render pass the owner does not know", true, {}, false, 0, none, none, true, true},
        {"subpass with colour only", true, {true, false, true}, false, 0, none, none, false, true},
        {"subpass with depth only", true, {true, true, false}, false, 0, none, none, true, false},
        {"subpass with neither", true, {true, false, false}, false, 0, none, none, false, false},
        {"dynamic rendering without a rendering info", false, {}, false, 0, none, none, false, false},
        {"dynamic rendering to colour", false, {}, true, 1, none, none, false, true},
        {"dynamic rendering to depth", false, {}, true, 0, VK_FORMAT_D32_SFLOAT, none, true, false},
        {"dynamic rendering to stencil", false, {}, true, 0, none, VK_FORMAT_S8_UINT, true, false},
        // A render pass makes the rendering info ignored.
        {"render pass beside a rendering info",
         true,
         {true, false, false},
         true,
         1,
         VK_FORMAT_D32_SFLOAT,
         none,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineStates states;
        // A null render pass is what marks the pipeline as using dynamic rendering.
        states.pipeline.renderPass = c.renderPass ? FakeHandle<VkRenderPass>(4) : VK_NULL_HANDLE;
        rendering.colorAttachmentCount = c.colorAttachments;
        rendering.pColorAttachmentFormats = &colorFormat;
        rendering.depthAttachmentFormat = c.depth;
        rendering.stencilAttachmentFormat = c.stencil;
        // `rendering` is declared outside the loop and refilled for each case. In the last case it
        // is chained beside a render pass and asks for colour and depth, while the context says
        // that the subpass uses neither. The context has to win.
        states.pipeline.pNext = c.renderingInfo ? &rendering : nullptr;
        if (!c.depthStencilState) states.pipeline.pDepthStencilState = Freed<VkPipelineDepthStencilStateCreateInfo>();
        if (!c.colorBlendState) states.pipeline.pColorBlendState = Freed<VkPipelineColorBlendStateCreateInfo>();
        CopyContext context;
        // The same context goes to the copy and to the walk below. Walking with a default one
        // would treat the subpass as unknown and follow the pointers that this case makes
        // unusable.
        context.subpass = c.subpass;
        const DeepCopy<VkGraphicsPipelineCreateInfo> copy(&states.pipeline, context);
        EXPECT_EQ(copy.pDepthStencilState != nullptr, c.depthStencilState);
        EXPECT_EQ(copy.pColorBlendState != nullptr, c.colorBlendState);
        // The count stays at five even in the cases without a render pass, because that handle is
        // then reported as null.
        EXPECT_EQ(Walk(states.pipeline, context).size(), 5u);
    }
}

// Here the dynamic states of the pipeline decide about members one level further down, inside the
// viewport state. What the pipeline knows must therefore reach the copy of the nested structure.
TEST(MemberCopy, DynamicViewportsAndScissorsAreLeftOut) {
    struct Case {
        VkDynamicState dynamic;
        bool viewports;
        bool scissors;
    };
    // Viewports and scissors are independent: making one dynamic leaves the other in place. The
    // variants with a count act like the plain ones, and depth bias serves as a dynamic state that
    // affects neither.
    for (const Case& c :
         {Case{VK_DYNAMIC_STATE_VIEWPORT, false, true}, Case{VK_DYNAMIC_STATE_SCISSOR, true, false},
          Case{VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, false, true},
          Case{VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT, true, false}, Case{VK_DYNAMIC_STATE_DEPTH_BIAS, true, true}}) {
        SCOPED_TRACE(c.dynamic);
        PipelineStates states;
        states.dynamicStates[0] = c.dynamic;
        states.dynamic.dynamicStateCount = 1;
        states.pipeline.pDynamicState = &states.dynamic;
        if (!c.viewports) states.viewportState.pViewports = Dangling<VkViewport>();
        if (!c.scissors) states.viewportState.pScissors = Dangling<VkRect2D>();
        const DeepCopy<VkGraphicsPipelineCreateInfo> copy(&states.pipeline);
        ASSERT_NE(copy.pViewportState, nullptr);
        // The counts stay at 1 even where the array is left out. With a dynamic viewport the
        // number of viewports is still part of the pipeline, although the viewports are not.
        EXPECT_EQ(copy.pViewportState->viewportCount, 1u);
        EXPECT_EQ(copy.pViewportState->scissorCount, 1u);
        EXPECT_EQ(copy.pViewportState->pViewports != nullptr, c.viewports);
        EXPECT_EQ(copy.pViewportState->pScissors != nullptr, c.scissors);
        ASSERT_NE(copy.pDynamicState, nullptr);
        EXPECT_EQ(copy.pDynamicState->pDynamicStates[0], c.dynamic);
    }

    // A viewport state copied on its own knows no pipeline: it copies both.
    PipelineStates states;
    const DeepCopy<VkPipelineViewportStateCreateInfo> alone(&states.viewportState);
    EXPECT_NE(alone.pViewports, nullptr);
    EXPECT_NE(alone.pScissors, nullptr);
}

// Covers two more dependencies. The coverage modulation table is governed by a flag in the same
// structure, while the inheritance info of a command buffer depends on something the structure
// does not contain.
TEST(MemberCopy, OtherMembersThatTheirContextMakesIgnored) {
    const float table[2] = {0.5f, 1.0f};
    VkPipelineCoverageModulationStateCreateInfoNV modulation{
        VK_STRUCTURE_TYPE_PIPELINE_COVERAGE_MODULATION_STATE_CREATE_INFO_NV};
    modulation.coverageModulationTableCount = 2;
    modulation.coverageModulationTableEnable = VK_TRUE;
    modulation.pCoverageModulationTable = table;
    EXPECT_EQ(DeepCopy<VkPipelineCoverageModulationStateCreateInfoNV>(&modulation).pCoverageModulationTable[1], 1.0f);
    // The count is left at 2, so the disabled flag alone has to keep the copy away from the
    // dangling table.
    modulation.coverageModulationTableEnable = VK_FALSE;
    modulation.pCoverageModulationTable = Dangling<float>();
    EXPECT_EQ(DeepCopy<VkPipelineCoverageModulationStateCreateInfoNV>(&modulation).pCoverageModulationTable, nullptr);

    VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    inheritance.renderPass = FakeHandle<VkRenderPass>(7);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, &inheritance};
    // Without a context the inheritance info is copied, so the caller has to say when the command
    // buffer is a primary one.
    const DeepCopy<VkCommandBufferBeginInfo> secondary(&begin);
    ASSERT_NE(secondary.pInheritanceInfo, nullptr);
    EXPECT_EQ(secondary.pInheritanceInfo->renderPass, inheritance.renderPass);
    // The two handles are the render pass and the framebuffer of the inheritance info. The
    // framebuffer was not set and is reported as null.
    EXPECT_EQ(Walk(begin).size(), 2u);

    // The level of a command buffer is fixed when it is allocated and is not repeated in its begin
    // info, so the context carries it. Vulkan ignores the inheritance info for primary command
    // buffers, and the pointer may then lead anywhere.
    CopyContext primary;
    primary.primaryCommandBuffer = true;
    begin.pInheritanceInfo = Dangling<VkCommandBufferInheritanceInfo>();
    EXPECT_EQ(DeepCopy<VkCommandBufferBeginInfo>(&begin, primary).pInheritanceInfo, nullptr);
    EXPECT_TRUE(Walk(begin, primary).empty());
}

// A framebuffer created with the imageless flag gets its views when the render pass begins. Its
// attachment array is then ignored, but the attachment count still describes the framebuffer and
// is kept.
TEST(MemberCopy, AnImagelessFramebufferNamesNoViews) {
    const VkImageView views[2] = {FakeHandle<VkImageView>(1), FakeHandle<VkImageView>(2)};
    VkFramebufferCreateInfo framebuffer{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer.renderPass = FakeHandle<VkRenderPass>(3);
    framebuffer.attachmentCount = 2;
    framebuffer.pAttachments = views;
    EXPECT_EQ(DeepCopy<VkFramebufferCreateInfo>(&framebuffer).pAttachments[1], views[1]);
    // The three handles are the render pass and the two views. With the flag set below, only the
    // render pass remains.
    EXPECT_EQ(Walk(framebuffer).size(), 3u);

    framebuffer.flags = VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT;
    framebuffer.pAttachments = Freed<VkImageView>();
    const DeepCopy<VkFramebufferCreateInfo> imageless(&framebuffer);
    EXPECT_EQ(imageless.pAttachments, nullptr);
    EXPECT_EQ(imageless.attachmentCount, 2u);
    EXPECT_EQ(Walk(framebuffer), (std::vector<Reported>{{VK_OBJECT_TYPE_RENDER_PASS, 3}}));
}

// Separates what a copy owns from what it merely repeats. Data of a known size is duplicated, and
// so are unions, whereas pointers that belong to the application or the system keep their address.
TEST(MemberCopy, BlobsUnionsAndPointersKeptByValue) {
    unsigned char data[100];
    // Multiplying by 7 gives each of the 100 bytes a value of its own, wrapping at 256: byte 37 is
    // 259 - 256 = 3. A shifted or shortened copy therefore differs from the source.
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 7);
    const VkPipelineCacheCreateInfo cache{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, sizeof data, data};
    const DeepCopy<VkPipelineCacheCreateInfo> cacheCopy(&cache);
    ASSERT_NE(cacheCopy.pInitialData, nullptr);
    // `pInitialData` is an untyped pointer, so its size member counts bytes and the block is
    // exactly that long.
    EXPECT_EQ(BlockSize(cacheCopy.pInitialData), 100u);
    EXPECT_EQ(std::memcmp(cacheCopy.pInitialData, data, sizeof data), 0);

    // Windows names, handles and security attributes are the application's.
    const wchar_t* name = L"shared memory";
    const VkImportMemoryWin32HandleInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_WIN32_HANDLE_INFO_KHR, nullptr,
                                                  VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
                                                  reinterpret_cast<HANDLE>(uintptr_t{0x1234}), name};
    const DeepCopy<VkImportMemoryWin32HandleInfoKHR> importCopy(&import);
    // This compares addresses and not text: the copy has to hold the very pointer it was given, so
    // the application's string must live as long as the copy uses it.
    EXPECT_EQ(importCopy.name, name);
    EXPECT_EQ(importCopy.handle, import.handle);
    const VkExportMemoryWin32HandleInfoKHR exportInfo{VK_STRUCTURE_TYPE_EXPORT_MEMORY_WIN32_HANDLE_INFO_KHR, nullptr,
                                                      Dangling<SECURITY_ATTRIBUTES>(), 1, name};
    // The attributes pointer leads nowhere, so the expectation holds only if the copy passes it on
    // without following it.
    EXPECT_EQ(DeepCopy<VkExportMemoryWin32HandleInfoKHR>(&exportInfo).pAttributes, Dangling<SECURITY_ATTRIBUTES>());

    int userData = 0;
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.pUserData = &userData;
    // The user data has no size that the copy could use, and the callback expects the address it
    // was registered with.
    EXPECT_EQ(DeepCopy<VkDebugUtilsMessengerCreateInfoEXT>(&messenger).pUserData, &userData);

    VkClearValue clear;
    // The first and last words of the colour are set because the union's members differ in size.
    // The depth-stencil member covers only 8 of the 16 bytes, so copying that one alone would lose
    // the last word.
    clear.color.uint32[0] = 1;
    clear.color.uint32[3] = 0xFFFFFFFFu;
    const VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, {}, {}, {}, 1, &clear};
    const DeepCopy<VkRenderPassBeginInfo> beginCopy(&begin);
    EXPECT_EQ(BlockSize(beginCopy.pClearValues), 16u);
    EXPECT_EQ(std::memcmp(beginCopy.pClearValues, &clear, 16), 0);
    // The union is also copied as a structure of its own, not only as an array element, and has to
    // keep its full size there too.
    const DeepCopy<VkClearValue> clearCopy(&clear);
    EXPECT_EQ(std::memcmp(&clearCopy.Get(), &clear, sizeof clear), 0);
}

// The variants of the geometry union each begin with a structure type and a `pNext` pointer. The
// test checks that the chain behind that pointer is copied, and that the data of the chosen
// variant survives beside it.
TEST(MemberCopy, AccelerationStructureGeometryCopiesTheChainItsVariantsShare) {
    const VkMemoryBarrier second{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    const VkMemoryBarrier first{VK_STRUCTURE_TYPE_MEMORY_BARRIER, &second};
    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    geometry.geometry.triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    geometry.geometry.triangles.pNext = &first;
    geometry.geometry.triangles.vertexData.deviceAddress = 0x1234'5678'9000ull;
    const DeepCopy<VkAccelerationStructureGeometryKHR> triangles(&geometry);
    EXPECT_EQ(triangles.geometry.triangles.vertexData.deviceAddress, 0x1234'5678'9000ull);
    // Two nodes have to come back, so the copy follows the chain beyond its first element.
    const std::vector<const VkBaseInStructure*> nodes = Nodes(triangles.geometry.triangles.pNext);
    ASSERT_EQ(nodes.size(), 2u);
    // The copied chain must not begin with the source's own node, or the copy would depend on
    // `first` staying alive.
    EXPECT_NE(nodes[0], static_cast<const void*>(&first));

    VkAccelerationStructureGeometryKHR aabbs{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    aabbs.geometryType = VK_GEOMETRY_TYPE_AABBS_KHR;
    // Assigning the whole variant makes it the active member of the union and zeroes what is not
    // listed. The address and the stride are filled in after that, as the assignment would
    // overwrite them.
    aabbs.geometry.aabbs = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_AABBS_DATA_KHR, nullptr};
    aabbs.geometry.aabbs.data.deviceAddress = 0x0000'0005'0000'0040ull;  // above 4 GiB
    aabbs.geometry.aabbs.stride = 24;
    const DeepCopy<VkAccelerationStructureGeometryKHR> aabbsCopy(&aabbs);
    // An address cut to 32 bits would come back as 0x40, which is why the value has bits in its
    // upper half.
    EXPECT_EQ(aabbsCopy.geometry.aabbs.data.deviceAddress, 0x0000'0005'0000'0040ull);
    EXPECT_EQ(aabbsCopy.geometry.aabbs.stride, 24u);
    EXPECT_EQ(aabbsCopy.geometry.aabbs.pNext, nullptr);
}

// Checks the limits of size calculation in two steps: first that the measuring sticks at the
// largest value when it overflows, then that such sizes end in `std::bad_alloc` before anything is
// read or left allocated.
TEST(MemberCopy, SizesBeyondTheAddressSpaceFailAsOutOfMemoryWithoutReadingTheSource) {
    vulkan::detail::Measure products;
    // The product is 2^62 * 16 = 2^66, which wraps to 0 in 64 bits and would pass for an empty
    // block. The result has to be the largest 64-bit value instead, which no allocation can
    // satisfy.
    products.Add(uint64_t{1} << 62, 16, 8);
    EXPECT_EQ(products.Bytes(), ~uint64_t{0});
    vulkan::detail::Measure sums;
    // The first call brings the total to 2^64 - 5, which still fits. Eight more bytes would wrap
    // to 3, so the sum has to stop at the maximum just as the product does.
    sums.Add(~uint64_t{0} - 4, 1, 1);
    sums.Add(1, 8, 8);
    EXPECT_EQ(sums.Bytes(), ~uint64_t{0});

    // Taken before the two failing copies, so that the comparison at the end shows whether either
    // of them left a block behind.
    const size_t live = LiveBlocks();
    const VkShaderModuleCreateInfo code{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, ~size_t{0},
                                        Dangling<uint32_t>()};
    // The braces matter: with parentheses the macro's statement would be read as the declaration
    // of a reference called `code` instead of a construction. The pointer leads nowhere, so the
    // failure has to come before the source array is read.
    EXPECT_THROW(DeepCopy<VkShaderModuleCreateInfo>{&code}, std::bad_alloc);
    DeepCopy<VkPipelineCacheCreateInfo> cache;
    const VkPipelineCacheCreateInfo data{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, size_t{1} << 63,
                                         Dangling<void>()};
    // This size fits in 64 bits and does not overflow, so it is the allocation itself that fails.
    // It also takes the path through assignment, where an existing object is left behind after the
    // exception.
    EXPECT_THROW(cache = data, std::bad_alloc);
    // After the failed assignment the object is empty. It holds neither the huge size nor the
    // dangling pointer from `data`, so destroying it or assigning to it again has nothing stale to
    // act on.
    EXPECT_TRUE(AllZeroBytes(cache.Get()));
    EXPECT_EQ(LiveBlocks(), live);
}

}  // namespace
}  // namespace zuv::test
