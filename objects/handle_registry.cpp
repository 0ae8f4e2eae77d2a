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
  live.clear();
  zombies.clear();
}

HandleRegistry::Object* HandleRegistry::Find(uint64_t handle) const {
  std::shared_ptr<Object> zombie;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto live = live_.find(handle); live != live_.end()) return live->second.get();
    if (auto entry = zombies_.find(handle); entry != zombies_.end()) zombie = entry->second.lock();
  }
  return zombie.get();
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
  last.reset();
}

void HandleRegistry::Clear() {
  ReleaseAll();
  ClearPhysicalDeviceTranslation();
}

void HandleRegistry::ForEachZombie(ObjectInfoCallback callback, uint64_t userData) const {
  if (!callback) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The temporaries go only after the walk: one of them may be the last owner,
  // whose destructor erases its entry from the map being walked.
  std::vector<std::shared_ptr<Object>> temporaries;
  temporaries.reserve(zombies_.size());
  for (const auto& [handle, weak] : zombies_) {
    ObjectInfo info{};
    if (std::shared_ptr<Object> object = weak.lock()) {
      info = object->GetInfo();
      temporaries.push_back(std::move(object));
      if (info.status.useCount != 0) --info.status.useCount;  // our own temporary
    }
    callback(&info, userData);
  }
}

void HandleRegistry::ForEachLive(ObjectInfoCallback callback, uint64_t userData) const {
  if (!callback) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Walk a snapshot: a callback that makes Vulkan calls on this thread may
  // change the live map under the same (recursive) lock.
  std::vector<std::shared_ptr<Object>> snapshot;
  snapshot.reserve(live_.size());
  for (const auto& [handle, object] : live_) snapshot.push_back(object);
  for (const std::shared_ptr<Object>& object : snapshot) {
    ObjectInfo info = object->GetInfo();
    if (info.status.useCount != 0) --info.status.useCount;  // the snapshot's own reference
    callback(&info, userData);
  }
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
