#include "objects/physical_devices.h"

#include <cstring>
#include <exception>
#include <set>
#include <string>

#include "layer/generated/interceptors.h"

namespace zuv::vulkan {

std::shared_ptr<PhysicalDevice> CreatePhysicalDeviceHandle(uint64_t handle) {
    return CreateHandle<PhysicalDevice>(handle);
}

ObjectInfo Handle<BasicPhysicalDevice>::GetInfo() const {
    ObjectInfo info = TypelessBasicHandleEx::GetInfo();
    info.handle = clientHandle_;
    return info;
}

void EnumeratePhysicalDevicesState(VkInstance instance, const uint32_t* pPhysicalDeviceCount,
                                   const VkPhysicalDevice* pPhysicalDevices) {
    if (!instance || !pPhysicalDeviceCount || !pPhysicalDevices) return;
    const auto found = GetHandleRegistry().FindSharedAs<Instance>(HandleValue(instance));
    if (!found) return;
    // Fetched outside the lock: the calls come back through the interceptors.
    std::vector<PhysicalDeviceEntry> entries;
    entries.reserve(*pPhysicalDeviceCount);
    for (uint32_t i = 0; i < *pPhysicalDeviceCount; ++i) {
        VkPhysicalDeviceProperties properties{};
        layer::InterceptGetPhysicalDeviceProperties(pPhysicalDevices[i], &properties);
        entries.push_back({pPhysicalDevices[i], properties});
    }
    const auto lock = found->LockState();
    found->GetEnumeratedPhysicalDevices().swap(entries);
}

std::vector<PhysicalDeviceEntry> Handle<BasicInstance>::CopyEnumeratedPhysicalDevices() const {
    std::lock_guard<Mutex> lock(stateMutex_);
    return enumeratedPhysicalDevices_;
}

void Handle<BasicInstance>::CutDownwardLinks(bool clearing) {
    {
        std::lock_guard<Mutex> lock(stateMutex_);
        physicalDevices_.clear();
    }
    BasicInstance::CutDownwardLinks(clearing);
}

void CorrelatePhysicalDevices(VkInstance instance, uint32_t count, const VkPhysicalDevice* pClientDevices,
                              const VkPhysicalDeviceProperties* pProperties) {
    if (!instance || count == 0 || !pClientDevices || !pProperties) return;
    const auto found = GetHandleRegistry().FindSharedAs<Instance>(HandleValue(instance));
    if (!found) return;
    const std::vector<PhysicalDeviceEntry> enumerated = found->CopyEnumeratedPhysicalDevices();
    std::set<uint64_t> paired;  // in this call only

    for (uint32_t j = 0; j < count; ++j) {
        for (const PhysicalDeviceEntry& entry : enumerated) {
            const uint64_t own = HandleValue(entry.physicalDevice);
            if (paired.count(own) != 0 || !EqualPhysicalDeviceProperties(entry.properties, pProperties[j])) continue;
            paired.insert(own);
            const uint64_t client = HandleValue(pClientDevices[j]);
            SetPhysicalDeviceTranslation(own, client);
            if (std::shared_ptr<PhysicalDevice> device = CreatePhysicalDeviceHandle(own)) {
                try {
                    {
                        // Another thread's enumeration may be pairing the same device.
                        const auto lock = device->LockInitialisation();
                        const char* name = pProperties[j].deviceName;
                        device->SetName(std::string(name, strnlen(name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE)));
                        device->SetClientHandle(client);
                        // Before the pointer: the reference keeps the parent.
                        device->AddParentReference(found->shared_from_this());
                        device->SetParent(found.get());
                    }
                    {
                        // Room first, so that the instance lists what it links.
                        const auto lock = found->LockState();
                        found->GetPhysicalDevices().reserve(found->GetPhysicalDevices().size() + 1);
                    }
                    if (!found->AddChild(device.get())) return;  // the instance was destroyed meanwhile
                } catch (const std::exception&) {
                    UnregisterUnfinished(device);
                    throw;
                }
                const auto lock = found->LockState();
                found->GetPhysicalDevices().push_back(device.get());
            }
            break;
        }
    }
}

bool EqualPhysicalDeviceProperties(const VkPhysicalDeviceProperties& a, const VkPhysicalDeviceProperties& b) {
    return a.apiVersion == b.apiVersion && a.driverVersion == b.driverVersion && a.vendorID == b.vendorID &&
           a.deviceID == b.deviceID && a.deviceType == b.deviceType &&
           std::strncmp(a.deviceName, b.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE) == 0 &&
           std::memcmp(a.pipelineCacheUUID, b.pipelineCacheUUID, VK_UUID_SIZE) == 0 &&
           EqualPhysicalDeviceLimits(a.limits, b.limits) &&
           EqualPhysicalDeviceSparseProperties(a.sparseProperties, b.sparseProperties);
}

}  // namespace zuv::vulkan
