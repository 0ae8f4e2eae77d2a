#include "objects/handle_registry.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "objects/physical_device_translation.h"

namespace zuv::vulkan {
namespace {

constexpr size_t kChurnCapacity = 128;

// Handle values are mostly aligned pointers: mix every bit into the shard
// (top bits) and the home slot (low bits).
uint64_t Mix(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    value ^= value >> 33;
    return value;
}

// One count taken on the object's control block (a copy of its weak
// reference would take two more): objects shared by every thread, a device
// above all, bounce that line between cores at each count.
std::shared_ptr<HandleRegistry::Object> SharedFromLive(HandleRegistry::Object& live) {
    try {
        return live.shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return nullptr;  // its last owner is going on another thread
    }
}

}  // namespace

HandleRegistry& GetHandleRegistry() {
    static HandleRegistry registry;
    return registry;
}

// At unload as at instance destruction: objects die only after every shard is
// empty, with the downward links of every live object cut first so that
// parent-child and swapchain-image cycles go too.
HandleRegistry::~HandleRegistry() { ReleaseAll(); }

// By the value's megabyte: handle values are mostly addresses, and the objects
// one thread makes come from its own allocator arena, so threads that work on
// objects of their own write to shards of their own.
HandleRegistry::Shard& HandleRegistry::ShardOf(uint64_t handle) const { return shards_[Mix(handle >> 20) >> 56]; }

HandleRegistry::Object* HandleRegistry::FindLive(const Shard& shard, uint64_t handle) const {
    if (handle == 0) return shard.zero.load(std::memory_order_acquire);
    const Table* table = shard.table.load(std::memory_order_acquire);
    if (!table) return nullptr;
    for (size_t index = Mix(handle) & table->mask;; index = (index + 1) & table->mask) {
        const Slot& slot = table->slots[index];
        const uint64_t key = slot.key.load(std::memory_order_acquire);
        if (key == handle) return slot.object.load(std::memory_order_acquire);
        if (key == 0) return nullptr;
    }
}

HandleRegistry::Object* HandleRegistry::Find(uint64_t handle) const {
    const Shard& shard = ShardOf(handle);
    std::shared_ptr<Object> zombie;
    {
        const ReadGuard tables;  // the probed table stays allocated
        if (Object* live = FindLive(shard, handle)) return live;
        // A writer counts a zombie entry before it clears the live slot.
        if (shard.zombieCount.load(std::memory_order_acquire) == 0) return nullptr;
    }
    {
        std::lock_guard<RecordingLock> lock(shard.mutex);
        if (auto entry = shard.zombies.find(handle); entry != shard.zombies.end()) zombie = entry->second.lock();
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
    const Shard& shard = ShardOf(handle);
    {
        const ReadGuard guard;
        // A retired owner keeps a just-unregistered object alive for the section.
        if (Object* live = FindLive(shard, handle)) return SharedFromLive(*live);
        if (shard.zombieCount.load(std::memory_order_acquire) == 0) return nullptr;
    }
    std::lock_guard<RecordingLock> lock(shard.mutex);
    if (auto entry = shard.zombies.find(handle); entry != shard.zombies.end()) return entry->second.lock();
    return nullptr;
}

std::shared_ptr<HandleRegistry::Object> HandleRegistry::Register(const std::shared_ptr<Object>& created) {
    std::shared_ptr<Table> replaced;
    std::shared_ptr<Object> registered = RegisterLocked(created, replaced);
    // Retired after the lock: retiring may release what this thread kept, and
    // a destructor that runs then may need the shard.
    epoch::Retire(std::move(replaced));
    return registered;
}

std::shared_ptr<HandleRegistry::Object> HandleRegistry::RegisterLocked(const std::shared_ptr<Object>& created,
                                                                       std::shared_ptr<Table>& replaced) {
    const uint64_t handle = created->handle_;
    Shard& shard = ShardOf(handle);
    std::lock_guard<RecordingLock> lock(shard.mutex);
    if (handle == 0) {
        if (shard.zeroOwner) return shard.zeroOwner;
        shard.zeroOwner = created;
        shard.zero.store(created.get(), std::memory_order_release);
        return created;
    }
    Table* table = shard.ownedTable.get();
    if (table) {
        for (size_t index = Mix(handle) & table->mask;; index = (index + 1) & table->mask) {
            Slot& slot = table->slots[index];
            const uint64_t key = slot.key.load(std::memory_order_relaxed);
            if (key == 0) break;
            if (key != handle) continue;
            if (slot.owner) return slot.owner;
            slot.owner = created;
            slot.object.store(created.get(), std::memory_order_release);
            ++shard.live;
            return created;
        }
    }
    if (!table || (shard.keys + 1) * 2 > table->slots.size()) {
        // A fresh table of live keys only, published whole; readers of the old
        // one keep it through their sections.
        size_t capacity = 16;
        const size_t live = table ? shard.live : 0;
        while (capacity < 4 * (live + 1)) capacity *= 2;
        // Filled by values that came and went (each create of a program that
        // makes and destroys objects brings a new value): a larger table, up
        // to a bound, makes the rebuilds rarer.
        if (table && table->slots.size() >= capacity) {
            capacity = std::max(capacity, std::min(2 * table->slots.size(), kChurnCapacity));
        }
        auto grown = std::make_shared<Table>(capacity);
        if (table) {
            for (Slot& old : table->slots) {
                if (!old.owner) continue;
                const uint64_t key = old.key.load(std::memory_order_relaxed);
                size_t index = Mix(key) & grown->mask;
                while (grown->slots[index].key.load(std::memory_order_relaxed) != 0) index = (index + 1) & grown->mask;
                Slot& slot = grown->slots[index];
                slot.object.store(old.object.load(std::memory_order_relaxed), std::memory_order_relaxed);
                slot.key.store(key, std::memory_order_relaxed);
                slot.owner = std::move(old.owner);
            }
        }
        shard.keys = live;
        replaced = std::move(shard.ownedTable);  // holds no owners any more
        shard.ownedTable = grown;
        table = grown.get();
        shard.table.store(table, std::memory_order_release);
    }
    size_t index = Mix(handle) & table->mask;
    while (table->slots[index].key.load(std::memory_order_relaxed) != 0) index = (index + 1) & table->mask;
    Slot& slot = table->slots[index];
    slot.owner = created;
    slot.object.store(created.get(), std::memory_order_relaxed);
    slot.key.store(handle, std::memory_order_release);
    ++shard.keys;
    ++shard.live;
    return created;
}

std::shared_ptr<HandleRegistry::Object>* HandleRegistry::OwnerIn(Shard& shard, uint64_t handle,
                                                                 std::atomic<Object*>** published) {
    if (handle == 0) {
        if (published) *published = &shard.zero;
        return shard.zeroOwner ? &shard.zeroOwner : nullptr;
    }
    Table* table = shard.ownedTable.get();
    if (!table) return nullptr;
    for (size_t index = Mix(handle) & table->mask;; index = (index + 1) & table->mask) {
        Slot& slot = table->slots[index];
        const uint64_t key = slot.key.load(std::memory_order_relaxed);
        if (key == 0) return nullptr;
        if (key != handle) continue;
        if (published) *published = &slot.object;
        return slot.owner ? &slot.owner : nullptr;
    }
}

std::shared_ptr<HandleRegistry::Object> HandleRegistry::TakeOut(uint64_t handle, const Object* expected) {
    Shard& shard = ShardOf(handle);
    std::lock_guard<RecordingLock> lock(shard.mutex);
    std::atomic<Object*>* published = nullptr;
    std::shared_ptr<Object>* owner = OwnerIn(shard, handle, &published);
    if (!owner || (expected && owner->get() != expected)) return nullptr;
    std::shared_ptr<Object> taken = std::move(*owner);
    // The slot's owner, the caller's and this copy; any other holder makes it a zombie.
    if (taken.use_count() > 2) {
        taken->state_.store(kStateDestroyed, std::memory_order_relaxed);
        try {
            if (shard.zombies.try_emplace(handle, taken).second) {
                taken->zombieEntry_.store(true, std::memory_order_relaxed);
                shard.zombieCount.fetch_add(1, std::memory_order_release);
            }
        } catch (const std::exception&) {
            // No memory for the entry: the destroyed object goes on for its
            // holders, but lookups no longer find it.
        }
    }
    // Cleared only after the zombie entry is counted: a lookup never finds the
    // value in neither place while the object moves.
    published->store(nullptr, std::memory_order_release);
    if (handle != 0) --shard.live;
    return taken;
}

void HandleRegistry::UnregisterHeld(std::shared_ptr<Object> object) {
    // Children first, while the parent is still registered; by identity, so a
    // value reused meanwhile is left alone.
    try {
        const HandleReferenceSet children = object->SnapshotChildren();
        for (const auto& child : children) UnregisterObject(*child);
    } catch (const std::exception&) {
        // No memory for the list: one child at a time, in handle order.
        for (std::shared_ptr<Object> child = object->ChildAfter(nullptr); child;
             child = object->ChildAfter(child.get())) {
            UnregisterObject(*child);
        }
    }
    // Children nothing else holds die here, before the parent's own test for
    // other holders counts their references to it.
    object->CutDownwardLinks(false);
    std::shared_ptr<Object> taken = TakeOut(object->GetHandle(), object.get());
    object.reset();
    // Out of the shard first, then released: a destructor may unregister more.
    epoch::Retire(std::move(taken));
}

void HandleRegistry::Unregister(uint64_t handle) {
    std::shared_ptr<Object> object;
    {
        // A writer's path: the shard's lock, not a read section.
        Shard& shard = ShardOf(handle);
        std::lock_guard<RecordingLock> lock(shard.mutex);
        if (std::shared_ptr<Object>* owner = OwnerIn(shard, handle)) object = *owner;
    }
    if (object) UnregisterHeld(std::move(object));
}

void HandleRegistry::UnregisterObject(const Object& object) {
    std::shared_ptr<Object> held = std::const_pointer_cast<Object>(object.weak_from_this().lock());
    if (held) UnregisterHeld(std::move(held));
}

void HandleRegistry::ReleaseAll() {
    std::vector<std::shared_ptr<Object>> owners;
    for (Shard& shard : shards_) {
        std::unordered_map<uint64_t, std::weak_ptr<Object>> zombies;
        std::shared_ptr<Table> table;
        {
            std::lock_guard<RecordingLock> lock(shard.mutex);
            if (shard.zeroOwner) owners.push_back(std::move(shard.zeroOwner));
            shard.zero.store(nullptr, std::memory_order_release);
            table = std::move(shard.ownedTable);
            shard.table.store(nullptr, std::memory_order_release);
            shard.keys = 0;
            shard.live = 0;
            if (table) {
                for (Slot& slot : table->slots) {
                    if (slot.owner) owners.push_back(std::move(slot.owner));
                }
            }
            zombies.swap(shard.zombies);
            shard.zombieCount.store(0, std::memory_order_release);
        }
        // Readers still probing the old table find objects that the retired
        // owners below keep alive for them.
        epoch::Retire(std::move(table));
    }
    for (auto& object : owners) object->CutDownwardLinks(true);
    // Held objects outlive the registry only as long as a reader may use them.
    epoch::Retire(std::make_shared<decltype(owners)>(std::move(owners)));
}

std::vector<std::shared_ptr<HandleRegistry::Object>> HandleRegistry::SnapshotLive() const {
    std::vector<std::shared_ptr<Object>> live;
    for (const Shard& shard : shards_) {
        std::lock_guard<RecordingLock> lock(shard.mutex);
        if (shard.zeroOwner) live.push_back(shard.zeroOwner);
        if (!shard.ownedTable) continue;
        for (const Slot& slot : shard.ownedTable->slots) {
            if (slot.owner) live.push_back(slot.owner);
        }
    }
    return live;
}

std::vector<std::shared_ptr<HandleRegistry::Object>> HandleRegistry::SnapshotZombies() const {
    std::vector<std::shared_ptr<Object>> zombies;
    for (const Shard& shard : shards_) {
        if (shard.zombieCount.load(std::memory_order_acquire) == 0) continue;
        std::lock_guard<RecordingLock> lock(shard.mutex);
        // Room first: a reference taken here dies only after the lock.
        zombies.reserve(zombies.size() + shard.zombies.size());
        for (const auto& [handle, weak] : shard.zombies) {
            zombies.push_back(weak.lock());
            if (!zombies.back()) zombies.pop_back();
        }
    }
    return zombies;
}

void HandleRegistry::ClearObjects(const std::vector<std::shared_ptr<Object>>& objects) {
    std::vector<std::shared_ptr<Object>> owners;
    owners.reserve(objects.size());  // before any lock: no owner is taken out half-way
    for (const auto& object : objects) {
        const uint64_t handle = object->GetHandle();
        Shard& shard = ShardOf(handle);
        std::lock_guard<RecordingLock> lock(shard.mutex);
        std::atomic<Object*>* published = nullptr;
        if (std::shared_ptr<Object>* owner = OwnerIn(shard, handle, &published); owner && *owner == object) {
            owners.push_back(std::move(*owner));
            published->store(nullptr, std::memory_order_release);
            if (handle != 0) --shard.live;
            continue;
        }
        auto entry = shard.zombies.find(handle);
        if (entry != shard.zombies.end() && !entry->second.owner_before(object) &&
            !object.owner_before(entry->second)) {
            shard.zombies.erase(entry);
            shard.zombieCount.fetch_sub(1, std::memory_order_release);
        }
    }
    for (const auto& object : objects) object->CutDownwardLinks(true);
    epoch::Retire(std::make_shared<decltype(owners)>(std::move(owners)));
}

void HandleRegistry::Clear() {
    ReleaseAll();
    ClearPhysicalDeviceTranslation();
    epoch::ReleaseUnseen();
}

// The client is called after the walk, outside every registry lock and read
// section (InfoReport): a callback may make Vulkan calls (whose tracking takes
// other locks before these), ask about anything, or wait, and neither blocks
// nor holds back the application's threads meanwhile.
void HandleRegistry::ForEachZombie(ObjectInfoCallback callback, uint64_t userData) const {
    if (!callback) return;
    InfoReport report;
    {
        const ReadGuard section;
        for (const Shard& shard : shards_) {
            if (shard.zombieCount.load(std::memory_order_acquire) == 0) continue;
            // Released after the lock, also when a record finds no memory: one
            // may be the last owner, and its end needs the shard.
            std::vector<std::shared_ptr<Object>> held;
            std::lock_guard<RecordingLock> lock(shard.mutex);
            held.reserve(shard.zombies.size());
            for (const auto& [handle, weak] : shard.zombies) {
                // One that is dying on another thread is no longer reported.
                held.push_back(weak.lock());
                if (held.back()) held.back()->ReportTo(report, 1);  // our own reference
            }
        }
    }
    report.Report(callback, userData);
}

void HandleRegistry::ForEachLive(ObjectInfoCallback callback, uint64_t userData) const {
    if (!callback) return;
    InfoReport report;
    {
        const ReadGuard section;
        for (const Shard& shard : shards_) {
            std::lock_guard<RecordingLock> lock(shard.mutex);
            if (shard.zeroOwner) shard.zeroOwner->ReportTo(report);
            if (!shard.ownedTable) continue;
            for (const Slot& slot : shard.ownedTable->slots) {
                if (slot.owner) slot.owner->ReportTo(report);
            }
        }
    }
    report.Report(callback, userData);
}

void HandleRegistry::EraseZombieEntryOf(const Object& object) {
    // Most objects die without a zombie entry; they take no lock here.
    if (!object.zombieEntry_.load(std::memory_order_relaxed)) return;
    Shard& shard = ShardOf(object.GetHandle());
    std::lock_guard<RecordingLock> lock(shard.mutex);
    auto entry = shard.zombies.find(object.GetHandle());
    if (entry == shard.zombies.end()) return;
    // Same control block: the entry is this object's, not a later one's.
    const std::weak_ptr<const Object> self = object.weak_from_this();
    if (!entry->second.owner_before(self) && !self.owner_before(entry->second)) {
        shard.zombies.erase(entry);
        shard.zombieCount.fetch_sub(1, std::memory_order_release);
    }
}

namespace detail {

void EraseOwnZombieEntry(const TypelessBasicHandleEx& object) { GetHandleRegistry().EraseZombieEntryOf(object); }

}  // namespace detail
}  // namespace zuv::vulkan
