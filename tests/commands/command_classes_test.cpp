// What the command objects keep of their arguments, their type ids and their
// handle walks. No registry is needed: commands hold raw values only.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/cmd_helpers.h"
#include "commands/command_buffer.h"
#include "commands/generated/command_classes.h"
#include "commands_fixture.h"

namespace zuv::vulkan::test {
namespace {

using Reports = std::vector<std::pair<VkObjectType, uint64_t>>;

// Turns a command's callback walk into a list, so that order, types and raw values can all be
// compared in one expectation. Each value is copied out of the reference the visitor receives, so
// the result outlives a temporary command.
Reports Walk(const Cmd& command) {
    Reports reports;
    command.EnumerateHandles([&](VkObjectType type, const uint64_t& handle) { reports.emplace_back(type, handle); });
    return reports;
}

TEST(CommandClassesTest, TypeIdsAreTheHashOfTheCommandName) {
    // The literal ids pin the hash itself: if its algorithm changed, kTypeId and TypeIdOf could
    // still agree with each other, but these lines would fail.
    EXPECT_EQ(CmdDraw::kTypeId, 0x58615aaeu);
    EXPECT_EQ(CmdBeginRenderPass::kTypeId, 0x14dadcd8u);
    EXPECT_EQ(CmdPipelineBarrier::kTypeId, 0x5098041fu);
    EXPECT_EQ(CmdWriteTimestamp2KHR::kTypeId, 0x8b54ff44u);
    EXPECT_EQ(CmdSetPerformanceMarkerINTEL::kTypeId, TypeIdOf("vkCmdSetPerformanceMarkerINTEL"));
    const CmdDraw draw(3, 1, 0, 0);
    // Asked through the base class, the id must still be that of the derived command, which is all
    // that a holder of a plain Cmd can go by.
    EXPECT_EQ(static_cast<const Cmd&>(draw).GetTypeId(), 0x58615aaeu);
}

TEST(CommandClassesTest, ArraysAreKeptOnlyWithCountAndPointer) {
    const VkBuffer buffers[3] = {As<VkBuffer>(1), As<VkBuffer>(2), As<VkBuffer>(3)};
    const VkDeviceSize offsets[3] = {8, 16, 24};
    // A null array leaves its vector empty while the count stays as passed: bindingCount is 3, yet
    // offsets has no elements. Code that walks such an array has to go by the vector's size, not
    // by the count.
    const CmdBindVertexBuffers noOffsets(0, 3, buffers, nullptr);
    EXPECT_EQ(noOffsets.bindingCount, 3u);
    EXPECT_EQ(noOffsets.buffers, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_TRUE(noOffsets.offsets.empty());
    const CmdBindVertexBuffers both(1, 3, buffers, offsets);
    EXPECT_EQ(both.offsets, (std::vector<VkDeviceSize>{8, 16, 24}));

    // The widths differ, 4 and 2, so reading 2 from element 1 further down shows that the second
    // viewport was copied and not the first one twice.
    const VkViewport viewports[2] = {{0, 0, 4, 4, 0, 1}, {1, 1, 2, 2, 0, 1}};
    const CmdSetViewport nullViewports(0, 2, nullptr);
    EXPECT_EQ(nullViewports.viewportCount, 2u);
    EXPECT_TRUE(nullViewports.viewports.empty());
    // The opposite case to the null pointer: the pointer is valid, but a count of 0 means that
    // nothing is copied from it.
    const CmdSetViewport zeroCount(0, 0, viewports);
    EXPECT_EQ(zeroCount.viewportCount, 0u);
    EXPECT_TRUE(zeroCount.viewports.empty());
    const CmdSetViewport kept(0, 2, viewports);
    ASSERT_EQ(kept.viewports.size(), 2u);
    EXPECT_EQ(kept.viewports[1].width, 2.0f);
}

TEST(CommandClassesTest, PointedValuesAreCopiedOrZero) {
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The null color and the given range are handled independently: the color becomes zero, and
    // the one range is still kept.
    const CmdClearColorImage noColor(As<VkImage>(7), VK_IMAGE_LAYOUT_GENERAL, nullptr, 1, &range);
    const uint8_t zero[16] = {};
    // VkClearColorValue is a 16-byte union of floats and integers, so comparing bytes covers all
    // its views at once.
    EXPECT_EQ(std::memcmp(&noColor.color, zero, 16), 0);
    ASSERT_EQ(noColor.ranges.size(), 1u);
    EXPECT_EQ(noColor.ranges[0].levelCount, 1u);

    const CmdBeginRenderPass2 noSubpassInfo(nullptr, nullptr);
    // A null structure leaves a zeroed member, sType included. Zero is not the sType of a
    // VkSubpassBeginInfo, so an absent argument can be told from one that was given.
    EXPECT_EQ(noSubpassInfo.subpassBeginInfo.sType, 0);
    EXPECT_EQ(noSubpassInfo.renderPassBegin.renderPass, VK_NULL_HANDLE);

    const VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MAX_KHR,
                                                       VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MUL_KHR};
    const CmdSetFragmentShadingRateKHR noSize(nullptr, ops);
    EXPECT_EQ(noSize.fragmentSize.width, 0u);
    EXPECT_EQ(noSize.fragmentSize.height, 0u);
    EXPECT_EQ(noSize.combinerOps[1], VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MUL_KHR);

    std::vector<float> constants{0.25f, 0.5f, 0.75f, 1.0f};
    const CmdSetBlendConstants blend(constants.data());
    // Assigning four values to a vector of four reuses its storage. A command that had kept only
    // the pointer would now read 9.0 instead of the original constants.
    constants.assign(4, 9.0f);
    EXPECT_EQ(std::vector<float>(blend.blendConstants, blend.blendConstants + 4),
              (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));

    uint8_t data[16];
    // The bytes run 0, 3, 6 up to 45, all different, so a shifted or repeated copy would not
    // compare equal.
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i * 3);
    const CmdUpdateBuffer update(As<VkBuffer>(4), 0, 16, data);
    EXPECT_EQ(update.data, std::vector<uint8_t>(data, data + 16));
}

TEST(CommandClassesTest, StructureCopiesOwnTheirChains) {
    VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    std::string name = "pass";
    label.pLabelName = name.c_str();
    const CmdBeginDebugUtilsLabelEXT command(&label);
    // The new text has as many characters as the old and takes over its storage, so a command
    // still pointing into this string would read "gone".
    name = "gone";
    ASSERT_NE(command.labelInfo.pLabelName, label.pLabelName);
    EXPECT_STREQ(command.labelInfo.pLabelName, "pass");

    VkImageMemoryBarrier barriers[2] = {{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER},
                                        {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER}};
    // Only the second barrier names an image, so finding 9 at index 1 also proves that the order
    // was kept.
    barriers[1].image = As<VkImage>(9);
    const CmdPipelineBarrier barrier(1, 2, 0, 0, nullptr, 0, nullptr, 2, barriers);
    ASSERT_EQ(barrier.imageMemoryBarriers.size(), 2u);
    EXPECT_EQ(barrier.imageMemoryBarriers.capacity(), 2u);  // reserved once, never grown
    EXPECT_EQ(barrier.imageMemoryBarriers[1].image, As<VkImage>(9));
}

TEST(CommandClassesTest, SpecialArguments) {
    // The build infos are placeholders; the counts come from the application's infos.
    VkAccelerationStructureBuildGeometryInfoKHR infos[2] = {
        {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR},
        {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR}};
    // The geometry counts give the length of each row in the counts table: infos[0] has 2, so its
    // row is {7, 8}; infos[1] has 1, so its row is {9}. Reading two values from the second row
    // would run past counts1.
    infos[0].geometryCount = 2;
    infos[1].geometryCount = 1;
    infos[1].dstAccelerationStructure = As<VkAccelerationStructureKHR>(5);
    const VkDeviceAddress addresses[2] = {0x1000, 0x2000};
    const uint32_t strides[2] = {16, 32};
    const uint32_t counts0[2] = {7, 8}, counts1[1] = {9};
    const uint32_t* counts[2] = {counts0, counts1};
    const CmdBuildAccelerationStructuresIndirectKHR indirect(2, infos, addresses, strides, counts);
    ASSERT_EQ(indirect.infos.size(), 2u);
    EXPECT_EQ(indirect.infos[1].sType, 0);
    EXPECT_EQ(indirect.infos[1].dstAccelerationStructure, VK_NULL_HANDLE);
    EXPECT_EQ(indirect.indirectDeviceAddresses, (std::vector<VkDeviceAddress>{0x1000, 0x2000}));
    EXPECT_EQ(indirect.indirectStrides, (std::vector<uint32_t>{16, 32}));
    EXPECT_EQ(indirect.maxPrimitiveCounts, (std::vector<std::vector<uint32_t>>{{7, 8}, {9}}));
    // Because the kept infos are zeroed, the acceleration structure 5 set above never reaches the
    // visitor.
    EXPECT_TRUE(Walk(indirect).empty());

    const VkAccelerationStructureBuildRangeInfoKHR range{};
    const VkAccelerationStructureBuildRangeInfoKHR* ranges[2] = {&range, &range};
    const CmdBuildAccelerationStructuresKHR build(2, infos, ranges);
    // Unlike the indirect build, which keeps one placeholder for each info, the direct build keeps
    // not even the count: two infos go in and infoCount is 0.
    EXPECT_EQ(build.infoCount, 0u);
    EXPECT_TRUE(build.infos.empty());
    EXPECT_TRUE(build.buildRangeInfos.empty());
}

TEST(CommandClassesTest, EnumerateHandlesReportsInMemberOrder) {
    const VkDescriptorSet sets[2] = {As<VkDescriptorSet>(21), As<VkDescriptorSet>(22)};
    // The layout comes first, then the sets in array order, as in the parameter list. The bind
    // point and the counts are no handles and are not reported.
    EXPECT_EQ(
        Walk(CmdBindDescriptorSets(VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipelineLayout>(20), 0, 2, sets, 0, nullptr)),
        (Reports{{VK_OBJECT_TYPE_PIPELINE_LAYOUT, 20},
                 {VK_OBJECT_TYPE_DESCRIPTOR_SET, 21},
                 {VK_OBJECT_TYPE_DESCRIPTOR_SET, 22}}));
    EXPECT_EQ(Walk(CmdCopyQueryPoolResults(As<VkQueryPool>(30), 0, 1, As<VkBuffer>(31), 0, 8, 0)),
              (Reports{{VK_OBJECT_TYPE_QUERY_POOL, 30}, {VK_OBJECT_TYPE_BUFFER, 31}}));

    VkImageMemoryBarrier2KHR imageBarrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2_KHR};
    imageBarrier.image = As<VkImage>(41);
    VkDependencyInfoKHR dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO_KHR};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &imageBarrier;
    // Handles inside a pointed-to structure are reported too: the event 40 is a direct argument,
    // while the image 41 is reached through the dependency info's barrier array.
    EXPECT_EQ(Walk(CmdSetEvent2KHR(As<VkEvent>(40), &dependency)),
              (Reports{{VK_OBJECT_TYPE_EVENT, 40}, {VK_OBJECT_TYPE_IMAGE, 41}}));

    EXPECT_EQ(Walk(CmdPushDescriptorSetWithTemplateKHR(As<VkDescriptorUpdateTemplate>(50), As<VkPipelineLayout>(51), 3,
                                                       nullptr)),
              (Reports{{VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE, 50}, {VK_OBJECT_TYPE_PIPELINE_LAYOUT, 51}}));

    const VkEvent events[1] = {As<VkEvent>(60)};
    VkBufferMemoryBarrier bufferBarrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    bufferBarrier.buffer = As<VkBuffer>(61);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.image = As<VkImage>(62);
    // Three arrays are walked one after another: events, buffer barriers, image barriers. The
    // memory barriers between them are empty here.
    EXPECT_EQ(Walk(CmdWaitEvents(1, events, 0, 0, 0, nullptr, 1, &bufferBarrier, 1, &barrier)),
              (Reports{{VK_OBJECT_TYPE_EVENT, 60}, {VK_OBJECT_TYPE_BUFFER, 61}, {VK_OBJECT_TYPE_IMAGE, 62}}));

    // Null handles are reported like any other value.
    EXPECT_EQ(Walk(CmdBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE)),
              (Reports{{VK_OBJECT_TYPE_PIPELINE, 0}}));
}

