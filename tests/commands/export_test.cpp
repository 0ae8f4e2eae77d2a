// The export record: its layout per kind, checked against the record format
// table, and what one record carries for some telling commands.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/cmd_processor.h"
#include "commands/export_fields.h"
#include "commands/generated/command_classes.h"
#include "commands_fixture.h"

namespace zuv::vulkan::test {
namespace {

// The record format: kind, class, then "offset name" per field.
const char* const kFormat = R"(
| 1 | `CmdBeginConditionalRenderingEXT` | 8 pConditionalRenderingBegin (copy) |
| 2 | `CmdBeginDebugUtilsLabelEXT` | 8 pLabelInfo (copy) |
| 3 | `CmdBeginQuery` | 8 queryPool, 16 query, 20 flags |
| 4 | `CmdBeginQueryIndexedEXT` | 8 queryPool, 16 query, 20 flags, 24 index |
| 5 | `CmdBeginRenderPass` | 8 pRenderPassBegin (copy), 16 contents |
| 6 | `CmdBeginRenderPass2` | 8 pRenderPassBegin (copy), 16 pSubpassBeginInfo (copy) |
| 7 | `CmdBeginTransformFeedbackEXT` | 4 firstCounterBuffer, 8 counterBufferCount, 16 pCounterBuffers (elements), 24 pCounterBufferOffsets (elements) |
| 8 | `CmdBindDescriptorSets` | 4 pipelineBindPoint, 8 layout, 16 firstSet, 20 descriptorSetCount, 24 pDescriptorSets (elements), 32 dynamicOffsetCount, 40 pDynamicOffsets (elements) |
| 9 | `CmdBindIndexBuffer` | 8 buffer, 16 offset, 24 indexType |
| 10 | `CmdBindPipeline` | 4 pipelineBindPoint, 8 pipeline |
| 11 | `CmdBindPipelineShaderGroupNV` | 4 pipelineBindPoint, 8 pipeline, 16 groupIndex |
| 12 | `CmdBindShadingRateImageNV` | 8 imageView, 16 imageLayout |
| 13 | `CmdBindTransformFeedbackBuffersEXT` | 4 firstBinding, 8 bindingCount, 16 pBuffers (elements), 24 pOffsets (elements), 32 pSizes (elements) |
| 14 | `CmdBindVertexBuffers` | 4 firstBinding, 8 bindingCount, 16 pBuffers (elements), 24 pOffsets (elements) |
| 15 | `CmdBindVertexBuffers2EXT` | 4 firstBinding, 8 bindingCount, 16 pBuffers (elements), 24 pOffsets (elements), 32 pSizes (elements), 40 pStrides (elements) |
| 16 | `CmdBlitImage` | 8 srcImage, 16 srcImageLayout, 24 dstImage, 32 dstImageLayout, 36 regionCount, 40 pRegions (elements), 48 filter |
| 17 | `CmdBlitImage2KHR` | 8 pBlitImageInfo (copy) |
| 18 | `CmdBuildAccelerationStructureNV` | 8 pInfo (copy), 16 instanceData, 24 instanceOffset, 32 update, 40 dst, 48 src, 56 scratch, 64 scratchOffset |
| 19 | `CmdBuildAccelerationStructuresIndirectKHR` | 4 infoCount, 8 pInfos (elements), 16 pIndirectDeviceAddresses (elements), 24 pIndirectStrides (elements), 32 ppMaxPrimitiveCounts (always null) |
| 20 | `CmdBuildAccelerationStructuresKHR` | 4 infoCount, 8 pInfos (elements), 16 ppBuildRangeInfos (always null) |
| 21 | `CmdClearAttachments` | 4 attachmentCount, 8 pAttachments (elements), 16 rectCount, 24 pRects (elements) |
| 22 | `CmdClearColorImage` | 8 image, 16 imageLayout, 24 pColor (copy), 32 rangeCount, 40 pRanges (elements) |
| 23 | `CmdClearDepthStencilImage` | 8 image, 16 imageLayout, 24 pDepthStencil (copy), 32 rangeCount, 40 pRanges (elements) |
| 24 | `CmdCopyAccelerationStructureKHR` | 8 pInfo (copy) |
| 25 | `CmdCopyAccelerationStructureNV` | 8 dst, 16 src, 24 mode |
| 26 | `CmdCopyAccelerationStructureToMemoryKHR` | 8 pInfo (copy) |
| 27 | `CmdCopyBuffer` | 8 srcBuffer, 16 dstBuffer, 24 regionCount, 32 pRegions (elements) |
| 28 | `CmdCopyBuffer2KHR` | 8 pCopyBufferInfo (copy) |
| 29 | `CmdCopyBufferToImage` | 8 srcBuffer, 16 dstImage, 24 dstImageLayout, 28 regionCount, 32 pRegions (elements) |
| 30 | `CmdCopyBufferToImage2KHR` | 8 pCopyBufferToImageInfo (copy) |
| 31 | `CmdCopyImage` | 8 srcImage, 16 srcImageLayout, 24 dstImage, 32 dstImageLayout, 36 regionCount, 40 pRegions (elements) |
| 32 | `CmdCopyImage2KHR` | 8 pCopyImageInfo (copy) |
| 33 | `CmdCopyImageToBuffer` | 8 srcImage, 16 srcImageLayout, 24 dstBuffer, 32 regionCount, 40 pRegions (elements) |
| 34 | `CmdCopyImageToBuffer2KHR` | 8 pCopyImageToBufferInfo (copy) |
| 35 | `CmdCopyMemoryToAccelerationStructureKHR` | 8 pInfo (copy) |
| 36 | `CmdCopyQueryPoolResults` | 8 queryPool, 16 firstQuery, 20 queryCount, 24 dstBuffer, 32 dstOffset, 40 stride, 48 flags |
| 37 | `CmdDebugMarkerBeginEXT` | 8 pMarkerInfo (copy) |
| 38 | `CmdDebugMarkerEndEXT` | no field |
| 39 | `CmdDebugMarkerInsertEXT` | 8 pMarkerInfo (copy) |
| 40 | `CmdDispatch` | 4 groupCountX, 8 groupCountY, 12 groupCountZ |
| 41 | `CmdDispatchBase` | 4 baseGroupX, 8 baseGroupY, 12 baseGroupZ, 16 groupCountX, 20 groupCountY, 24 groupCountZ |
| 42 | `CmdDispatchIndirect` | 8 buffer, 16 offset |
| 43 | `CmdDraw` | 4 vertexCount, 8 instanceCount, 12 firstVertex, 16 firstInstance |
| 44 | `CmdDrawIndexed` | 4 indexCount, 8 instanceCount, 12 firstIndex, 16 vertexOffset, 20 firstInstance |
| 45 | `CmdDrawIndexedIndirect` | 8 buffer, 16 offset, 24 drawCount, 28 stride |
| 46 | `CmdDrawIndexedIndirectCount` | 8 buffer, 16 offset, 24 countBuffer, 32 countBufferOffset, 40 maxDrawCount, 44 stride |
| 47 | `CmdDrawIndirect` | 8 buffer, 16 offset, 24 drawCount, 28 stride |
| 48 | `CmdDrawIndirectByteCountEXT` | 4 instanceCount, 8 firstInstance, 16 counterBuffer, 24 counterBufferOffset, 32 counterOffset, 36 vertexStride |
| 49 | `CmdDrawIndirectCount` | 8 buffer, 16 offset, 24 countBuffer, 32 countBufferOffset, 40 maxDrawCount, 44 stride |
| 50 | `CmdDrawMeshTasksIndirectCountNV` | 8 buffer, 16 offset, 24 countBuffer, 32 countBufferOffset, 40 maxDrawCount, 44 stride |
| 51 | `CmdDrawMeshTasksIndirectNV` | 8 buffer, 16 offset, 24 drawCount, 28 stride |
| 52 | `CmdDrawMeshTasksNV` | 4 taskCount, 8 firstTask |
| 53 | `CmdEndConditionalRenderingEXT` | no field |
| 54 | `CmdEndDebugUtilsLabelEXT` | no field |
| 55 | `CmdEndQuery` | 8 queryPool, 16 query |
| 56 | `CmdEndQueryIndexedEXT` | 8 queryPool, 16 query, 20 index |
| 57 | `CmdEndRenderPass` | no field |
| 58 | `CmdEndRenderPass2` | 8 pSubpassEndInfo (copy) |
| 59 | `CmdEndTransformFeedbackEXT` | 4 firstCounterBuffer, 8 counterBufferCount, 16 pCounterBuffers (elements), 24 pCounterBufferOffsets (elements) |
| 60 | `CmdExecuteCommands` | 4 commandBufferCount, 8 pCommandBuffers (elements) |
| 61 | `CmdExecuteGeneratedCommandsNV` | 4 isPreprocessed, 8 pGeneratedCommandsInfo (copy) |
| 62 | `CmdFillBuffer` | 8 dstBuffer, 16 dstOffset, 24 size, 32 data |
| 63 | `CmdInsertDebugUtilsLabelEXT` | 8 pLabelInfo (copy) |
| 64 | `CmdNextSubpass` | 4 contents |
| 65 | `CmdNextSubpass2` | 8 pSubpassBeginInfo (copy), 16 pSubpassEndInfo (copy) |
| 66 | `CmdPipelineBarrier` | 4 srcStageMask, 8 dstStageMask, 12 dependencyFlags, 16 memoryBarrierCount, 24 pMemoryBarriers (elements), 32 bufferMemoryBarrierCount, 40 pBufferMemoryBarriers (elements), 48 imageMemoryBarrierCount, 56 pImageMemoryBarriers (elements) |
| 67 | `CmdPipelineBarrier2KHR` | 8 pDependencyInfo (copy) |
| 68 | `CmdPreprocessGeneratedCommandsNV` | 8 pGeneratedCommandsInfo (copy) |
| 69 | `CmdPushConstants` | 8 layout, 16 stageFlags, 20 offset, 24 size, 32 pValues (elements) |
| 70 | `CmdPushDescriptorSetKHR` | 4 pipelineBindPoint, 8 layout, 16 set, 20 descriptorWriteCount, 24 pDescriptorWrites (elements) |
| 71 | `CmdPushDescriptorSetWithTemplateKHR` | 8 descriptorUpdateTemplate, 16 layout, 24 set, 32 pData (elements) |
| 72 | `CmdResetEvent` | 8 event, 16 stageMask |
| 73 | `CmdResetEvent2KHR` | 8 event, 16 stageMask |
| 74 | `CmdResetQueryPool` | 8 queryPool, 16 firstQuery, 20 queryCount |
| 75 | `CmdResolveImage` | 8 srcImage, 16 srcImageLayout, 24 dstImage, 32 dstImageLayout, 36 regionCount, 40 pRegions (elements) |
| 76 | `CmdResolveImage2KHR` | 8 pResolveImageInfo (copy) |
| 77 | `CmdSetBlendConstants` | 4 blendConstants[0], 8 blendConstants[1], 12 blendConstants[2], 16 blendConstants[3] |
| 78 | vkCmdSetCheckpointNV | no command class; never delivered |
| 79 | `CmdSetCoarseSampleOrderNV` | 4 sampleOrderType, 8 customSampleOrderCount, 16 pCustomSampleOrders (elements) |
| 80 | `CmdSetCullModeEXT` | 4 cullMode |
| 81 | `CmdSetDepthBias` | 4 depthBiasConstantFactor, 8 depthBiasClamp, 12 depthBiasSlopeFactor |
| 82 | `CmdSetDepthBounds` | 4 minDepthBounds, 8 maxDepthBounds |
| 83 | `CmdSetDepthBoundsTestEnableEXT` | 4 depthBoundsTestEnable |
| 84 | `CmdSetDepthCompareOpEXT` | 4 depthCompareOp |
| 85 | `CmdSetDepthTestEnableEXT` | 4 depthTestEnable |
| 86 | `CmdSetDepthWriteEnableEXT` | 4 depthWriteEnable |
| 87 | `CmdSetDeviceMask` | 4 deviceMask |
| 88 | `CmdSetDiscardRectangleEXT` | 4 firstDiscardRectangle, 8 discardRectangleCount, 16 pDiscardRectangles (elements) |
| 89 | `CmdSetEvent` | 8 event, 16 stageMask |
| 90 | `CmdSetEvent2KHR` | 8 event, 16 pDependencyInfo (copy) |
| 91 | `CmdSetExclusiveScissorNV` | 4 firstExclusiveScissor, 8 exclusiveScissorCount, 16 pExclusiveScissors (elements) |
| 92 | `CmdSetFragmentShadingRateEnumNV` | 4 shadingRate, 8 combinerOps[0], 12 combinerOps[1] |
| 93 | `CmdSetFragmentShadingRateKHR` | 8 pFragmentSize (copy), 16 combinerOps[0], 20 combinerOps[1] |
| 94 | `CmdSetFrontFaceEXT` | 4 frontFace |
| 95 | `CmdSetLineStippleEXT` | 4 lineStippleFactor, 8 lineStipplePattern (2 bytes) |
| 96 | `CmdSetLineWidth` | 4 lineWidth |
| 97 | `CmdSetPerformanceMarkerINTEL` | 8 pMarkerInfo (copy) |
| 98 | `CmdSetPerformanceOverrideINTEL` | 8 pOverrideInfo (copy) |
| 99 | `CmdSetPerformanceStreamMarkerINTEL` | 8 pMarkerInfo (copy) |
| 100 | `CmdSetPrimitiveTopologyEXT` | 4 primitiveTopology |
| 101 | `CmdSetRayTracingPipelineStackSizeKHR` | 4 pipelineStackSize |
| 102 | `CmdSetSampleLocationsEXT` | 8 pSampleLocationsInfo (copy) |
| 103 | `CmdSetScissor` | 4 firstScissor, 8 scissorCount, 16 pScissors (elements) |
| 104 | `CmdSetScissorWithCountEXT` | 4 scissorCount, 8 pScissors (elements) |
| 105 | `CmdSetStencilCompareMask` | 4 faceMask, 8 compareMask |
| 106 | `CmdSetStencilOpEXT` | 4 faceMask, 8 failOp, 12 passOp, 16 depthFailOp, 20 compareOp |
| 107 | `CmdSetStencilReference` | 4 faceMask, 8 reference |
| 108 | `CmdSetStencilTestEnableEXT` | 4 stencilTestEnable |
| 109 | `CmdSetStencilWriteMask` | 4 faceMask, 8 writeMask |
| 110 | `CmdSetViewport` | 4 firstViewport, 8 viewportCount, 16 pViewports (elements) |
| 111 | `CmdSetViewportShadingRatePaletteNV` | 4 firstViewport, 8 viewportCount, 16 pShadingRatePalettes (elements) |
| 112 | `CmdSetViewportWScalingNV` | 4 firstViewport, 8 viewportCount, 16 pViewportWScalings (elements) |
| 113 | `CmdSetViewportWithCountEXT` | 4 viewportCount, 8 pViewports (elements) |
| 114 | `CmdTraceRaysIndirectKHR` | 8 pRaygenShaderBindingTable (copy), 16 pMissShaderBindingTable (copy), 24 pHitShaderBindingTable (copy), 32 pCallableShaderBindingTable (copy), 40 indirectDeviceAddress |
| 115 | `CmdTraceRaysKHR` | 8 pRaygenShaderBindingTable (copy), 16 pMissShaderBindingTable (copy), 24 pHitShaderBindingTable (copy), 32 pCallableShaderBindingTable (copy), 40 width, 44 height, 48 depth |
| 116 | `CmdTraceRaysNV` | 8 raygenShaderBindingTableBuffer, 16 raygenShaderBindingOffset, 24 missShaderBindingTableBuffer, 32 missShaderBindingOffset, 40 missShaderBindingStride, 48 hitShaderBindingTableBuffer, 56 hitShaderBindingOffset, 64 hitShaderBindingStride, 72 callableShaderBindingTableBuffer, 80 callableShaderBindingOffset, 88 callableShaderBindingStride, 96 width, 100 height, 104 depth |
| 117 | `CmdUpdateBuffer` | 8 dstBuffer, 16 dstOffset, 24 dataSize, 32 pData (elements) |
| 118 | `CmdWaitEvents` | 4 eventCount, 8 pEvents (elements), 16 srcStageMask, 20 dstStageMask, 24 memoryBarrierCount, 32 pMemoryBarriers (elements), 40 bufferMemoryBarrierCount, 48 pBufferMemoryBarriers (elements), 56 imageMemoryBarrierCount, 64 pImageMemoryBarriers (elements) |
| 119 | `CmdWaitEvents2KHR` | 4 eventCount, 8 pEvents (elements), 16 pDependencyInfos (elements) |
| 120 | `CmdWriteAccelerationStructuresPropertiesKHR` | 4 accelerationStructureCount, 8 pAccelerationStructures (elements), 16 queryType, 24 queryPool, 32 firstQuery |
| 121 | `CmdWriteAccelerationStructuresPropertiesNV` | 4 accelerationStructureCount, 8 pAccelerationStructures (elements), 16 queryType, 24 queryPool, 32 firstQuery |
| 122 | `CmdWriteBufferMarker2AMD` | 8 stage, 16 dstBuffer, 24 dstOffset, 32 marker |
| 123 | `CmdWriteBufferMarkerAMD` | 4 pipelineStage, 8 dstBuffer, 16 dstOffset, 24 marker |
| 124 | `CmdWriteTimestamp` | 4 pipelineStage, 8 queryPool, 16 query |
| 125 | `CmdWriteTimestamp2KHR` | 8 stage, 16 queryPool, 24 query |
)";

using Layout = std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>>;

// Parses kFormat into a map from kind to the (offset, name) pairs of its fields. Splitting a row
// at the bars leaves an empty cell 0 before the first bar, then the kind in cell 1, the class in
// cell 2 and the fields in cell 3. The row of kind 3 becomes layout[3] = {{8, "queryPool"}, {16,
// "query"}, {20, "flags"}}. The class name is not read.
Layout FormatLayout() {
    Layout layout;
    std::istringstream lines(kFormat);
    std::string line;
    while (std::getline(lines, line)) {
        // The raw string opens with a line break, so the first line read is empty and has no cells
        // to index.
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::istringstream row(line);
        std::string cell;
        while (std::getline(row, cell, '|')) cells.push_back(cell);
        // The cell still has its spaces, as in " 43 ". stoul skips the leading one and stops at
        // the trailing one. at() throws on a row with too few cells, so a malformed row fails the
        // test instead of reading past the vector.
        const uint32_t kind = static_cast<uint32_t>(std::stoul(cells.at(1)));
        // Indexing creates the entry at once, so a row that lists no field still counts as a kind,
        // with an empty list.
        std::vector<std::pair<uint32_t, std::string>>& fields = layout[kind];
        std::istringstream list(cells.at(3));
        std::string field;
        // A comma ends each field, so a remark in the table must not contain one. The first two
        // words are taken as offset and name; what follows, such as "(copy)" or "(2 bytes)", stays
        // unread.
        while (std::getline(list, field, ',')) {
            std::istringstream words(field);
            std::string offset, name;
            words >> offset >> name;
            // Rows without fields read "no field" or "no command class; ...", whose first word
            // "no" does not start with a digit. The cast is needed because isdigit is undefined
            // for negative char values.
            if (offset.empty() || !std::isdigit(static_cast<unsigned char>(offset[0]))) continue;  // no field
            fields.emplace_back(static_cast<uint32_t>(std::stoul(offset)), name);
        }
    }
    return layout;
}

// Compares the generated field table with kFormat in both directions: a field that is missing,
// extra, renamed or moved on either side breaks the equality at the end. Kinds may come in any
// order because the map sorts them, but the fields of one kind must follow the order of their row.
TEST(ExportTest, EveryKindIsLaidOutAsTheRecordFormat) {
    Layout generated;
    for (size_t i = 0; i < detail::kCmdExportFieldCount; ++i) {
        const detail::CmdExportField& field = detail::kCmdExportFields[i];
        generated[field.kind].emplace_back(field.offset, field.name);
        // A field has to end within the fixed-size record, since each kind shares that one size.
        EXPECT_LE(field.offset + field.size, sizeof(CmdExportRecord)) << field.name;
        // Each field lies at a multiple of its own size. An 8-byte handle after the 4-byte kind
        // therefore starts at 8 and not at 4, while a 4-byte value may start at 4.
        EXPECT_EQ(field.offset % field.size, 0u) << field.name;
    }
    Layout format = FormatLayout();
    // Counted before the empty rows are erased, so kinds without fields are included. A duplicated
    // kind number would merge two rows and lower the count.
    EXPECT_EQ(format.size(), 125u);
    // Kinds without fields appear only in the format; vkCmdSetCheckpointNV has no class.
    for (auto it = format.begin(); it != format.end();) {
        // erase invalidates the iterator it is given and returns the next one, so the loop must
        // continue from that result.
        it = it->second.empty() ? format.erase(it) : std::next(it);
    }
    // Five rows have no field (38, 53, 54, 57 and 78), which leaves 120 kinds to compare. This
    // looser bound tells a nearly empty table apart from a single wrong field.
    EXPECT_GT(generated.size(), 100u);
    EXPECT_EQ(generated, format);
}

// Collects the records handed to the callback. The address of the Capture travels through the
// 64-bit user value and is cast back in Callback, which is static so that it can be passed as a
// plain function pointer. The Capture must outlive the reporting call.
struct Capture {
    std::vector<std::vector<uint8_t>> records;
    static void Callback(const CmdExportRecord* record, uint64_t user) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(record);
        // The whole record is copied byte for byte, unused bytes included, so that tests can check
        // those too and need not rely on how long the record itself lives.
        reinterpret_cast<Capture*>(user)->records.emplace_back(bytes, bytes + sizeof *record);
    }
};

