#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "platform/mutex.h"

namespace zuv::vulkan::layer {

// Map from dispatch key to an owned record, read on every intercepted call.
// Readers take no lock and write nothing: a linear-probing table of atomic
// slots, published through one atomic pointer. Writers (creation, destruction,
// the first lookup of an unknown key) serialise on a mutex.
//
// The null key is refused: it is what marks an empty slot, so it has no
// record, finds nothing and erases nothing.
//
// A lock-free Find may miss a key that a concurrent writer is moving or
// inserting; it never returns another key's record.
// FindOrInsert therefore looks again under the mutex before inserting.
// Erasure shifts later entries back instead of leaving markers, so a table is
// replaced only when the number of keys outgrows it. A replaced table stays
// allocated until the map is destroyed, because a reader may still be probing
// it; it holds pointers only, and the replaced tables add up to less than the
// current one.
template <typename Record>
class DispatchMap {
public:
    DispatchMap() = default;
    DispatchMap(const DispatchMap&) = delete;
    DispatchMap& operator=(const DispatchMap&) = delete;
    ~DispatchMap() { Clear(); }

    // The record under key, or null. Lock-free.
    Record* Find(const void* key) const noexcept {
        const Table* table = table_.load(std::memory_order_acquire);
        if (table == nullptr || key == nullptr) {
            return nullptr;
        }
        const Slot* slots = table->Slots();
        for (std::size_t index = Home(key, table->mask);; index = (index + 1) & table->mask) {
            const void* stored = slots[index].key.load(std::memory_order_acquire);
            if (stored == key) {
                Record* record = slots[index].record.load(std::memory_order_acquire);
                // A writer clears a slot's key before it stores another record
                // there: the key seen again proves the record belongs to it.
                return slots[index].key.load(std::memory_order_acquire) == key ? record : nullptr;
            }
            if (stored == nullptr) {
                return nullptr;
            }
        }
    }

    // The record under key; an empty one is made and stored when there is
    // none. Null for the null key.
    Record* FindOrInsert(const void* key) {
        if (key == nullptr) {
            return nullptr;
        }
        if (Record* record = Find(key)) {
            return record;
        }
        auto record = std::make_unique<Record>();
        return Insert(key, record);
    }

    // A record for a key still to come, with room for it in the table: a
    // creation makes it before the down call, so that running out of memory
    // fails the creation before anything exists below. May throw.
    std::unique_ptr<Record> Prepare() {
        auto record = std::make_unique<Record>();
        std::lock_guard<Mutex> lock(mutex_);
        Reserve(live_ + 1);
        return record;
    }

    // Stores a prepared record under key and returns it, or returns the key's
    // record when it has one (the prepared one stays with the caller). Throws
    // only when other insertions took the room Prepare made, and then nothing
    // changed. Null for the null key.
    Record* Insert(const void* key, std::unique_ptr<Record>& prepared) {
        if (key == nullptr) {
            return nullptr;
        }
        std::lock_guard<Mutex> lock(mutex_);
        if (Record* record = Find(key)) {
            return record;
        }
        Reserve(live_ + 1);
        Table* table = table_.load(std::memory_order_relaxed);
        Slot* slots = table->Slots();
        std::size_t index = Home(key, table->mask);
        while (slots[index].key.load(std::memory_order_relaxed) != nullptr) {
            index = (index + 1) & table->mask;
        }
        Publish(slots[index], key, prepared.get());
        ++live_;
        return prepared.release();
    }

    void Erase(const void* key) {
        if (key == nullptr) {
            return;
        }
        std::unique_ptr<Record> erased;
        {
            std::lock_guard<Mutex> lock(mutex_);
            Table* table = table_.load(std::memory_order_relaxed);
            if (table == nullptr) {
                return;
            }
            Slot* slots = table->Slots();
            std::size_t hole = Home(key, table->mask);
            for (;; hole = (hole + 1) & table->mask) {
                const void* stored = slots[hole].key.load(std::memory_order_relaxed);
                if (stored == nullptr) {
                    return;
                }
                if (stored == key) {
                    break;
                }
            }
            erased.reset(slots[hole].record.load(std::memory_order_relaxed));
            // Move back every later entry of the run that may live in the hole,
            // so no probe has to step over a gap.
            for (std::size_t next = (hole + 1) & table->mask;; next = (next + 1) & table->mask) {
                const void* moving = slots[next].key.load(std::memory_order_relaxed);
                if (moving == nullptr) {
                    break;
                }
                const std::size_t home = Home(moving, table->mask);
                const bool homeAfterHole = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
                if (homeAfterHole) {
                    continue;
                }
                slots[hole].key.store(nullptr, std::memory_order_release);
                Publish(slots[hole], moving, slots[next].record.load(std::memory_order_relaxed));
                hole = next;
            }
            slots[hole].key.store(nullptr, std::memory_order_release);
            slots[hole].record.store(nullptr, std::memory_order_release);
            --live_;
        }
    }

