#include "tests/layer/fake_next_layer.h"

#include <cstring>
#include <map>

namespace zuv::test {

namespace {

FakeNextLayer& Fake() { return FakeNextLayer::Get(); }

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* pCreateInfo, const VkAllocationCallbacks*,
                                              VkInstance* pInstance) {
    Fake().Log("next:vkCreateInstance");
    // Walks the pNext chain through the header all chained structures share and stops at the first
    // loader node. With InstanceLinks, a layer that moved the link on before calling down leaves
    // &below here; one that did not leaves &next.
    for (auto* node = static_cast<const VkBaseInStructure*>(pCreateInfo->pNext); node; node = node->pNext) {
        if (node->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO) {
            Fake().linkSeenByCreate = reinterpret_cast<const VkLayerInstanceCreateInfo*>(node)->u.pLayerInfo;
            break;
        }
    }
    // A set failure returns before a key or handle is made, so *pInstance keeps its old value and
    // there is nothing to free.
    if (Fake().createInstanceResult != VK_SUCCESS) {
        return Fake().createInstanceResult;
    }
    *pInstance = MakeHandle<VkInstance>(MakeKey());
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks*) {
    Fake().Log("next:vkDestroyInstance");
    // The key is read through the handle, so it has to be given back before FreeHandle deletes
    // that memory. The next MakeKey may return the same address, which brings out records left
    // behind for the destroyed instance.
    FreeKey(reinterpret_cast<FakeDispatchable*>(instance)->key);
    FreeHandle(instance);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo* pCreateInfo,
                                            const VkAllocationCallbacks*, VkDevice* pDevice) {
    Fake().Log("next:vkCreateDevice");
    // Same walk as in CreateInstance, for the device link; both store into linkSeenByCreate, so
    // the later create call wins.
    for (auto* node = static_cast<const VkBaseInStructure*>(pCreateInfo->pNext); node; node = node->pNext) {
        if (node->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO) {
            Fake().linkSeenByCreate = reinterpret_cast<const VkLayerDeviceCreateInfo*>(node)->u.pLayerInfo;
            break;
        }
    }
    if (Fake().createDeviceResult != VK_SUCCESS) {
        return Fake().createDeviceResult;
    }
    *pDevice = MakeHandle<VkDevice>(MakeKey());
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks*) {
    Fake().Log("next:vkDestroyDevice");
    // Key first, then handle, for the same reason as in DestroyInstance.
    FreeKey(reinterpret_cast<FakeDispatchable*>(device)->key);
    FreeHandle(device);
}

VKAPI_ATTR void VKAPI_CALL CmdSetLineWidth(VkCommandBuffer, float) { Fake().Log("next:vkCmdSetLineWidth"); }

VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                            VkBuffer* pBuffer) {
    Fake().Log("next:vkCreateBuffer");
    // The buffer is written on success only, so a caller's preset value survives a failure.
    if (Fake().commandResult == VK_SUCCESS) {
        *pBuffer = reinterpret_cast<VkBuffer>(std::uintptr_t{0x1234});
    }
    return Fake().commandResult;
}

// The caller's handles are kept as the command buffers it gets.
VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice, const VkCommandBufferAllocateInfo*, VkCommandBuffer*) {
    Fake().Log("next:vkAllocateCommandBuffers");
    return Fake().commandResult;
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    Fake().Log("next:vkQueueSubmit");
    return Fake().commandResult;
}

VKAPI_ATTR VkDeviceAddress VKAPI_CALL GetBufferDeviceAddress(VkDevice, const VkBufferDeviceAddressInfo*) {
    Fake().Log("next:vkGetBufferDeviceAddress");
    return Fake().bufferDeviceAddress;
}

// The count is written whatever the result, and the device array is left alone even when one is
// passed.
VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance, uint32_t* pCount, VkPhysicalDevice*) {
    Fake().Log("next:vkEnumeratePhysicalDevices");
    *pCount = 1;
    return Fake().commandResult;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice, VkPhysicalDeviceProperties* properties) {
    Fake().Log("next:vkGetPhysicalDeviceProperties");
    properties->apiVersion = VK_API_VERSION_1_3;
}

