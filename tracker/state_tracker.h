#pragma once

#include <atomic>
#include <cstdint>

#include "layer/basic_layer.h"
#include "layer/layer_list.h"
#include "objects/handle_registry.h"

namespace zuv::vulkan {

class BasicStateTracker : public layer::BasicLayer {};

// The layer object that keeps the shadow model of the application's objects.
// Its PostCall overrides act only on exactly VK_SUCCESS and while tracking is
// on; submission, presentation, debug names and descriptor updates are the
// exceptions. A call that hands something back (submitted command buffers and
// semaphores, presented images, destroyed or freed handle values) has its step
// taken by a PreCall and never after the down call: once the next layer has
// the call, another of the application's threads may record into the same
// command buffer, acquire the same image or be given the same handle value by
// a create. When tracking is switched while such a call is under way, the
// step is taken or skipped whole by the PreCall.
class StateTracker : public BasicStateTracker {
public:
    StateTracker();

    // The tracking switch: written by the client's thread through the query
    // table while the application's threads read it, so it is atomic; no
    // ordering with other state is needed. SetTracking writes it for every
    // registered tracker at once.
    std::atomic<bool> trackingEnabled{true};

    bool IsTracking() const noexcept { return trackingEnabled.load(std::memory_order_relaxed); }

    // Offers the object-query table to a requesting client.
    VkResult PreCallCreateInstance(const VkInstanceCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator,
                                   VkInstance* pInstance) override;

#include "tracker/generated/state_tracker_operations.inl"

    // The one body of the destroy commands that only unregister their handle.
    void SharedPreCallDestroy(uint64_t handle);

private:
    friend void CreateStateTracker(layer::LayerList& layers);
    friend void SetTracking(bool on);

    // The gate of a command that creates one object through an out pointer.
    template <typename VulkanHandle>
    bool Creates(VkResult result, const VulkanHandle* out) const {
        return result == VK_SUCCESS && IsTracking() && out != nullptr && *out != VK_NULL_HANDLE;
    }

    // Past that gate, create-and-register under *out through the class's
    // factory and initialise; an object of another type under the value
    // is left alone.
    template <typename T, typename VulkanHandle, typename Init>
    void CreateOne(VkResult result, const VulkanHandle* out, std::shared_ptr<T> (*create)(uint64_t),
                   Init&& init) const {
        if (!Creates(result, out)) return;
        // One section for the whole step: the lookups of the initialisation
        // then nest in it instead of each opening (and reclaiming at) its own.
        const HandleRegistry::ReadGuard guard;
        if (std::shared_ptr<T> object = create(HandleValue(*out))) {
            InitialiseRegistered(object, init);
        }
    }
};

// The most recently constructed tracker; null before the first.
StateTracker* CurrentStateTracker() noexcept;

// Makes a tracker and appends it to the layer list, unless the list already
// holds one: the model is one, so the first tracker serves every instance
// until the library unloads. When the append fails the tracker is destroyed
// and the previous one stays current.
void CreateStateTracker(layer::LayerList& layers);

// The process-wide tracking switch: all registered trackers stop or resume
// together, a tracker made later starts as the switch says, and the layer
// list's note drops (or takes back) the operations the acting tracker only
// runs while tracking.
void SetTracking(bool on);

// Applies one debug name to the registered object it names, live or zombie.
void OnSetDebugUtilsObjectName(const VkDebugUtilsObjectNameInfoEXT* pNameInfo);

}  // namespace zuv::vulkan