    std::size_t Size() const {
        std::lock_guard<Mutex> lock(mutex_);
        return live_;
    }

    // Destroys every record and every table; for unload and for tests.
    void Clear() {
        std::lock_guard<Mutex> lock(mutex_);
        Table* table = table_.exchange(nullptr, std::memory_order_acq_rel);
        if (table != nullptr) {
            for (std::size_t index = 0; index <= table->mask; ++index) {
                delete table->Slots()[index].record.load(std::memory_order_relaxed);
            }
        }
        Table::Destroy(table);
        live_ = 0;
    }

private:
    struct Slot {
        std::atomic<const void*> key{nullptr};
        std::atomic<Record*> record{nullptr};
    };

    // The slots follow the header in the same block, so a probe costs one
    // dependent load less. The block has cache lines of its own: every call
    // on every thread reads it, and a neighbour that one thread writes would
    // take the line away from all the others.
    struct Table {
        static constexpr std::size_t kLine = 64;

        static Table* Create(std::size_t capacity) {
            const std::size_t size = (sizeof(Table) + capacity * sizeof(Slot) + kLine - 1) / kLine * kLine;
            void* block = ::operator new (size, std::align_val_t{kLine});
            Table* table = new (block) Table(capacity);
            for (std::size_t index = 0; index < capacity; ++index) {
                new (&table->Slots()[index]) Slot();
            }
            return table;
        }
        static void Destroy(Table* table) {
            while (table != nullptr) {
                Table* older = table->older;
                table->~Table();
                ::operator delete (table, std::align_val_t{kLine});
                table = older;
            }
        }
        explicit Table(std::size_t capacity) : mask(capacity - 1) {}
        Slot* Slots() noexcept { return reinterpret_cast<Slot*>(this + 1); }
        const Slot* Slots() const noexcept { return reinterpret_cast<const Slot*>(this + 1); }

        std::size_t mask;
        Table* older = nullptr;  // replaced tables, kept for readers still probing them
    };
    static_assert(sizeof(Table) % alignof(Slot) == 0, "slots follow the header");

    static std::size_t Home(const void* key, std::size_t mask) noexcept {
        // Keys are pointers: drop the alignment bits and mix the rest.
        const std::uint64_t bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>(((bits >> 3) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }

    // The record goes in before the key, so a reader that sees the key sees it.
    static void Publish(Slot& slot, const void* key, Record* record) noexcept {
        slot.record.store(record, std::memory_order_release);
        slot.key.store(key, std::memory_order_release);
    }

    // Keeps the table at most half full, so every probe meets an empty slot.
    void Reserve(std::size_t live) {
        Table* table = table_.load(std::memory_order_relaxed);
        if (table != nullptr && live * 2 <= table->mask + 1) {
            return;
        }
        std::size_t capacity = 16;
        while (capacity < live * 4) {
            capacity *= 2;
        }
        Table* larger = Table::Create(capacity);
        if (table != nullptr) {
            for (std::size_t index = 0; index <= table->mask; ++index) {
                const void* key = table->Slots()[index].key.load(std::memory_order_relaxed);
                if (key == nullptr) {
                    continue;
                }
                std::size_t target = Home(key, larger->mask);
                while (larger->Slots()[target].key.load(std::memory_order_relaxed) != nullptr) {
                    target = (target + 1) & larger->mask;
                }
                Publish(larger->Slots()[target], key, table->Slots()[index].record.load(std::memory_order_relaxed));
            }
        }
        larger->older = table;
        table_.store(larger, std::memory_order_release);
    }

    std::atomic<Table*> table_{nullptr};
    mutable Mutex mutex_;
    std::size_t live_ = 0;
};

}  // namespace zuv::vulkan::layer
