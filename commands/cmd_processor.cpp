#include "commands/cmd_processor.h"

#include <algorithm>
#include <utility>

#include "objects/handle_registry.h"

namespace zuv::vulkan {

CmdProcessor::~CmdProcessor() {
    // Objects only this processor kept alive go before the commands.
    HandleReferenceSet().swap(references);
    ClearCommands(true);
}

void CmdProcessor::ClearCommands(bool release) noexcept {
    commands.clear();
    if (sharedMemory_) {
        // Readers still walk the commands: their memory goes with the last one.
        sharedMemory_->TakeOver(memory_);
        sharedMemory_.reset();
        sharers_ = 0;
    }
    if (release) {
        memory_.Release();
    } else {
        memory_.Reset();
    }
}

CmdProcessor::CommandsSnapshot CmdProcessor::ShareCommands() const {
    CommandsSnapshot snapshot;
    snapshot.commands.reserve(commands.size());
    for (const auto& command : commands) {
        if (command) snapshot.commands.push_back(command.get());
    }
    if (!sharedMemory_) sharedMemory_ = std::make_shared<CommandMemory>();
    snapshot.keeper = sharedMemory_;
    ++sharers_;
    return snapshot;
}

void CmdProcessor::EndSharing(const CommandsSnapshot& snapshot) const noexcept {
    // A clear since the snapshot was taken has handed the memory over already.
    if (snapshot.keeper && snapshot.keeper == sharedMemory_ && --sharers_ == 0) sharedMemory_.reset();
}

// Runs inside a recording step, whose read guard keeps what it finds. A
// handle already referenced needs no lookup: most commands name objects the
// recording named before.
void CmdProcessor::AddReferenceValue(uint64_t handle) {
    auto position = std::lower_bound(references.begin(), references.end(), handle,
                                     [](const auto& element, uint64_t value) { return element->GetHandle() < value; });
    if (position != references.end() && (*position)->GetHandle() == handle) return;
    HandleRegistry::Object* object = GetHandleRegistry().Find(handle);
    if (!object) return;
    // Throws bad_weak_ptr when the object is already on its way out.
    references.insert(position, object->shared_from_this());
}

}  // namespace zuv::vulkan