VKAPI_ATTR uint32_t VKAPI_CALL GetImageViewHandleNVX(VkDevice, const VkImageViewHandleInfoNVX*) {
    Fake().Log("next:vkGetImageViewHandleNVX");
    // Fills all four bytes: a result cut to 16 bits would arrive as 0xba98 and fail a comparison.
    return 0xfedcba98u;
}

VKAPI_ATTR VkBool32 VKAPI_CALL GetPhysicalDeviceWin32PresentationSupportKHR(VkPhysicalDevice, uint32_t) {
    Fake().Log("next:vkGetPhysicalDeviceWin32PresentationSupportKHR");
    return VK_TRUE;
}

// Queue values made up from what names the queue, so that each is its own.
VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice, uint32_t family, uint32_t index, VkQueue* pQueue) {
    Fake().Log("next:vkGetDeviceQueue " + std::to_string(family) + " " + std::to_string(index));
    *pQueue = reinterpret_cast<VkQueue>(std::uintptr_t{0x90000} + family * 0x100 + index);
}

VKAPI_ATTR void VKAPI_CALL GetDeviceQueue2(VkDevice, const VkDeviceQueueInfo2* pInfo, VkQueue* pQueue) {
    Fake().Log("next:vkGetDeviceQueue2 " + std::to_string(pInfo->flags) + " " +
               std::to_string(pInfo->queueFamilyIndex) + " " + std::to_string(pInfo->queueIndex));
    *pQueue = reinterpret_cast<VkQueue>(std::uintptr_t{0xA0000} + pInfo->flags * 0x10000 +
                                        pInfo->queueFamilyIndex * 0x100 + pInfo->queueIndex);
}

VKAPI_ATTR void VKAPI_CALL CmdDrawIndirectCountAMD(VkCommandBuffer, VkBuffer, VkDeviceSize, VkBuffer, VkDeviceSize,
                                                   uint32_t, uint32_t) {}

const std::map<std::string, PFN_vkVoidFunction>& Commands() {
    static const std::map<std::string, PFN_vkVoidFunction> commands = {
        {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(&CreateInstance)},
        {"vkDestroyInstance", reinterpret_cast<PFN_vkVoidFunction>(&DestroyInstance)},
        {"vkCreateDevice", reinterpret_cast<PFN_vkVoidFunction>(&CreateDevice)},
        {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(&DestroyDevice)},
        {"vkCmdSetLineWidth", reinterpret_cast<PFN_vkVoidFunction>(&CmdSetLineWidth)},
        {"vkCreateBuffer", reinterpret_cast<PFN_vkVoidFunction>(&CreateBuffer)},
        {"vkQueueSubmit", reinterpret_cast<PFN_vkVoidFunction>(&QueueSubmit)},
        {"vkAllocateCommandBuffers", reinterpret_cast<PFN_vkVoidFunction>(&AllocateCommandBuffers)},
        {"vkGetBufferDeviceAddress", reinterpret_cast<PFN_vkVoidFunction>(&GetBufferDeviceAddress)},
        {"vkEnumeratePhysicalDevices", reinterpret_cast<PFN_vkVoidFunction>(&EnumeratePhysicalDevices)},
        {"vkGetPhysicalDeviceProperties", reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceProperties)},
        {"vkGetImageViewHandleNVX", reinterpret_cast<PFN_vkVoidFunction>(&GetImageViewHandleNVX)},
        {"vkGetPhysicalDeviceWin32PresentationSupportKHR",
         reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceWin32PresentationSupportKHR)},
        {"vkCmdDrawIndirectCountAMD", reinterpret_cast<PFN_vkVoidFunction>(&CmdDrawIndirectCountAMD)},
        {"vkGetDeviceQueue", reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceQueue)},
        {"vkGetDeviceQueue2", reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceQueue2)},
    };
    return commands;
}

