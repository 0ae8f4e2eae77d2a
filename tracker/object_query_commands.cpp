/*
 * Answers client queries about one command buffer: its recorded commands, sent through a callback,
 * and its state with the begin info. Both queries hold the object until they return, and a handle
 * that finds nothing gives an empty status.
 */
#include <cstring>

#include "commands/command_buffer.h"
#include "tracker/object_query_entries.h"

namespace zuv::vulkan::query {
namespace {

// ForwardCmd copies records byte for byte. Only size and alignment are compared here, so field
// order must be kept in step by hand.
static_assert(sizeof(::CmdExportRecord) == sizeof(CmdExportRecord) &&
                  alignof(::CmdExportRecord) == alignof(CmdExportRecord),
              "the client's export record mirrors the layer's");

struct ClientCmdCallback {
    PFN_CmdExportCallback callback;
    uint64_t userData;
};

void ForwardCmd(const CmdExportRecord* record, uint64_t forward) {
    const auto* client = reinterpret_cast<const ClientCmdCallback*>(static_cast<uintptr_t>(forward));
    ::CmdExportRecord copy{};
    // A null record reaches the client as a zeroed copy, never as a null pointer.
    if (record) std::memcpy(&copy, record, sizeof(copy));
    client->callback(&copy, client->userData);
}

}  // namespace

::ObjectStatus QueryCommandBufferCommands(VkCommandBuffer commandBuffer, PFN_CmdExportCallback callback,
                                          uint64_t userData) {
    const std::shared_ptr<CommandBuffer> object = Hold<CommandBuffer>(HandleValue(commandBuffer));
    if (!object) return {};
    const ::ObjectStatus status = StatusOfHeld(*object);
    if (callback) {
        const ClientCmdCallback client{callback, userData};
        // The address is good only inside this block, so ReportCommands must make its calls before
        // it returns.
        const uint64_t forward = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&client));
        object->ReportCommands(&ForwardCmd, forward);
    }
    return status;
}

::ObjectStatus QueryCommandBufferState(VkCommandBuffer commandBuffer, uint32_t* pState,
                                       VkCommandBufferBeginInfo* pBeginInfo) {
    const std::shared_ptr<CommandBuffer> object = Hold<CommandBuffer>(HandleValue(commandBuffer));
    if (!object) return {};
    const int32_t state = object->ReadState(pBeginInfo);
    if (pState) *pState = static_cast<uint32_t>(state);
    return StatusOfHeld(*object);
}

}  // namespace zuv::vulkan::query
