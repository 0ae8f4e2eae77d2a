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
    if (release) {
        memory_.Release();
    } else {
        memory_.Reset();
    }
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