TEST(CommandClassesTest, AnEmptyVisitorFailsOnlyAtTheFirstReport) {
    const HandleVisitor empty;
    // A draw holds no handles and a viewport command holds none either, so the empty function is
    // never called and nothing can throw.
    EXPECT_NO_THROW(CmdDraw(1, 1, 0, 0).EnumerateHandles(empty));
    EXPECT_NO_THROW(CmdSetViewport(0, 0, nullptr).EnumerateHandles(empty));
    // Even a null pipeline is reported, so the visitor is called, and calling an empty
    // std::function throws std::bad_function_call.
    EXPECT_THROW(CmdBindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE).EnumerateHandles(empty),
                 std::bad_function_call);
}

// The data of a push through a template reaches as far as the template's entries.
TEST_F(CommandsTest, TemplateDataFollowsTheTemplateEntries) {
    // The first entry starts at 8 and has two elements one stride apart; with the 24-byte
    // VkDescriptorBufferInfo it ends at 8 + 2 * 24 = 56. The second starts at 0 and has one
    // element, so it ends well before that. The furthest end decides the size, not the end of the
    // last entry.
    VkDescriptorUpdateTemplateEntry entries[2] = {
        {0, 0, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8, sizeof(VkDescriptorBufferInfo)},
        {1, 0, 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 0, 0}};
    VkDescriptorUpdateTemplateCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO};
    info.descriptorUpdateEntryCount = 2;
    info.pDescriptorUpdateEntries = entries;
    // The template has to be registered and initialized before the command is built, as the
    // command takes only a handle and a bare pointer, with no size.
    CreateHandle<DescriptorUpdateTemplate>(0x70)->Init(device(), &info, nullptr);
    // Five bytes more than the entries reach, 61 in all, so a copy that went too far would show up
    // as a longer vector.
    std::vector<uint8_t> data(8 + 2 * sizeof(VkDescriptorBufferInfo) + 5, 0xab);

    const CmdPushDescriptorSetWithTemplateKHR known(As<VkDescriptorUpdateTemplate>(0x70), VK_NULL_HANDLE, 1,
                                                    data.data());
    EXPECT_EQ(known.descriptorUpdateTemplate, 0x70u);
    EXPECT_EQ(known.set, 1u);
    EXPECT_EQ(known.data, std::vector<uint8_t>(8 + 2 * sizeof(VkDescriptorBufferInfo), 0xab));

    // No template was created as 0x71, so the length of the data can't be known. The command then
    // keeps none of it, although the pointer is valid.
    const CmdPushDescriptorSetWithTemplateKHR unknown(As<VkDescriptorUpdateTemplate>(0x71), VK_NULL_HANDLE, 1,
                                                      data.data());
    EXPECT_TRUE(unknown.data.empty());
}

}  // namespace
}  // namespace zuv::vulkan::test
