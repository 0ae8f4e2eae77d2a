#include "objects/physical_devices.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "layer/generated/interceptors.h"

namespace zuv::vulkan {

std::shared_ptr<PhysicalDevice> CreatePhysicalDeviceHandle(uint64_t handle) {
    return CreateHandle<PhysicalDevice>(handle);
}

ObjectInfo Handle<BasicPhysicalDevice>::GetInfo() const {
    ObjectInfo info = TypelessBasicHandleEx::GetInfo();
    // Replaces the registered handle with the one set during correlation, so the client sees its
    // own value.
    info.handle = clientHandle_;
    return info;
}

void EnumeratePhysicalDevicesState(VkInstance instance, const uint32_t* pPhysicalDeviceCount,
                                   const VkPhysicalDevice* pPhysicalDevices) {
    // A null array is Vulkan's count-only query; it names no devices, so the stored list stays.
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
    // The swap keeps the locked part short. The old list ends up in entries, which is declared
    // before the lock and so is freed after its release.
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

namespace {

// One pairing of a call and what it changed, so that a failure later in the
// call takes it back: a pairing that fails leaves the model as it was.
struct Pairing {
    PhysicalDeviceTranslationChange translation;
    std::shared_ptr<PhysicalDevice> device;  // null: the value belongs to an object of another type
    bool made = false;                       // never paired before: it leaves the registry again
    std::string nameBefore;                  // of a device paired before
    uint64_t clientBefore = 0;
    TypelessHandle* parentBefore = nullptr;
    bool linked = false;  // this call made the instance its parent
    bool listed = false;  // appended to the instance's list
};

void Undo(Instance& instance, Pairing& pairing) {
    if (PhysicalDevice* device = pairing.device.get()) {
        if (pairing.listed) {
            const auto lock = instance.LockState();
            std::vector<PhysicalDevice*>& listed = instance.GetPhysicalDevices();
            const auto last = std::find(listed.rbegin(), listed.rend(), device);
            if (last != listed.rend()) listed.erase(std::next(last).base());
        }
        if (pairing.linked) {
            instance.RemoveChild(pairing.device);
            device->RemoveReference(instance.shared_from_this());
            device->SetParent(pairing.parentBefore);
        }
        if (pairing.made) {
            UnregisterUnfinished(pairing.device);
        } else {
            device->SetClientHandle(pairing.clientBefore);
            try {
                device->SetName(std::move(pairing.nameBefore));  // allocates only for a name changed since
            } catch (const std::exception&) {
            }
        }
    }
    UndoPhysicalDeviceTranslation(pairing.translation);
}

// Names and links the device of `pairing`, noting each change as it is made.
// False when the instance was destroyed meanwhile.
bool Pair(Instance& instance, Pairing& pairing, const VkPhysicalDeviceProperties& properties) {
    PhysicalDevice& device = *pairing.device;
    {
        // Another thread's enumeration may be pairing the same device.
        const auto lock = device.LockInitialisation();
        pairing.made = device.GetParent() == nullptr;
        pairing.clientBefore = device.GetClientHandle();
        pairing.parentBefore = device.GetParent();
        if (!pairing.made) pairing.nameBefore = device.GetName();
        device.SetName(
            std::string(properties.deviceName, strnlen(properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE)));
        device.SetClientHandle(pairing.translation.client);
        if (pairing.parentBefore != &instance) {
            // Before the pointer: the reference keeps the parent.
            device.AddParentReference(instance.shared_from_this());
            pairing.linked = true;
            device.SetParent(&instance);
        }
    }
    if (!instance.AddChild(&device)) return false;
    // Room was made before the first pairing.
    const auto lock = instance.LockState();
    instance.GetPhysicalDevices().push_back(&device);
    pairing.listed = true;
    return true;
}

}  // namespace

void CorrelatePhysicalDevices(VkInstance instance, uint32_t count, const VkPhysicalDevice* pClientDevices,
                              const VkPhysicalDeviceProperties* pProperties) {
    if (!instance || count == 0 || !pClientDevices || !pProperties) return;
    const auto found = GetHandleRegistry().FindSharedAs<Instance>(HandleValue(instance));
    if (!found) return;
    const std::vector<PhysicalDeviceEntry> enumerated = found->CopyEnumeratedPhysicalDevices();
    // Room first: what fails from here on is taken back.
    std::vector<Pairing> pairings;
    pairings.reserve(count);
    {
        const auto lock = found->LockState();
        found->GetPhysicalDevices().reserve(found->GetPhysicalDevices().size() + count);
    }
    const HandleRegistry::ReadGuard section;  // keeps what an undo unregisters until it is done with it
    try {
        for (uint32_t j = 0; j < count; ++j) {
            for (const PhysicalDeviceEntry& entry : enumerated) {
                const uint64_t own = HandleValue(entry.physicalDevice);
                const bool paired = std::any_of(pairings.begin(), pairings.end(), [own](const Pairing& pairing) {
                    return pairing.translation.own == own;
                });
                if (paired || !EqualPhysicalDeviceProperties(entry.properties, pProperties[j])) continue;
                pairings.push_back({SetPhysicalDeviceTranslation(own, HandleValue(pClientDevices[j]))});
                Pairing& pairing = pairings.back();
                pairing.device = CreatePhysicalDeviceHandle(own);
                if (pairing.device && !Pair(*found, pairing, pProperties[j]))
                    return;  // the instance was destroyed meanwhile
                break;
            }
        }
    } catch (const std::exception&) {
        for (auto pairing = pairings.rbegin(); pairing != pairings.rend(); ++pairing) Undo(*found, *pairing);
        throw;
    }
}

// Compares field by field, since padding and the bytes after the name's terminator may differ
// between equal devices. The UUID is raw bytes that may include zeros, hence memcmp.
bool EqualPhysicalDeviceProperties(const VkPhysicalDeviceProperties& a, const VkPhysicalDeviceProperties& b) {
    return a.apiVersion == b.apiVersion && a.driverVersion == b.driverVersion && a.vendorID == b.vendorID &&
           a.deviceID == b.deviceID && a.deviceType == b.deviceType &&
           std::strncmp(a.deviceName, b.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE) == 0 &&
           std::memcmp(a.pipelineCacheUUID, b.pipelineCacheUUID, VK_UUID_SIZE) == 0 &&
           EqualPhysicalDeviceLimits(a.limits, b.limits) &&
           EqualPhysicalDeviceSparseProperties(a.sparseProperties, b.sparseProperties);
}

}  // namespace zuv::vulkan
