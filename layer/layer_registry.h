#pragma once

#include <cstddef>
#include <exception>
#include <memory>

#include "layer/dispatch_map.h"
#include "layer/dispatch_table.h"
#include "layer/layer_list.h"
#include "platform/compiler.h"

namespace zuv::vulkan::layer {

// The first pointer-sized word of a dispatchable object: shared by an instance
// and its physical devices, and by a device and its queues and command buffers.
template <typename Handle>
inline const void* DispatchKey(Handle handle) noexcept {
    return *reinterpret_cast<const void* const*>(handle);
}

// The process-wide dispatch records and registered layers. Members are
// destroyed in reverse order at unload: the layers first (in list order), then
// the device records, then the instance records.
class LayerRegistry {
public:
    LayerRegistry() = default;
    LayerRegistry(const LayerRegistry&) = delete;
    LayerRegistry& operator=(const LayerRegistry&) = delete;

    LayerList& GetLayers() noexcept { return layers_; }

    // A lookup always yields a record: a key without one gets an empty record.
    // A handle whose key is null is refused: it gets the shared empty record,
    // which nothing writes, and the map is not searched.
    InstanceDispatch& GetInstanceDispatch(VkInstance instance) noexcept { return Instance(DispatchKey(instance)); }
    InstanceDispatch& GetInstanceDispatch(VkPhysicalDevice physicalDevice) noexcept {
        return Instance(DispatchKey(physicalDevice));
    }
    DeviceDispatch& GetDeviceDispatch(VkDevice device) noexcept { return Device(DispatchKey(device)); }
    DeviceDispatch& GetDeviceDispatch(VkQueue queue) noexcept { return Device(DispatchKey(queue)); }
    DeviceDispatch& GetDeviceDispatch(VkCommandBuffer commandBuffer) noexcept {
        return Device(DispatchKey(commandBuffer));
    }

    // The record, or null when the key has none; adds nothing.
    template <typename Handle>
    const InstanceDispatch* FindInstanceDispatch(Handle handle) const noexcept {
        return instances_.Find(DispatchKey(handle));
    }
    template <typename Handle>
    const DeviceDispatch* FindDeviceDispatch(Handle handle) const noexcept {
        return devices_.Find(DispatchKey(handle));
    }

    // The record a creation fills; null for a handle whose key is null.
    InstanceDispatch* AddInstanceDispatch(VkInstance instance) {
        return instances_.FindOrInsert(DispatchKey(instance));
    }
    DeviceDispatch* AddDeviceDispatch(VkDevice device) { return devices_.FindOrInsert(DispatchKey(device)); }

    // The same with a record made before the down call (see DispatchMap::Prepare).
    InstanceDispatch* AddInstanceDispatch(VkInstance instance, std::unique_ptr<InstanceDispatch>& prepared) {
        return instances_.Insert(DispatchKey(instance), prepared);
    }
    DeviceDispatch* AddDeviceDispatch(VkDevice device, std::unique_ptr<DeviceDispatch>& prepared) {
        return devices_.Insert(DispatchKey(device), prepared);
    }
    std::unique_ptr<InstanceDispatch> PrepareInstanceDispatch() { return instances_.Prepare(); }
    std::unique_ptr<DeviceDispatch> PrepareDeviceDispatch() { return devices_.Prepare(); }

    void EraseInstanceDispatch(VkInstance instance) { EraseInstanceDispatch(DispatchKey(instance)); }
    void EraseDeviceDispatch(VkDevice device) { EraseDeviceDispatch(DispatchKey(device)); }
    // By a key read earlier: after the next layer's destroy the handle may be gone.
    void EraseInstanceDispatch(const void* key) { instances_.Erase(key); }
    void EraseDeviceDispatch(const void* key) { devices_.Erase(key); }

    std::size_t InstanceDispatchCount() const { return instances_.Size(); }
    std::size_t DeviceDispatchCount() const { return devices_.Size(); }

    // The unload sequence, also for tests that need a fresh registry.
    void Reset() {
        layers_.Clear();
        devices_.Clear();
        instances_.Clear();
    }

private:
    template <typename Record>
    static Record& Lookup(DispatchMap<Record>& map, const void* key) noexcept {
        if (Record* record = map.Find(key)) {
            return *record;
        }
        return Insert(map, key);
    }
    // Out of line: the lookup that finds its record stays small.
    template <typename Record>
    ZUV_NOINLINE static Record& Insert(DispatchMap<Record>& map, const void* key) noexcept {
        // Never written: creations fill records through Add*, which refuse the null key.
        static Record none;
        try {
            Record* record = map.FindOrInsert(key);
            return record != nullptr ? *record : none;
        } catch (const std::exception&) {
            // No memory for the empty record: the key answers as one that has it.
            return none;
        }
    }
    InstanceDispatch& Instance(const void* key) noexcept { return Lookup(instances_, key); }
    DeviceDispatch& Device(const void* key) noexcept { return Lookup(devices_, key); }

    DispatchMap<InstanceDispatch> instances_;
    DispatchMap<DeviceDispatch> devices_;
    LayerList layers_;
};

namespace detail {
// Constant-initialised, so it exists before any static initialiser or export
// runs; destroyed at unload.
extern LayerRegistry layerRegistry;
}  // namespace detail

inline LayerRegistry& GetLayerRegistry() noexcept { return detail::layerRegistry; }

}  // namespace zuv::vulkan::layer
