// The process-wide index from handle values to shadow objects: the owner of
// every live object, and a weak memory of destroyed ones still referenced.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "commands/recording_lock.h"
#include "objects/handle_base.h"
#include "objects/read_epoch.h"

namespace zuv::vulkan {

// Locking: the registry is split into shards by handle value, each with a
// mutex of its own that serialises its writers (create-and-register,
// unregistration, zombie entries, teardown). Lookups of live objects take no
// lock and write no shared memory: they probe the shard's current table, whose
// slots are atomic, inside a read section (read_epoch.h) that keeps tables and
// objects alive. No shard mutex is held while an object is released or
// retired, a child is unregistered or a client is called, so destructors may
// use the registry freely and no two shard mutexes are ever held at once.
// Every shadow object's end takes its shard's mutex (the zombie entry), so no
// owner that may be an object's last reference dies inside a shard mutex's
// scope, on a failure path as on the normal one: owners taken under the lock
// go to a container declared before it, with its room made first, and are
// released after it.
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
    std::shared_ptr<T> CreateAndRegister(uint64_t handle) {
        auto created = std::make_shared<T>();
        static_cast<Object&>(*created).handle_ = handle;
        std::shared_ptr<Object> registered = Register(created);
        if (registered == created) return created;
        // The registry keeps its object; the new one dies when `created` goes.
        if (!registered || registered->GetObjectType() != T::kObjectType) return nullptr;
        return std::static_pointer_cast<T>(std::move(registered));
    }

    // Every live object, and every destroyed one still alive.
    std::vector<std::shared_ptr<Object>> SnapshotLive() const;
    std::vector<std::shared_ptr<Object>> SnapshotZombies() const;
    // Clear for these objects only: their live or zombie entries go (by
    // identity, making no zombie), their downward links are cut and the
    // registry's references released.
    void ClearObjects(const std::vector<std::shared_ptr<Object>>& objects);

    void Unregister(uint64_t handle);
    // Unregisters only `object`: nothing when another object is registered
    // under its handle value meanwhile.
    void UnregisterObject(const Object& object);
    void Clear();
    void ForEachZombie(ObjectInfoCallback callback, uint64_t userData) const;
    // Every live object. Like ForEachZombie it records under the shard locks
    // and calls the client after the walk, holding nothing of the model then.
    void ForEachLive(ObjectInfoCallback callback, uint64_t userData) const;

    // The destructor step of every shadow object: erases the dying object's own
    // zombie entry. Takes a lock only when the object has one.
    void EraseZombieEntryOf(const Object& object);

private:
    struct Slot {
        std::atomic<uint64_t> key{0};          // 0: empty; never changes once set
        std::atomic<Object*> object{nullptr};  // null: the key's object went
        std::shared_ptr<Object> owner;         // the shard's mutex guards it
    };
    // Open addressing with linear probing. A key keeps its slot for the life of
    // the table, so a lock-free probe never misses a key that stays registered;
    // a table is replaced (and the old one retired) when keys fill half of it.
    // A table's header never changes once it is published: the counts that
    // writers keep live in the shard, beside its lock, so that writers of a
    // shard that several threads share pass each other only the lines of the
    // shard and of the slots they touch.
    struct Table {
        explicit Table(size_t capacity) : mask(capacity - 1), slots(capacity) {}
        size_t mask;
        std::vector<Slot> slots;
    };
    struct alignas(64) Shard {
        // Held for a few loads and stores: a taker that finds it held spins
        // rather than waiting in the kernel, which costs more than the work.
        mutable RecordingLock mutex;
        std::atomic<Table*> table{nullptr};  // read lock-free
        std::shared_ptr<Table> ownedTable;   // guarded by mutex
        size_t keys = 0;                     // ownedTable's slots with a key, live or gone; guarded by mutex
        size_t live = 0;                     // ownedTable's slots with an owner; guarded by mutex
        std::atomic<Object*> zero{nullptr};  // the value 0, which marks empty slots
        std::shared_ptr<Object> zeroOwner;   // guarded by mutex
        // Guarded by mutex; a reference locked from an entry dies after it (see above).
        std::unordered_map<uint64_t, std::weak_ptr<Object>> zombies;
        std::atomic<size_t> zombieCount{0};  // lets lookups skip the mutex
    };
    static constexpr size_t kShardCount = 256;  // indexed by the top 8 bits of Mix

    Shard& ShardOf(uint64_t handle) const;
    Object* FindLive(const Shard& shard, uint64_t handle) const;
    // The live owner of handle in the shard, whose mutex the caller holds.
    static std::shared_ptr<Object>* OwnerIn(Shard& shard, uint64_t handle, std::atomic<Object*>** published = nullptr);
    // Registers `created` unless its value is taken; returns what is registered.
    std::shared_ptr<Object> Register(const std::shared_ptr<Object>& created);
    std::shared_ptr<Object> RegisterLocked(const std::shared_ptr<Object>& created, std::shared_ptr<Table>& replaced);
    // Takes `handle`'s owner out of its shard (only when it is `expected`, if
    // given) and records a zombie entry when others still hold it.
    std::shared_ptr<Object> TakeOut(uint64_t handle, const Object* expected);
    void UnregisterHeld(std::shared_ptr<Object> object);
    void ReleaseAll();

    mutable std::array<Shard, kShardCount> shards_;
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
std::shared_ptr<T> CreateHandle(uint64_t handle) {
    return GetHandleRegistry().CreateAndRegister<T>(handle);
}

// Takes an object that was registered but could not be made whole out of the
// registry again; `object` holds the caller's only reference, which goes
// first, so that the registry's is the last and the object leaves without a
// zombie entry. The model then lacks it, as one made while tracking was off.
// Call inside a read section, which keeps the object alive meanwhile.
template <typename T>
void UnregisterUnfinished(std::shared_ptr<T>& object) {
    const T& unfinished = *object;
    object.reset();
    GetHandleRegistry().UnregisterObject(unfinished);
}

// Initialises what create-and-register returned, under its initialisation
// lock. An initialisation that throws (out of memory) unregisters the object
// and resets `object` before the exception goes on.
template <typename T, typename Init>
void InitialiseRegistered(std::shared_ptr<T>& object, Init&& init) {
    try {
        const auto lock = object->LockInitialisation();
        init(*object);
    } catch (const std::exception&) {
        UnregisterUnfinished(object);
        throw;
    }
}

}  // namespace zuv::vulkan
