// The recording interface of a command buffer: one operation per recordable
// command. Each operation references the registered objects its arguments
// name, builds the command object and appends it to the command list.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "commands/cmd.h"
#include "commands/command_memory.h"
#include "copy/deep_copy.h"
#include "objects/handle_base.h"
#include "platform/vulkan.h"

namespace zuv::vulkan {

// The record a client receives for each recorded command.
struct alignas(8) CmdExportRecord {
    uint32_t kind;  // position in the export kinds, 0 for an unknown command
    uint8_t fields[108];
};
static_assert(sizeof(CmdExportRecord) == 112, "the export record is a fixed external format");

using CmdExportCallback = void (*)(const CmdExportRecord* record, uint64_t userData);

class CmdProcessor {
public:
    CmdProcessor(const CmdProcessor&) = delete;
    CmdProcessor& operator=(const CmdProcessor&) = delete;
    // The references go first; no command depends on them.
    virtual ~CmdProcessor();

#include "commands/generated/cmd_processor_operations.inc"

    // Keeps the registered object under handle alive, whatever its type.
    template <typename VulkanHandle>
    void AddReference(uint64_t handle) {
        AddReferenceValue(handle);
    }
    // The target of handle walks: forwards the object types that shadow
    // objects may depend on, ignores the rest.
    void AddReference(VkObjectType objectType, const uint64_t& handle);

    // Flattens one command into a record and hands it to the callback.
    static void ReportCmd(const Cmd& command, CmdExportCallback callback, uint64_t userData);

    // The commands as they are now, for a reader that walks them without the
    // recording lock: taken, and given back, under the lock. What they hold
    // stays valid and unchanged until the snapshot is given back and dropped,
    // whatever the recording does meanwhile: a reset or the processor's end
    // hands the memory they lie in to the snapshots, and the last one frees it.
    struct CommandsSnapshot {
        std::vector<const Cmd*> commands;
        std::shared_ptr<CommandMemory> keeper;
    };
    CommandsSnapshot ShareCommands() const;
    void EndSharing(const CommandsSnapshot& snapshot) const noexcept;

    // The commands lie in memory_, and go with it: ending an entry runs nothing.
    struct CmdEnd {
        void operator()(Cmd*) const noexcept {}
    };
    std::vector<std::unique_ptr<Cmd, CmdEnd>> commands;
    HandleReferenceSet references;

protected:
    // Only as part of a command buffer.
    CmdProcessor() = default;

    // The commands go; their memory stays for the next recording unless released.
    void ClearCommands(bool release = false) noexcept;

    template <typename VulkanHandle>
    void ReferenceHandles(uint32_t count, const VulkanHandle* handles) {
        if (count == 0 || handles == nullptr) return;
        for (uint32_t i = 0; i < count; ++i) AddReference<VulkanHandle>(HandleValue(handles[i]));
    }
    template <typename T>
    void ReferenceNamedBy(const T* structure);
    template <typename T>
    void ReferenceNamedBy(uint32_t count, const T* structures) {
        if (count == 0 || structures == nullptr) return;
        for (uint32_t i = 0; i < count; ++i) ReferenceNamedBy(&structures[i]);
    }

    // Builds the command in the memory and lists it.
    template <typename Command, typename... Args>
    Cmd* Append(const Args&... args);

private:
    void AddReferenceValue(uint64_t handle);

    // What the commands and their lists and copies are built in. Under the
    // same rule as commands: the command buffer's recording lock, or its last
    // owner.
    CommandMemory memory_;
    // While snapshots of the current commands are out: what takes memory_'s
    // chunks at the next clear, and how many snapshots share it. Under the
    // same rule as memory_; the snapshots themselves may die on any thread.
    mutable std::shared_ptr<CommandMemory> sharedMemory_;
    mutable size_t sharers_ = 0;
};

namespace detail {

template <typename Command, typename = void>
constexpr bool kDestroyedAtReset = false;
template <typename Command>
constexpr bool kDestroyedAtReset<Command, std::void_t<decltype(Command::kDestroyedAtReset)>> =
    Command::kDestroyedAtReset;

}  // namespace detail

template <typename Command, typename... Args>
Cmd* CmdProcessor::Append(const Args&... args) {
    // Room first, so that nothing after the command is built can fail.
    if (commands.size() == commands.capacity()) commands.reserve(commands.size() * 2 + 64);
    void* place = memory_.Take(sizeof(Command), alignof(Command));
    Command* command;
    if constexpr (detail::kDestroyedAtReset<Command>) {
        memory_.ReserveDestruction();
        command = new (place) Command(args...);
        memory_.DestroyAtReset(command);
    } else if constexpr (std::is_constructible_v<Command, const Args&..., CommandMemory*>) {
        command = new (place) Command(args..., &memory_);
    } else {
        command = new (place) Command(args...);
    }
    commands.emplace_back(command);
    return command;
}

// Sends every handle a walk reports to one processor's references.
class CmdProcessorHandleVisitor {
public:
    explicit CmdProcessorHandleVisitor(CmdProcessor* processor) : processor_(processor) {}
    void operator()(VkObjectType objectType, const uint64_t& handle) const {
        processor_->AddReference(objectType, handle);
    }

private:
    CmdProcessor* processor_;
};

template <typename T>
void CmdProcessor::ReferenceNamedBy(const T* structure) {
    if constexpr (detail::Has<T>(detail::kChain) || detail::Has<T>(detail::kWalks)) {
        if (structure) DeepCopy<T>::VisitHandles(*structure, HandleVisitor(CmdProcessorHandleVisitor(this)));
    }
}

}  // namespace zuv::vulkan
