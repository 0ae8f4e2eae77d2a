// A graphics pipeline's depth/stencil and colour blend states are read only
// when the subpass it is made for uses such attachments: the pipeline asks the
// registered render pass, of either create call.
#include <gtest/gtest.h>

#include "objects/classes.h"
#include "objects_fixture.h"
#include "tests/copy/copy_test_support.h"

namespace zuv::vulkan::test {
namespace {

using zuv::test::Freed;

// All distinct, since they share one registry. No object is ever made for kUnknownRenderPass, so a
// pipeline that names it finds no render pass to ask.
constexpr uint64_t kDevice = 0x10, kRenderPass = 0x20, kPipeline = 0x30, kUnknownRenderPass = 0x40;

class PipelineStatesTest : public ObjectsTest {
protected:
    // The base class empties the registry, so it has to run before the device is made; the other
    // way round the device would be lost.
    void SetUp() override {
        ObjectsTest::SetUp();
        Make<Device>(kDevice);
    }
};

enum class Call { kCreateRenderPass, kCreateRenderPass2, kNone };

// The same for render passes of either create call.
template <typename Subpass, typename Reference, typename Info>
void Describe(Subpass& subpass, const Reference& colorRef, const Reference& depthRef, Info& info) {
    // Only addresses are stored here, so the subpass and both references must outlive the Init
    // call that reads them. Both struct families use the same field names, which lets one template
    // fill either.
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colorRef;
    subpass.pDepthStencilAttachment = &depthRef;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
}

// One render pass of one subpass, made by the given call; an attachment not
// used is referenced as VK_ATTACHMENT_UNUSED.
void MakeRenderPass(Call call, bool depth, bool color) {
    RenderPass* pass = Make<RenderPass>(kRenderPass);
    const VkDevice device = As<VkDevice>(kDevice);
    // Colour is attachment 0 and depth is attachment 1. The create info lists no attachments, so
    // the index only tells a used reference from an unused one.
    const uint32_t colorIndex = color ? 0 : VK_ATTACHMENT_UNUSED;
    const uint32_t depthIndex = depth ? 1 : VK_ATTACHMENT_UNUSED;
    if (call == Call::kCreateRenderPass) {
        const VkAttachmentReference colorRef{colorIndex, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        const VkAttachmentReference depthRef{depthIndex, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        Describe(subpass, colorRef, depthRef, info);
        // Init has to run inside this branch, because the create info points to locals that end
        // with it.
        pass->Init(device, &info, nullptr);
    } else {
        const VkAttachmentReference2 colorRef{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, colorIndex};
        const VkAttachmentReference2 depthRef{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, depthIndex};
        VkSubpassDescription2 subpass{VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
        VkRenderPassCreateInfo2 info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
        Describe(subpass, colorRef, depthRef, info);
        pass->Init2(device, &info, nullptr);
    }
}

// Each case makes a render pass, or none, then a pipeline on it, and checks which of the two
// states the pipeline stored.
TEST_F(PipelineStatesTest, TheSubpassOfTheRegisteredRenderPassDecides) {
    struct Case {
        const char* name;
        Call call;
        bool depth, color;
    };
    const Case cases[] = {
        {"vkCreateRenderPass, colour only", Call::kCreateRenderPass, false, true},
        {"vkCreateRenderPass, depth only", Call::kCreateRenderPass, true, false},
        {"vkCreateRenderPass2, colour only", Call::kCreateRenderPass2, false, true},
        {"vkCreateRenderPass2, neither", Call::kCreateRenderPass2, false, false},
        // Not registered (made while tracking was off): both are read.
        {"a render pass the model does not know", Call::kNone, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For kNone nothing is registered, and the depth and color flags only say what the
        // pipeline is expected to store.
        if (c.call != Call::kNone) MakeRenderPass(c.call, c.depth, c.color);
        const VkPipelineDepthStencilStateCreateInfo depthStencil{
            VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        const VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        info.renderPass = As<VkRenderPass>(c.call == Call::kNone ? kUnknownRenderPass : kRenderPass);
        // A state that the subpass does not use gets a pointer the pipeline must not read. With
        // colour only, pDepthStencilState is such a pointer and has to come out as null, while
        // pColorBlendState points to a real struct and has to be kept.
        info.pDepthStencilState = c.depth ? &depthStencil : Freed<VkPipelineDepthStencilStateCreateInfo>();
        info.pColorBlendState = c.color ? &colorBlend : Freed<VkPipelineColorBlendStateCreateInfo>();

        Pipeline* pipeline = Make<Pipeline>(kPipeline);
        pipeline->InitGraphics(As<VkDevice>(kDevice), VK_NULL_HANDLE, 1, &info);
        const VkGraphicsPipelineCreateInfo stored = pipeline->GetGraphicsPipelineCreateInfo();
        // The flag is the expected answer itself: a state is stored exactly when its attachment is
        // used, or when the render pass is unknown, where both flags are true.
        EXPECT_EQ(stored.pDepthStencilState != nullptr, c.depth);
        EXPECT_EQ(stored.pColorBlendState != nullptr, c.color);
        // A different address shows that the pipeline keeps a copy and not the caller's pointer,
        // which would dangle once the caller's struct is gone.
        if (stored.pDepthStencilState) EXPECT_NE(stored.pDepthStencilState, &depthStencil);
        // The next case uses the same handles again, so the registry is emptied between cases.
        // That removes the device too, and SetUp runs once for the whole test and not for each
        // case, so the device is made again here.
        GetHandleRegistry().Clear();
        Make<Device>(kDevice);
    }
}

}  // namespace
}  // namespace zuv::vulkan::test
