#include "layer/loader_interface.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <unordered_map>

#include "layer/layer_registry.h"
#include "layer/name_map.h"

namespace zuv::vulkan::layer {

PFN_vkVoidFunction FindInterceptor(const char* pName) {
    try {
        // Built at the first call; a concurrent first call waits for the build,
        // and a build that throws is retried by the next call.
        static const std::unordered_map<std::string_view, PFN_vkVoidFunction> names = [] {
            std::unordered_map<std::string_view, PFN_vkVoidFunction> map(kNamedEntryPointCount * 2);
            for (const NamedEntryPoint& entry : kNamedEntryPoints) {
                map.emplace(entry.name, entry.entryPoint);
            }
            return map;
        }();
        const auto found = names.find(std::string_view(pName));
        return found != names.end() ? found->second : nullptr;
    } catch (const std::exception&) {
        // No memory for the map yet: the list itself answers, only slower.
        for (const NamedEntryPoint& entry : kNamedEntryPoints) {
            if (std::strcmp(entry.name, pName) == 0) return entry.entryPoint;
        }
        return nullptr;
    }
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetPhysicalDeviceProcAddr(VkInstance, const char*) { return nullptr; }

}  // namespace zuv::vulkan::layer

using namespace zuv::vulkan::layer;

extern "C" {

VK_LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* pVersionStruct) {
    if (pVersionStruct == nullptr || pVersionStruct->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT) {
        return VK_ERROR_LAYER_NOT_PRESENT;
    }
    // The version the loader wrote stays as it is: every version from 2 on has
    // the three entry points.
    if (pVersionStruct->loaderLayerInterfaceVersion >= 2) {
        pVersionStruct->pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
        pVersionStruct->pfnGetDeviceProcAddr = &vkGetDeviceProcAddr;
        pVersionStruct->pfnGetPhysicalDeviceProcAddr = &GetPhysicalDeviceProcAddr;
    }
    return VK_SUCCESS;
}

VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* pName) {
    if (PFN_vkVoidFunction own = FindInterceptor(pName)) {
        return own;
    }
    if (instance == VK_NULL_HANDLE) {
        return nullptr;
    }
    const auto next =
        GetLayerRegistry().GetInstanceDispatch(instance).table.Get<PFN_vkGetInstanceProcAddr>(kGetInstanceProcAddr);
    return next != nullptr ? next(instance, pName) : nullptr;
}

VK_LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* pName) {
    const PFN_vkVoidFunction own = FindInterceptor(pName);
    if (device == VK_NULL_HANDLE) {
        return own;
    }
    const auto next =
        GetLayerRegistry().GetDeviceDispatch(device).table.Get<PFN_vkGetDeviceProcAddr>(kGetDeviceProcAddr);
    if (next == nullptr) {
        return own;
    }
    const PFN_vkVoidFunction below = next(device, pName);
    // Applications test this answer to learn whether the device has the
    // command, so a command the device lacks stays null through the layer.
    return own != nullptr && below != nullptr ? own : below;
}

}  // extern "C"
