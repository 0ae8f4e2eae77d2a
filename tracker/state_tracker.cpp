#include "tracker/state_tracker.h"

#include <memory>

#include "layer/generated/layer_overrides.h"
#include "layer/layer_registry.h"
#include "platform/mutex.h"
#include "tracker/object_query.h"

namespace zuv::vulkan {

namespace {

std::atomic<StateTracker*> currentStateTracker{nullptr};

// Serialises tracker creation and the switch; held around the layer list's own
// mutex, never inside it.
Mutex switchMutex;
bool trackingOn = true;  // guarded by switchMutex

const layer::LayerOperationSet& Overridden() {
    static const layer::LayerOperationSet overridden = layer::OverriddenOperations<StateTracker>();
    return overridden;
}

// What the acting tracker still runs while tracking is off: the overrides that
// act whatever the switch says.
const layer::LayerOperationSet& OverriddenWhileStopped() {
    static const layer::LayerOperationSet stopped = [] {
        layer::LayerOperationSet operations;
        for (const layer::LayerOperation operation :
             {layer::kPreCallQueueSubmit, layer::kPreCallQueuePresentKHR, layer::kPostCallSetDebugUtilsObjectNameEXT,
              layer::kPostCallUpdateDescriptorSets, layer::kPostCallAllocateCommandBuffers,
              layer::kPostCallAllocateDescriptorSets}) {
            operations.set(operation);
        }
        return operations & Overridden();
    }();
    return stopped;
}

// The first tracker of the list; the only one that acts.
StateTracker* ActingTracker(const layer::LayerList& layers) {
    for (std::size_t index = 0; index < layers.size(); ++index) {
        if (auto* tracker = dynamic_cast<StateTracker*>(&layers[index])) return tracker;
    }
    return nullptr;
}

}  // namespace

StateTracker::StateTracker() {
    // Starts with the full set; CreateStateTracker narrows it where needed before the tracker
    // joins the list.
    SetCalledOperations(&Overridden());
    currentStateTracker.store(this, std::memory_order_release);
}

VkResult StateTracker::PreCallCreateInstance(const VkInstanceCreateInfo* pCreateInfo,
                                             const VkAllocationCallbacks* pAllocator, VkInstance* pInstance) {
    if (IsTracking()) OfferObjectQueryTable(pCreateInfo);
    return VK_SUCCESS;
}

StateTracker* CurrentStateTracker() noexcept { return currentStateTracker.load(std::memory_order_acquire); }

void CreateStateTracker(layer::LayerList& layers) {
    std::lock_guard<Mutex> lock(switchMutex);
    // The model is one and only the first tracker acts: one is enough for
    // every instance, and a tracker per instance would stay until unload.
    if (ActingTracker(layers) != nullptr) return;
    StateTracker* previous = CurrentStateTracker();
    auto tracker = std::make_unique<StateTracker>();
    tracker->trackingEnabled.store(trackingOn, std::memory_order_relaxed);
    if (!trackingOn) tracker->SetCalledOperations(&OverriddenWhileStopped());
    try {
        layers.Append(std::move(tracker));
    } catch (...) {
        currentStateTracker.store(previous, std::memory_order_release);
        throw;
    }
}

void SetTracking(bool on) {
    std::lock_guard<Mutex> lock(switchMutex);
    trackingOn = on;
    layer::LayerList& layers = layer::GetLayerRegistry().GetLayers();
    for (std::size_t index = 0; index < layers.size(); ++index) {
        if (auto* tracker = dynamic_cast<StateTracker*>(&layers[index])) {
            tracker->trackingEnabled.store(on, std::memory_order_relaxed);
        }
    }
    if (StateTracker* acting = ActingTracker(layers)) {
        acting->SetCalledOperations(on ? &Overridden() : &OverriddenWhileStopped());
        layers.RefreshCalledOperations();
    }
}

}  // namespace zuv::vulkan
