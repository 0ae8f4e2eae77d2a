#include "layer/create_destroy.h"

#include <exception>
#include <memory>

#include "layer/call_layers.h"
#include "layer/layer_registry.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan::layer {

namespace {

// Every layer whatever its enabled flag; a layer that does not call the
// operation would only run its default body.
template <typename Operation>
void ForEveryLayer(LayerOperation which, Operation&& operation) {
    GetLayerRegistry().GetLayers().ForEach([&](BasicLayer& layer) {
        if (layer.Calls(which)) CallLayer(layer, operation);
    });
}

template <typename Operation>
void ForEveryLayerReversed(LayerOperation which, Operation&& operation) {
    GetLayerRegistry().GetLayers().ForEachReversed([&](BasicLayer& layer) {
        if (layer.Calls(which)) CallLayer(layer, operation);
    });
}

// The loader's link structure for this layer: the first one of the wanted type
// whose function is VK_LAYER_LINK_INFO. The chain is walked as generic nodes.
template <typename LinkInfo>
LinkInfo* FindLinkInfo(const void* chain, VkStructureType type) {
    for (auto* node = static_cast<const VkBaseInStructure*>(chain); node != nullptr; node = node->pNext) {
        if (node->sType == type) {
            auto* info = reinterpret_cast<LinkInfo*>(const_cast<VkBaseInStructure*>(node));
            // The loader may chain several structures of this type; u is a union, and
            // VK_LAYER_LINK_INFO says that it holds pLayerInfo.
            if (info->function == VK_LAYER_LINK_INFO) {
                return info;
            }
        }
    }
    return nullptr;
}

}  // namespace