// Exports one command and returns the bytes of its record. Pointers in these bytes can lead into
// the command: if the argument is a temporary, it is gone after the full expression, and such a
// pointer may then be compared with null but not followed. Tests that follow a pointer keep the
// command in a named variable.
std::vector<uint8_t> Report(const Cmd& command) {
    Capture capture;
    CmdProcessor::ReportCmd(command, &Capture::Callback, reinterpret_cast<uint64_t>(&capture));
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The next line therefore has to cope with an empty list.
    EXPECT_EQ(capture.records.size(), 1u);
    return capture.records.empty() ? std::vector<uint8_t>() : capture.records[0];
}

// Reads a T from the raw bytes at the given offset. memcpy avoids aliasing and alignment trouble
// with a byte vector. There is no bounds check: offset plus sizeof(T) must not exceed the record
// size, and T must have the width of the field, or neighbouring bytes are read along with it.
template <typename T>
T Read(const std::vector<uint8_t>& record, size_t offset) {
    T value;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

// Every byte outside the listed (offset, size) spans is zero.
void ExpectZeroOutside(const std::vector<uint8_t>& record, std::vector<std::pair<size_t, size_t>> spans) {
    // The kind fills bytes 0 to 3 of each record, so callers list just the fields they expect to
    // be nonzero.
    spans.emplace_back(0, 4);
    for (size_t i = 0; i < record.size(); ++i) {
        bool covered = false;
        // Spans are half open: {8, 2} covers bytes 8 and 9, and byte 10 must already be zero.
        for (const auto& [offset, size] : spans) covered = covered || (i >= offset && i < offset + size);
        if (!covered) {
            EXPECT_EQ(record[i], 0u) << "byte " << i;
        }
    }
}

// Checks that plain values are stored in the record itself at the width of their parameter: 4-byte
// integers, floats and enums, a 2-byte pattern, and 8-byte handles and flags. The expected kinds
// are the row numbers of kFormat.
TEST(ExportTest, ValuesAtTheirWidths) {
    const auto draw = Report(CmdDraw(3, 1, 0, 0));
    EXPECT_EQ(Read<uint32_t>(draw, 0), 43u);
    EXPECT_EQ(Read<uint32_t>(draw, 4), 3u);
    EXPECT_EQ(Read<uint32_t>(draw, 8), 1u);
    // firstVertex and firstInstance were passed as 0, so their bytes 12 to 19 are left to the zero
    // check along with the unused rest of the record.
    ExpectZeroOutside(draw, {{4, 4}, {8, 4}});

    // Four different values, so that swapped elements would show. Each is exact in binary, which
    // makes comparing floats with EXPECT_EQ sound.
    const float constants[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const auto blend = Report(CmdSetBlendConstants(constants));
    EXPECT_EQ(Read<uint32_t>(blend, 0), 77u);
    // The array parameter is flattened into four fields at 4, 8, 12 and 16; the record holds no
    // pointer to it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Read<float>(blend, 4 + 4 * i), constants[i]);

    // The pattern is a 16-bit parameter with its top bit set. Were it sign-extended to 32 bits,
    // bytes 10 and 11 would be 0xff.
    const auto stipple = Report(CmdSetLineStippleEXT(2, 0xbeef));
    EXPECT_EQ(Read<uint32_t>(stipple, 0), 95u);
    EXPECT_EQ(Read<uint16_t>(stipple, 8), 0xbeef);
    // The second span is two bytes long, so the two bytes after the pattern must be zero and not
    // leftovers.
    ExpectZeroOutside(stipple, {{4, 4}, {8, 2}});

    // The two operations differ, so the checks at 8 and 12 also fix their order.
    const VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR,
                                                       VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MUL_KHR};
    const auto enumNV =
        Report(CmdSetFragmentShadingRateEnumNV(VK_FRAGMENT_SHADING_RATE_1_INVOCATION_PER_2X2_PIXELS_NV, ops));
    EXPECT_EQ(Read<uint32_t>(enumNV, 0), 92u);
    EXPECT_EQ(Read<uint32_t>(enumNV, 4),
              static_cast<uint32_t>(VK_FRAGMENT_SHADING_RATE_1_INVOCATION_PER_2X2_PIXELS_NV));
    EXPECT_EQ(Read<uint32_t>(enumNV, 8), static_cast<uint32_t>(ops[0]));
    EXPECT_EQ(Read<uint32_t>(enumNV, 12), static_cast<uint32_t>(ops[1]));

    // The event is a bare handle value; no object is registered for it, as the export just copies
    // the number. The stage mask of this command is a 64-bit type: the transfer bit 0x1000 shifted
    // by 4 gives 0x10000, and reading 8 bytes at offset 16 also requires the upper half to be
    // zero.
    const auto stage = Report(CmdResetEvent2KHR(As<VkEvent>(5), VK_PIPELINE_STAGE_2_TRANSFER_BIT_KHR << 4));
    EXPECT_EQ(Read<uint32_t>(stage, 0), 73u);
    EXPECT_EQ(Read<uint64_t>(stage, 8), 5u);
    EXPECT_EQ(Read<uint64_t>(stage, 16), VK_PIPELINE_STAGE_2_TRANSFER_BIT_KHR << 4);
}

// Array and struct parameters are exported as addresses of the copies that the command holds, so
// they stay valid as long as the command does. The cases cover a filled array, missing arrays,
// missing structs and a parameter that is exported as null even when it was passed.
TEST(ExportTest, PointersLeadIntoTheCommandObject) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Kept in a variable because the exported pointer is followed after Report has returned. The
    // masks 1, 2 and 4 differ, so that no two fields can be swapped unnoticed.
    const CmdPipelineBarrier pipelineBarrier(1, 2, 4, 0, nullptr, 0, nullptr, 1, &barrier);
    const auto record = Report(pipelineBarrier);
    EXPECT_EQ(Read<uint32_t>(record, 0), 66u);
    EXPECT_EQ(Read<uint32_t>(record, 4), 1u);
    EXPECT_EQ(Read<uint32_t>(record, 8), 2u);
    EXPECT_EQ(Read<uint32_t>(record, 12), 4u);
    EXPECT_EQ(Read<uint32_t>(record, 48), 1u);
    const auto* exported = Read<const VkImageMemoryBarrier*>(record, 56);
    // The address is that of the element inside the command, not of the local barrier, so a
    // receiver does not depend on the caller's array.
    EXPECT_EQ(exported, &pipelineBarrier.imageMemoryBarriers[0].Get());
    EXPECT_EQ(exported->newLayout, VK_IMAGE_LAYOUT_GENERAL);
    // The memory and buffer barrier arrays were empty, so their counts at 16 and 32 and their
    // pointers at 24 and 40 have to be zero as well.
    ExpectZeroOutside(record, {{4, 4}, {8, 4}, {12, 4}, {48, 4}, {56, 8}});

    // With no dynamic offsets, the count is 0 and the pointer is null, not the address of some
    // empty storage.
    const auto sets =
        Report(CmdBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(Read<uint32_t>(sets, 32), 0u);
    EXPECT_EQ(Read<const void*>(sets, 40), nullptr);

    // The count is exported as passed even though the array is null. A receiver must therefore
    // test the pointer before it reads two viewports.
    const auto viewports = Report(CmdSetViewport(0, 2, nullptr));
    EXPECT_EQ(Read<uint32_t>(viewports, 8), 2u);
    EXPECT_EQ(Read<const void*>(viewports, 16), nullptr);

    // A null struct pointer is not exported as null: the record leads to the command's own color,
    // which is zero in this case. The command is a named variable because the color is read below.
    const CmdClearColorImage clear(VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, nullptr, 0, nullptr);
    const auto* color = Read<const uint8_t*>(Report(clear), 24);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(color, nullptr);
    // VkClearColorValue is a union of four 4-byte elements, hence 16 bytes.
    EXPECT_EQ(std::vector<uint8_t>(color, color + 16), std::vector<uint8_t>(16, 0));

    // Here too the pointer leads to the member of the command although null was passed for the
    // size. Comparing addresses is enough; nothing is read through it.
    const CmdSetFragmentShadingRateKHR rate(nullptr, nullptr);
    EXPECT_EQ(Read<const VkExtent2D*>(Report(rate), 8), &rate.fragmentSize);

    // One list with one count, so that the null expected at offset 32 cannot come from a missing
    // argument.
    const uint32_t counts[1] = {4};
    const uint32_t* countLists[1] = {counts};
    const VkAccelerationStructureBuildGeometryInfoKHR info{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    const VkDeviceAddress address = 64;
    const uint32_t stride = 4;
    const auto indirect = Report(CmdBuildAccelerationStructuresIndirectKHR(1, &info, &address, &stride, countLists));
    EXPECT_EQ(Read<uint32_t>(indirect, 0), 19u);
    // The command was a temporary and no longer exists, so its pointers are only compared with
    // null.
    EXPECT_NE(Read<const void*>(indirect, 8), nullptr);
    // ppMaxPrimitiveCounts is a pointer to pointers, and the format exports it as null whatever
    // was recorded.
    EXPECT_EQ(Read<const void*>(indirect, 32), nullptr);
}

// A command whose type id belongs to no exported class is still reported, once, with kind 0 and no
// other content. Kind 0 is free for this because the table starts at 1.
TEST(ExportTest, AnUnknownCommandTravelsAsKindZero) {
    class Unknown final : public Cmd {
    public:
        // This name has row 78 in the format but no command class, so the expected kind is 0 and
        // not 78.
        uint32_t GetTypeId() const override { return TypeIdOf("vkCmdSetCheckpointNV"); }
        void EnumerateHandles(const HandleVisitor&) const override {}
    };
    const auto record = Report(Unknown());
    // Compares the full record, so both its size and the zero in each byte are checked.
    EXPECT_EQ(record, std::vector<uint8_t>(sizeof(CmdExportRecord), 0));
}

}  // namespace
}  // namespace zuv::vulkan::test