// The two GetProcAddr names are answered before `missing` is consulted, so listing them there has
// no effect. Any other name gets null if it is in `missing` or absent from the table. Instance and
// device lookups share this function, so device commands are also found through
// GetInstanceProcAddr. pName must not be null.
PFN_vkVoidFunction Answer(const char* pName) {
    if (std::strcmp(pName, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&FakeNextLayer::GetInstanceProcAddr);
    }
    if (std::strcmp(pName, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&FakeNextLayer::GetDeviceProcAddr);
    }
    if (Fake().missing.count(pName) != 0) {
        return nullptr;
    }
    const auto found = Commands().find(pName);
    return found != Commands().end() ? found->second : nullptr;
}

}  // namespace

namespace {
std::mutex keysMutex;
// Guarded by keysMutex; the last one given back first. Never destroyed, so that
// the keys stay reachable to the end.
std::vector<int*>& givenBack = *new std::vector<int*>;
}  // namespace

// Only the address serves as the key. A new int is allocated just when no returned one is waiting,
// and none is ever deleted, so no unrelated allocation can land on a key's address.
const void* MakeKey() {
    std::lock_guard<std::mutex> lock(keysMutex);
    if (givenBack.empty()) return new int(0);
    const int* key = givenBack.back();
    givenBack.pop_back();
    return key;
}

// Takes only keys from MakeKey, and each once per handing out: a key pushed twice would later go
// to two live handles. The const_cast is valid because MakeKey allocates plain ints.
void FreeKey(const void* key) noexcept {
    std::lock_guard<std::mutex> lock(keysMutex);
    givenBack.push_back(static_cast<int*>(const_cast<void*>(key)));
}

// Vulkan commands are plain function pointers with no context argument, so they reach the test's
// settings through this single object.
FakeNextLayer& FakeNextLayer::Get() {
    static FakeNextLayer fake;
    return fake;
}

// TakeLog is called for its side effect of emptying the log. The other fields are set without the
// mutex, so no other thread should be calling the fake meanwhile. Keys waiting for reuse are kept.
void FakeNextLayer::Reset() {
    missing.clear();
    createInstanceResult = VK_SUCCESS;
    createDeviceResult = VK_SUCCESS;
    commandResult = VK_SUCCESS;
    bufferDeviceAddress = 0;
    linkSeenByCreate = nullptr;
    logCalls = true;
    TakeLog();
}

void FakeNextLayer::Log(const std::string& entry) {
    if (!logCalls) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(entry);
}

// The swap empties the log as it hands it over, so each call returns just the entries since the
// previous one.
std::vector<std::string> FakeNextLayer::TakeLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(log_);
    return taken;
}

// The handle is ignored, so a null instance gets the same answers as a real one.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL FakeNextLayer::GetInstanceProcAddr(VkInstance, const char* pName) {
    return Answer(pName);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL FakeNextLayer::GetDeviceProcAddr(VkDevice, const char* pName) {
    return Answer(pName);
}

// The structures point into one another, which is why copying is deleted: a copy would still refer
// to the first object's links. A layer reads `next` through info, takes its function pointer, then
// advances info to `below` before calling down.
InstanceLinks::InstanceLinks() {
    below.pfnNextGetInstanceProcAddr = &FakeNextLayer::GetInstanceProcAddr;
    next.pNext = &below;
    next.pfnNextGetInstanceProcAddr = &FakeNextLayer::GetInstanceProcAddr;
    info.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
    info.function = VK_LAYER_LINK_INFO;
    info.u.pLayerInfo = &next;
    createInfo.pNext = &info;
    createInfo.pApplicationInfo = &app;
}

// Each device link carries both lookup functions, as a layer finds vkCreateDevice through the
// instance one and the device's commands through the device one.
DeviceLinks::DeviceLinks() {
    below.pfnNextGetInstanceProcAddr = &FakeNextLayer::GetInstanceProcAddr;
    below.pfnNextGetDeviceProcAddr = &FakeNextLayer::GetDeviceProcAddr;
    next.pNext = &below;
    next.pfnNextGetInstanceProcAddr = &FakeNextLayer::GetInstanceProcAddr;
    next.pfnNextGetDeviceProcAddr = &FakeNextLayer::GetDeviceProcAddr;
    info.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
    info.function = VK_LAYER_LINK_INFO;
    info.u.pLayerInfo = &next;
    createInfo.pNext = &info;
}

}  // namespace zuv::test
