#pragma once

// A next layer of our own for unit tests: dispatchable handles whose first word
// is a dispatch key, GetProcAddr functions that answer from a table of fake
// commands, and the link structures the loader would build.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/vulkan.h"

namespace zuv::test {

// What a dispatchable handle points at: the key first, as the loader lays it out.
struct FakeDispatchable {
    const void* key;
};

template <typename Handle>
Handle MakeHandle(const void* key) {
    return reinterpret_cast<Handle>(new FakeDispatchable{key});
}

template <typename Handle>
void FreeHandle(Handle handle) {
    delete reinterpret_cast<FakeDispatchable*>(handle);
}

// Dispatch keys of instances and devices. A key given back is the next one
// handed out, to whichever thread asks first: a driver's heap shared by threads
// reuses a destroyed object's address at once, which the C library's
// per-thread caches would hide from the tests.
const void* MakeKey();
void FreeKey(const void* key) noexcept;

class FakeNextLayer {
public:
    static FakeNextLayer& Get();

    void Reset();

    static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance, const char* pName);
    static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* pName);

    // Names the fake answers null for.
    std::set<std::string> missing;
    VkResult createInstanceResult = VK_SUCCESS;
    VkResult createDeviceResult = VK_SUCCESS;
    VkResult commandResult = VK_SUCCESS;  // what fake VkResult commands return
    VkDeviceAddress bufferDeviceAddress = 0;
    bool logCalls = true;

    void Log(const std::string& entry);
    std::vector<std::string> TakeLog();

    // Called inside the fake vkCreateInstance/vkCreateDevice: what the chain looked like then.
    std::atomic<const void*> linkSeenByCreate{nullptr};

private:
    std::mutex mutex_;
    std::vector<std::string> log_;
};

// Link structures as the loader builds them for one layer above the fake.
struct InstanceLinks {
    InstanceLinks();
    InstanceLinks(const InstanceLinks&) = delete;
    InstanceLinks& operator=(const InstanceLinks&) = delete;
    VkLayerInstanceLink below{};  // the link of the layer below the next one
    VkLayerInstanceLink next{};
    VkLayerInstanceCreateInfo info{};
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    VkInstanceCreateInfo createInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
};

struct DeviceLinks {
    DeviceLinks();
    DeviceLinks(const DeviceLinks&) = delete;
    DeviceLinks& operator=(const DeviceLinks&) = delete;
    VkLayerDeviceLink below{};
    VkLayerDeviceLink next{};
    VkLayerDeviceCreateInfo info{};
    VkDeviceCreateInfo createInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
};

}  // namespace zuv::test