VKAPI_ATTR VkResult VKAPI_CALL InterceptCreateInstance(const VkInstanceCreateInfo* pCreateInfo,
                                                       const VkAllocationCallbacks* pAllocator, VkInstance* pInstance) {
    auto* linkInfo = FindLinkInfo<VkLayerInstanceCreateInfo>(pCreateInfo != nullptr ? pCreateInfo->pNext : nullptr,
                                                             VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (linkInfo == nullptr || linkInfo->u.pLayerInfo == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr nextGetInstanceProcAddr = linkInfo->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    if (nextGetInstanceProcAddr == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const auto nextCreateInstance =
        reinterpret_cast<PFN_vkCreateInstance>(nextGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    if (nextCreateInstance == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // What the layer needs of its own is made before anything exists below,
    // so that a failure leaves nothing behind.
    std::unique_ptr<InstanceDispatch> prepared;
    try {
        prepared = GetLayerRegistry().PrepareInstanceDispatch();
        CreateStateTracker(GetLayerRegistry().GetLayers());
    } catch (const std::exception&) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    linkInfo->u.pLayerInfo = linkInfo->u.pLayerInfo->pNext;

    ForEveryLayer(kPreCallCreateInstance,
                  [&](BasicLayer& layer) { layer.PreCallCreateInstance(pCreateInfo, pAllocator, pInstance); });
    VkResult result = nextCreateInstance(pCreateInfo, pAllocator, pInstance);
    if (result == VK_SUCCESS && pInstance != nullptr && *pInstance != VK_NULL_HANDLE) {
        InstanceDispatch* record = nullptr;
        try {
            record = GetLayerRegistry().AddInstanceDispatch(*pInstance, prepared);
        } catch (const std::exception&) {
            // Another creation took the room made for this one, and there is
            // no memory for more: the instance goes again.
            const auto destroy =
                reinterpret_cast<PFN_vkDestroyInstance>(nextGetInstanceProcAddr(*pInstance, "vkDestroyInstance"));
            if (destroy != nullptr) destroy(*pInstance, pAllocator);
            *pInstance = VK_NULL_HANDLE;
            result = VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        if (record != nullptr) {
            record->instance = *pInstance;
            InitInstanceDispatchTable(*pInstance, record->table, nextGetInstanceProcAddr);
        }
    }
    ForEveryLayerReversed(kPostCallCreateInstance, [&](BasicLayer& layer) {
        layer.PostCallCreateInstance(pCreateInfo, pAllocator, pInstance, result);
    });
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL InterceptCreateDevice(VkPhysicalDevice physicalDevice,
                                                     const VkDeviceCreateInfo* pCreateInfo,
                                                     const VkAllocationCallbacks* pAllocator, VkDevice* pDevice) {
    auto* linkInfo = FindLinkInfo<VkLayerDeviceCreateInfo>(pCreateInfo != nullptr ? pCreateInfo->pNext : nullptr,
                                                           VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (linkInfo == nullptr || linkInfo->u.pLayerInfo == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr nextGetInstanceProcAddr = linkInfo->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr nextGetDeviceProcAddr = linkInfo->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    if (nextGetInstanceProcAddr == nullptr || nextGetDeviceProcAddr == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkInstance instance = GetLayerRegistry().GetInstanceDispatch(physicalDevice).instance;
    const auto nextCreateDevice =
        reinterpret_cast<PFN_vkCreateDevice>(nextGetInstanceProcAddr(instance, "vkCreateDevice"));
    if (nextCreateDevice == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::unique_ptr<DeviceDispatch> prepared;
    try {
        prepared = GetLayerRegistry().PrepareDeviceDispatch();
    } catch (const std::exception&) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    linkInfo->u.pLayerInfo = linkInfo->u.pLayerInfo->pNext;

    ForEveryLayer(kPreCallCreateDevice, [&](BasicLayer& layer) {
        layer.PreCallCreateDevice(physicalDevice, pCreateInfo, pAllocator, pDevice);
    });
    VkResult result = nextCreateDevice(physicalDevice, pCreateInfo, pAllocator, pDevice);
    if (result == VK_SUCCESS && pDevice != nullptr && *pDevice != VK_NULL_HANDLE) {
        DeviceDispatch* record = nullptr;
        try {
            record = GetLayerRegistry().AddDeviceDispatch(*pDevice, prepared);
        } catch (const std::exception&) {
            // As for an instance.
            const auto destroy =
                reinterpret_cast<PFN_vkDestroyDevice>(nextGetDeviceProcAddr(*pDevice, "vkDestroyDevice"));
            if (destroy != nullptr) destroy(*pDevice, pAllocator);
            *pDevice = VK_NULL_HANDLE;
            result = VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        if (record != nullptr) {
            record->instance = instance;
            record->physicalDevice = physicalDevice;
            record->device = *pDevice;
            InitDeviceDispatchTable(*pDevice, record->table, nextGetDeviceProcAddr);
        }
    }
    ForEveryLayerReversed(kPostCallCreateDevice, [&](BasicLayer& layer) {
        layer.PostCallCreateDevice(physicalDevice, pCreateInfo, pAllocator, pDevice, result);
    });
    return result;
}

VKAPI_ATTR void VKAPI_CALL InterceptDestroyInstance(VkInstance instance, const VkAllocationCallbacks* pAllocator) {
    // Destroying VK_NULL_HANDLE is allowed and does nothing; it has no dispatch key to follow.
    if (instance == VK_NULL_HANDLE) {
        return;
    }
    // The handle's memory may be released by the destroy below; its key is read first.
    const void* key = DispatchKey(instance);
    // The entry is copied out because the record is erased before the call through it.
    const auto next =
        GetLayerRegistry().GetInstanceDispatch(instance).table.Get<PFN_vkDestroyInstance>(kDestroyInstance);
    // A destroy that reaches no layer below destroys nothing, in the model neither.
    if (next == nullptr) {
        // The lookup above makes an empty record for an unknown key; erasing by key drops that one
        // too.
        GetLayerRegistry().EraseInstanceDispatch(key);
        return;
    }
    // Runs while the record still exists, so a layer can still look up entry points for the
    // instance.
    ForEveryLayer(kPreCallDestroyInstance,
                  [&](BasicLayer& layer) { layer.PreCallDestroyInstance(instance, pAllocator); });
    // The record goes before the down call: once the driver has freed the
    // object, another thread may be given its address, and so its key, for a
    // new one.
    GetLayerRegistry().EraseInstanceDispatch(key);
    next(instance, pAllocator);
    // By now the handle is a bare value to the layers: its record is gone and the call down has
    // returned.
    ForEveryLayerReversed(kPostCallDestroyInstance,
                          [&](BasicLayer& layer) { layer.PostCallDestroyInstance(instance, pAllocator); });
}

VKAPI_ATTR void VKAPI_CALL InterceptDestroyDevice(VkDevice device, const VkAllocationCallbacks* pAllocator) {
    // Checked first, because the dispatch key is read through the handle.
    if (device == VK_NULL_HANDLE) {
        return;
    }
    const void* key = DispatchKey(device);
    const auto next = GetLayerRegistry().GetDeviceDispatch(device).table.Get<PFN_vkDestroyDevice>(kDestroyDevice);
    if (next == nullptr) {
        GetLayerRegistry().EraseDeviceDispatch(key);
        return;
    }
    ForEveryLayer(kPreCallDestroyDevice, [&](BasicLayer& layer) { layer.PreCallDestroyDevice(device, pAllocator); });
    // Before the down call, as for an instance.
    GetLayerRegistry().EraseDeviceDispatch(key);
    next(device, pAllocator);
    ForEveryLayerReversed(kPostCallDestroyDevice,
                          [&](BasicLayer& layer) { layer.PostCallDestroyDevice(device, pAllocator); });
}

}  // namespace zuv::vulkan::layer
