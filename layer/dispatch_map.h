#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace zuv::vulkan::layer {

// Map from dispatch key to an owned record, read on every intercepted call.
// Readers take no lock and write nothing: an open-addressing table of atomic
// slots, published through one atomic pointer. Writers (creation, destruction,
// the first lookup of an unknown key) serialise on a mutex. A table replaced by
// a larger one stays allocated until the map is destroyed, because a reader may
// still be probing it; it only holds pointers, never owns records.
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
        if (table == nullptr) {
            return nullptr;
        }
        for (std::size_t index = Home(key, table->mask);; index = (index + 1) & table->mask) {
            const void* stored = table->Slots()[index].key.load(std::memory_order_acquire);
            if (stored == key) {
                return table->Slots()[index].record.load(std::memory_order_acquire);
            }
            if (stored == nullptr) {
                return nullptr;
            }
        }
    }

    // The record under key; an empty one is made and stored when there is none.
    Record& FindOrInsert(const void* key) {
        if (Record* record = Find(key)) {
            return *record;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (Record* record = Find(key)) {
            return *record;
        }
        auto record = std::make_unique<Record>();
        Reserve(live_ + 1);
        Table* table = table_.load(std::memory_order_relaxed);
        std::size_t index = Home(key, table->mask);
        for (;; index = (index + 1) & table->mask) {
            const void* stored = table->Slots()[index].key.load(std::memory_order_relaxed);
            if (stored == nullptr || stored == Erased()) {
                break;
            }
        }
        Slot& slot = table->Slots()[index];
        if (slot.key.load(std::memory_order_relaxed) == nullptr) {
            ++occupied_;
        }
        slot.record.store(record.get(), std::memory_order_release);
        slot.key.store(key, std::memory_order_release);
        ++live_;
        return *record.release();
    }

    void Erase(const void* key) {
        std::lock_guard<std::mutex> lock(mutex_);
        Table* table = table_.load(std::memory_order_relaxed);
        if (table == nullptr) {
            return;
        }
        for (std::size_t index = Home(key, table->mask);; index = (index + 1) & table->mask) {
            Slot& slot = table->Slots()[index];
            const void* stored = slot.key.load(std::memory_order_relaxed);
            if (stored == nullptr) {
                return;
            }
            if (stored == key) {
                Record* record = slot.record.exchange(nullptr, std::memory_order_acq_rel);
                slot.key.store(Erased(), std::memory_order_release);
                --live_;
                delete record;
                return;
            }
        }
    }

    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_;
    }

    // Destroys every record and every table; for unload and for tests.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        Table* table = table_.exchange(nullptr, std::memory_order_acq_rel);
        if (table != nullptr) {
            for (std::size_t index = 0; index <= table->mask; ++index) {
                delete table->Slots()[index].record.load(std::memory_order_relaxed);
            }
        }
        Table::Destroy(table);
        live_ = 0;
        occupied_ = 0;
    }

private:
    struct Slot {
        std::atomic<const void*> key{nullptr};
        std::atomic<Record*> record{nullptr};
    };

    // The slots follow the header in the same block, so a probe costs one
    // dependent load less.
    struct Table {
        static Table* Create(std::size_t capacity) {
            void* block = ::operator new(sizeof(Table) + capacity * sizeof(Slot));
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
                ::operator delete(table);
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

    static const void* Erased() noexcept { return reinterpret_cast<const void*>(std::uintptr_t{1}); }

    static std::size_t Home(const void* key, std::size_t mask) noexcept {
        // Keys are pointers: drop the alignment bits and mix the rest.
        const std::uint64_t bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>(((bits >> 3) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }

    // Keeps the table at most half occupied (live and erased slots together),
    // so every probe meets an empty slot.
    void Reserve(std::size_t live) {
        Table* table = table_.load(std::memory_order_relaxed);
        if (table != nullptr && (occupied_ + 1) * 2 <= table->mask + 1) {
            return;
        }
        std::size_t capacity = 16;
        while (capacity < live * 4) {
            capacity *= 2;
        }
        Table* larger = Table::Create(capacity);
        std::size_t occupied = 0;
        if (table != nullptr) {
            for (std::size_t index = 0; index <= table->mask; ++index) {
                const void* key = table->Slots()[index].key.load(std::memory_order_relaxed);
                Record* record = table->Slots()[index].record.load(std::memory_order_relaxed);
                if (key == nullptr || key == Erased() || record == nullptr) {
                    continue;
                }
                std::size_t target = Home(key, larger->mask);
                while (larger->Slots()[target].key.load(std::memory_order_relaxed) != nullptr) {
                    target = (target + 1) & larger->mask;
                }
                larger->Slots()[target].record.store(record, std::memory_order_relaxed);
                larger->Slots()[target].key.store(key, std::memory_order_relaxed);
                ++occupied;
            }
        }
        larger->older = table;
        occupied_ = occupied;
        table_.store(larger, std::memory_order_release);
    }

    std::atomic<Table*> table_{nullptr};
    mutable std::mutex mutex_;
    std::size_t live_ = 0;
    std::size_t occupied_ = 0;
};

}  // namespace zuv::vulkan::layer
