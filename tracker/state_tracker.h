#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "layer/basic_layer.h"
#include "layer/layer_list.h"
#include "objects/handle_registry.h"

namespace zuv::vulkan {

// Held over the whole step by the overrides that register, unregister or
// clear objects, bind or map memory, reset command buffers and hand
// submissions on. A handle value may come back from two devices at once, and
// vkDestroyInstance empties the registry while other instances' threads go
// on: without it a create would initialise an object that another thread is
// initialising or has just destroyed. Recursive, because some steps call the
// layer's own interceptors.
[[nodiscard]] std::unique_lock<std::recursive_mutex> LockObjectLifetimes();

class BasicStateTracker : public layer::BasicLayer {};

// The layer object that keeps the shadow model of the application's objects.
// Its PostCall overrides act only on exactly VK_SUCCESS and while tracking is
// on; submission, presentation, debug names and descriptor updates are the
// exceptions.
class StateTracker : public BasicStateTracker {
public:
    StateTracker();

    // The tracking switch: written by the client's thread through the query
    // table while the application's threads read it, so it is atomic; no
    // ordering with other state is needed.
    std::atomic<bool> trackingEnabled{true};

    bool IsTracking() const noexcept { return trackingEnabled.load(std::memory_order_relaxed); }

    // Offers the object-query table to a requesting client; the only PreCall
    // the tracker overrides.
    VkResult PreCallCreateInstance(const VkInstanceCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator,
                                   VkInstance* pInstance) override;

#include "tracker/generated/state_tracker_operations.inl"

    // The one body of the destroy commands that only unregister their handle.
    void SharedPostCallDestroy(uint64_t handle);

private:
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
        const auto lock = LockObjectLifetimes();
        if (std::shared_ptr<T> object = create(HandleValue(*out))) init(*object);
    }
};

// The most recently constructed tracker; null before the first.
StateTracker* CurrentStateTracker() noexcept;

// Makes a tracker and appends it to the layer list. When the append fails the
// tracker is destroyed and the previous one stays current.
void CreateStateTracker(layer::LayerList& layers);

// Applies one debug name to the registered object it names, live or zombie.
void OnSetDebugUtilsObjectName(const VkDebugUtilsObjectNameInfoEXT* pNameInfo);

}  // namespace zuv::vulkan
