#include "objects/handle_registry.h"

#include <vector>

#include "objects/physical_device_translation.h"

namespace zuv::vulkan {
namespace {

// Releases a set's references only after the set is empty, so that a
// destructor running meanwhile never sees it half cleared.
void CutSet(HandleReferenceSet& set) {
  HandleReferenceSet released;
  released.swap(set);
}

}  // namespace

HandleRegistry& GetHandleRegistry() {
  static HandleRegistry registry;
  return registry;
}

// At unload as at instance destruction: objects die only after both maps are
// empty, with the sets of every live object cut first so that parent-child and
// swapchain-image cycles go too.
HandleRegistry::~HandleRegistry() { ReleaseAll(); }

void HandleRegistry::ReleaseAll() {
  std::unordered_map<uint64_t, std::shared_ptr<Object>> live;
  std::unordered_map<uint64_t, std::weak_ptr<Object>> zombies;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  live.swap(live_);
  zombies.swap(zombies_);
  for (auto& [handle, object] : live) {
    CutSet(object->references_);
    CutSet(object->children_);
  }
  zombies.clear();
  // Held objects outlive the map only as long as a reader may still use them.
  epoch::Retire(std::make_shared<decltype(live)>(std::move(live)));
}

HandleRegistry::Object* HandleRegistry::Find(uint64_t handle) const {
  std::shared_ptr<Object> zombie;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto live = live_.find(handle); live != live_.end()) return live->second.get();
    if (auto entry = zombies_.find(handle); entry != zombies_.end()) zombie = entry->second.lock();
  }
  Object* found = zombie.get();
  if (epoch::Inside()) {
    // The guard's section keeps this owner, so the pointer stays valid even
    // if every other owner goes meanwhile.
    epoch::Retire(std::move(zombie));
  } else if (zombie.use_count() == 1) {
    return nullptr;  // the last owner went after the lock: the object dies with ours
  }
  return found;
}

std::shared_ptr<HandleRegistry::Object> HandleRegistry::FindShared(uint64_t handle) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto live = live_.find(handle); live != live_.end()) return live->second;
  if (auto entry = zombies_.find(handle); entry != zombies_.end()) return entry->second.lock();
  return nullptr;
}

void HandleRegistry::Unregister(uint64_t handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto entry = live_.find(handle);
  if (entry == live_.end()) return;
  Object* object = entry->second.get();

  std::vector<uint64_t> children;
  children.reserve(object->children_.size());
  for (const auto& child : object->children_) children.push_back(child->GetHandle());
  for (uint64_t child : children) Unregister(child);
  CutSet(object->children_);

  entry = live_.find(handle);  // the recursion may have changed the map
  if (entry == live_.end()) return;
  if (entry->second.use_count() > 1) {
    object->state_.store(kStateDestroyed, std::memory_order_relaxed);
    zombies_.try_emplace(handle, entry->second);
  }
  // Out of the map first, then released: a destructor may unregister more.
  std::shared_ptr<Object> last = std::move(entry->second);
  live_.erase(entry);
  epoch::Retire(std::move(last));
}

void HandleRegistry::Clear() {
  ReleaseAll();
  ClearPhysicalDeviceTranslation();
}

namespace {

// What an enumeration hands the client: the record, and the reference that
// keeps its object (and the name the record points to) alive meanwhile.
struct Reported {
  ObjectInfo info;
  std::shared_ptr<detail::TypelessBasicHandleEx> object;
};

// The client is called without the registry's lock: a callback may make Vulkan
// calls (whose tracking takes other locks before this one) without
// deadlocking, and the references taken under the lock keep every reported
// object valid. The references go only after the last callback: one may be
// the last owner, whose destructor takes the lock again.
void Report(const std::vector<Reported>& reported, ObjectInfoCallback callback, uint64_t userData) {
  for (const Reported& entry : reported) callback(&entry.info, userData);
}

Reported ReportedOf(std::shared_ptr<detail::TypelessBasicHandleEx> object) {
  Reported entry{};
  if (object) {
    entry.info = object->GetInfo();
    if (entry.info.status.useCount != 0) --entry.info.status.useCount;  // our own reference
    entry.object = std::move(object);
  }
  return entry;
}

}  // namespace

void HandleRegistry::ForEachZombie(ObjectInfoCallback callback, uint64_t userData) const {
  if (!callback) return;
  std::vector<Reported> reported;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reported.reserve(zombies_.size());
    for (const auto& [handle, weak] : zombies_) reported.push_back(ReportedOf(weak.lock()));
  }
  Report(reported, callback, userData);
}

void HandleRegistry::ForEachLive(ObjectInfoCallback callback, uint64_t userData) const {
  if (!callback) return;
  std::vector<Reported> reported;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reported.reserve(live_.size());
    for (const auto& [handle, object] : live_) reported.push_back(ReportedOf(object));
  }
  Report(reported, callback, userData);
}

void HandleRegistry::EraseZombieEntryOf(const Object& object) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto entry = zombies_.find(object.GetHandle());
  if (entry == zombies_.end()) return;
  // Same control block: the entry is this object's, not a later one's.
  const std::weak_ptr<const Object> self = object.weak_from_this();
  if (!entry->second.owner_before(self) && !self.owner_before(entry->second)) zombies_.erase(entry);
}

namespace detail {

void EraseOwnZombieEntry(const TypelessBasicHandleEx& object) { GetHandleRegistry().EraseZombieEntryOf(object); }

}  // namespace detail
}  // namespace zuv::vulkan
