// The process-wide index from handle values to shadow objects: the owner of
// every live object, and a weak memory of destroyed ones still referenced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "objects/handle_base.h"
#include "objects/read_epoch.h"

namespace zuv::vulkan {

class HandleRegistry {
 public:
  using Object = detail::TypelessBasicHandleEx;

  HandleRegistry() = default;
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;
  ~HandleRegistry();

  // Keeps every object found through Find or FindAs on this thread alive
  // while it is held, whatever other threads unregister or clear meanwhile:
  // what the model lets go of is released only after every guard that was
  // held at that moment is gone. It writes only this thread's own slot, so
  // short uses cost no reference count. Guards nest. Hold one for the length
  // of one call's work; an object kept past it is kept through FindShared or
  // a shared reference. A guard does not stop the object from being
  // unregistered, changed or initialised again: only from being freed.
  class ReadGuard {
   public:
    ReadGuard() noexcept { epoch::Enter(); }
    ~ReadGuard() { epoch::Exit(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
  };

  // Plain pointer, no ownership. Valid while this thread holds a ReadGuard
  // taken before the call; without one, only while another owner keeps the
  // object (single-threaded use, or an object the caller owns).
  Object* Find(uint64_t handle) const;
  // Shared ownership for long uses: the object outlives any guard.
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
  // value belongs to an object of another type. The type test runs under the
  // registry lock and the caller shares ownership of what it gets.
  template <typename T>
  std::shared_ptr<T> CreateAndRegister(uint64_t handle);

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
std::shared_ptr<T> HandleRegistry::CreateAndRegister(uint64_t handle) {
  auto created = std::make_shared<T>();
  static_cast<Object&>(*created).handle_ = handle;
  std::shared_ptr<T> result;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto [entry, inserted] = live_.try_emplace(handle, created);
    if (inserted) return created;
    if (entry->second->GetObjectType() == T::kObjectType) result = std::static_pointer_cast<T>(entry->second);
  }
  // The registry keeps its object; the new one dies when `created` goes.
  return result;
}

template <typename T>
std::shared_ptr<T> CreateHandle(uint64_t handle) {
  return GetHandleRegistry().CreateAndRegister<T>(handle);
}

}  // namespace zuv::vulkan
