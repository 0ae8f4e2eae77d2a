// The process-wide index from handle values to shadow objects: the owner of
// every live object, and a weak memory of destroyed ones still referenced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "objects/handle_base.h"

namespace zuv::vulkan {

class HandleRegistry {
 public:
  using Object = detail::TypelessBasicHandleEx;

  HandleRegistry() = default;
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;
  ~HandleRegistry();

  // Plain pointer, no ownership: valid only while an owner keeps the object.
  Object* Find(uint64_t handle) const;
  // Shared ownership for callers that use the object after the lookup while
  // another thread may destroy it.
  std::shared_ptr<Object> FindShared(uint64_t handle) const;

  // Lookups with the type test: an object of another type counts as unknown.
  template <typename T>
  T* FindAs(uint64_t handle) const {
    Object* object = Find(handle);
    return object && object->GetObjectType() == T::kObjectType ? static_cast<T*>(object) : nullptr;
  }
  template <typename T>
  std::shared_ptr<T> FindSharedAs(uint64_t handle) const {
    std::shared_ptr<Object> object = FindShared(handle);
    if (!object || object->GetObjectType() != T::kObjectType) return nullptr;
    return std::static_pointer_cast<T>(std::move(object));
  }

  // Create-and-register: a new T under handle, or the registered object when
  // it is a T already (the caller initialises it again), or null when the
  // value belongs to an object of another type.
  template <typename T>
  T* CreateAndRegister(uint64_t handle);

  void Unregister(uint64_t handle);
  void Clear();
  void ForEachZombie(ObjectInfoCallback callback, uint64_t userData) const;
  // Every live object in map order. Like ForEachZombie it records under the
  // lock and calls the client after releasing it, holding each object.
  void ForEachLive(ObjectInfoCallback callback, uint64_t userData) const;

  // The destructor step of every shadow object.
  void EraseZombieEntryOf(const Object& object);

 private:
  void ReleaseAll();

  mutable std::recursive_mutex mutex_;  // destructors that run under it take it again
  std::unordered_map<uint64_t, std::shared_ptr<Object>> live_;
  std::unordered_map<uint64_t, std::weak_ptr<Object>> zombies_;
};

HandleRegistry& GetHandleRegistry();

inline detail::TypelessBasicHandleEx* FindHandle(uint64_t handle) { return GetHandleRegistry().Find(handle); }

template <typename T>
T* FindHandleAs(uint64_t handle) {
  return GetHandleRegistry().FindAs<T>(handle);
}

template <typename T, typename VulkanHandle>
T* FindHandleAs(VulkanHandle handle) {
  return GetHandleRegistry().FindAs<T>(HandleValue(handle));
}

template <typename T>
T* HandleRegistry::CreateAndRegister(uint64_t handle) {
  auto created = std::make_shared<T>();
  static_cast<Object&>(*created).handle_ = handle;
  Object* registered = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto [entry, inserted] = live_.try_emplace(handle, created);
    if (inserted) return created.get();
    registered = entry->second.get();
  }
  // The registry keeps its object; the new one dies when `created` goes.
  return registered->GetObjectType() == T::kObjectType ? static_cast<T*>(registered) : nullptr;
}

template <typename T>
T* CreateHandle(uint64_t handle) {
  return GetHandleRegistry().CreateAndRegister<T>(handle);
}

}  // namespace zuv::vulkan
