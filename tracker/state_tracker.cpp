#include "tracker/state_tracker.h"

#include <memory>

#include "layer/generated/layer_overrides.h"
#include "tracker/object_query.h"

namespace zuv::vulkan {

namespace {
std::atomic<StateTracker*> currentStateTracker{nullptr};
}  // namespace

StateTracker::StateTracker() {
    static const layer::LayerOperationSet overridden = layer::OverriddenOperations<StateTracker>();
    SetCalledOperations(&overridden);
    currentStateTracker.store(this, std::memory_order_release);
}

VkResult StateTracker::PreCallCreateInstance(const VkInstanceCreateInfo* pCreateInfo,
                                             const VkAllocationCallbacks* pAllocator, VkInstance* pInstance) {
    if (IsTracking()) OfferObjectQueryTable(pCreateInfo);
    return VK_SUCCESS;
}

StateTracker* CurrentStateTracker() noexcept { return currentStateTracker.load(std::memory_order_acquire); }

void CreateStateTracker(layer::LayerList& layers) {
    StateTracker* previous = CurrentStateTracker();
    auto tracker = std::make_unique<StateTracker>();
    try {
        layers.Append(std::move(tracker));
    } catch (...) {
        currentStateTracker.store(previous, std::memory_order_release);
        throw;
    }
}

}  // namespace zuv::vulkan
