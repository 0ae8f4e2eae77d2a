#include "objects/instance_teardown.h"

#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "objects/classes.h"
#include "objects/physical_device_translation.h"

namespace zuv::vulkan {
namespace {

using Held = std::shared_ptr<TypelessHandle>;

// Decides, once per object, whether it belongs to the instance.
class Membership {
public:
    Membership(const TypelessHandle& instance, std::unordered_set<uint64_t> physicalDevices)
        : instance_(instance), physicalDevices_(std::move(physicalDevices)) {}

    bool Belongs(const TypelessHandle& object) {
        // Identity is the address, so another object with the same handle value does not match.
        if (&object == &instance_) return true;
        auto [known, inserted] = decided_.try_emplace(&object, false);  // false while deciding: no cycle loops
        if (!inserted) return known->second;
        bool belongs = false;
        // These two types are matched by handle first, so they can belong even when no reference
        // leads to the instance.
        if (object.GetObjectType() == VK_OBJECT_TYPE_PHYSICAL_DEVICE) {
            belongs = physicalDevices_.count(object.GetHandle()) != 0;
        } else if (object.GetObjectType() == VK_OBJECT_TYPE_DEVICE) {
            belongs = physicalDevices_.count(static_cast<const Device&>(object).GetPhysicalDeviceHandle()) != 0;
        }
        if (!belongs) {
            for (const Held& reference : object.SnapshotReferences()) {
                if (Belongs(*reference)) {
                    belongs = true;
                    break;
                }
            }
        }
        // The recursion may have inserted entries and rehashed the map, which invalidates the
        // iterator known, so the result is stored through a new lookup.
        decided_[&object] = belongs;
        return belongs;
    }

private:
    const TypelessHandle& instance_;
    const std::unordered_set<uint64_t> physicalDevices_;  // the layer's handles
    std::unordered_map<const TypelessHandle*, bool> decided_;
};

void TearDownInstanceWithItsOwn(uint64_t instance) {
    HandleRegistry& registry = GetHandleRegistry();
    const std::vector<Held> live = registry.SnapshotLive();
    Held gone;
    bool another = false;
    for (const Held& object : live) {
        if (object->GetObjectType() != VK_OBJECT_TYPE_INSTANCE) continue;
        if (object->GetHandle() == instance) {
            gone = object;
        } else {
            another = true;
        }
    }
    if (!another) {
        registry.Clear();
        return;
    }
    if (!gone) return;

    std::unordered_set<uint64_t> physicalDevices;
    for (const PhysicalDeviceEntry& entry : static_cast<const Instance&>(*gone).CopyEnumeratedPhysicalDevices()) {
        physicalDevices.insert(HandleValue(entry.physicalDevice));
    }
    for (const Held& child : gone->SnapshotChildren()) {
        if (child->GetObjectType() == VK_OBJECT_TYPE_PHYSICAL_DEVICE) physicalDevices.insert(child->GetHandle());
    }
    Membership membership(*gone, physicalDevices);
    std::vector<Held> belonging;
    for (const auto& objects : {live, registry.SnapshotZombies()}) {
        for (const Held& object : objects) {
            if (membership.Belongs(*object)) belonging.push_back(object);
        }
    }
    registry.ClearObjects(belonging);
    for (uint64_t own : physicalDevices) DropPhysicalDeviceTranslation(own);
}

}  // namespace

void TearDownInstance(uint64_t instance) {
    try {
        TearDownInstanceWithItsOwn(instance);
    } catch (const std::exception&) {
        // No memory for the lists: the instance goes with its children, one
        // at a time, which allocates nothing; objects only named by them stay.
        GetHandleRegistry().Unregister(instance);
    }
}

}  // namespace zuv::vulkan
