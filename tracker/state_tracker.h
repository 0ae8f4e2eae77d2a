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
// exceptions. The calls that hand objects back to the application take their
// step in a PreCall instead (see BeforeDownCall).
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
    void SharedPostCallDestroy(uint64_t handle);

private:
    friend void CreateStateTracker(layer::LayerList& layers);
    friend void SetTracking(bool on);

    // A call that hands something back to the application (submitted command
    // buffers and semaphores, presented images, destroyed or freed handle
    // values) has its step taken by the PreCall: once the next layer has the
    // call, another of the application's threads may record into the same
    // command buffer, acquire the same image or be given the same handle
    // value by a create, before this thread's PostCall runs. The PostCall
    // takes the step only when no PreCall took it for this call, as for a
    // caller that reports only the completed call. `key` is the value the
    // call names (its queue, pool or destroyed handle); the mark is per thread.
    template <typename Step>
    void BeforeDownCall(uint64_t key, Step&& step) const {
        if (TakenByAnotherTracker(key)) return;  // an earlier tracker's PreCall of this call
        step();
        MarkStepTaken(key);
    }
    // In the PostCall, first: true when a PreCall took the step; the tracker
    // that took it clears the mark. A mark of this tracker's own that no
    // PostCall cleared (a call that reached no layer below) is taken again.
    bool TakenBeforeDownCall(uint64_t key) const;
    bool TakenByAnotherTracker(uint64_t key) const;
    void MarkStepTaken(uint64_t key) const;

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

// Makes a tracker and appends it to the layer list. When the append fails the
// tracker is destroyed and the previous one stays current. Every tracker is
// registered, but only the first one in the list acts: the model is one, so a
// later tracker would only do the same work again. The later ones call
// nothing and are never walked.
void CreateStateTracker(layer::LayerList& layers);

// The process-wide tracking switch: all registered trackers stop or resume
// together, a tracker made later starts as the switch says, and the layer
// list's note drops (or takes back) the operations the acting tracker only
// runs while tracking.
void SetTracking(bool on);

// Applies one debug name to the registered object it names, live or zombie.
void OnSetDebugUtilsObjectName(const VkDebugUtilsObjectNameInfoEXT* pNameInfo);

}  // namespace zuv::vulkan
