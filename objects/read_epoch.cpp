#include "objects/read_epoch.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace zuv::vulkan::epoch {
namespace {

// One per thread that ever entered a section, on its own cache line. Slots are
// never freed: a thread that exits gives its slot back for the next thread.
struct alignas(64) Slot {
    std::atomic<uint64_t> epoch{0};  // 0 outside a section; written by its thread only
    std::atomic<bool> taken{false};
    Slot* next = nullptr;  // set before the slot is published, never changed
};

struct Retired {
    uint64_t tag;  // sections that began at this epoch or later cannot see the owner
    std::shared_ptr<const void> owner;
};

struct Domain {
    alignas(64) std::atomic<uint64_t> epoch{1};
    alignas(64) std::atomic<Slot*> slots{nullptr};
    // What exited threads (and threads outside a section) left to release;
    // guarded by orphanMutex, count readable without it.
    alignas(64) std::atomic<size_t> orphanCount{0};
    std::mutex orphanMutex;
    std::vector<Retired> orphans;
};

// Built on first use and never destroyed: threads and static destructors may
// retire until the very end of the process.
Domain& TheDomain() {
    static Domain* domain = new Domain;
    return *domain;
}

Slot* AcquireSlot() {
    Domain& domain = TheDomain();
    for (Slot* slot = domain.slots.load(std::memory_order_acquire); slot; slot = slot->next) {
        bool expected = false;
        if (!slot->taken.load(std::memory_order_relaxed) &&
            slot->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return slot;
        }
    }
    Slot* slot = new Slot;
    slot->taken.store(true, std::memory_order_relaxed);
    Slot* head = domain.slots.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (!domain.slots.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
    return slot;
}

constexpr uint64_t kNoSection = std::numeric_limits<uint64_t>::max();
constexpr size_t kRetryBatch = 32;

// The epoch at which the oldest section still open began; kNoSection when
// none is open.
uint64_t OldestOpenSection() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t oldest = kNoSection;
    for (Slot* slot = TheDomain().slots.load(std::memory_order_acquire); slot; slot = slot->next) {
        const uint64_t began = slot->epoch.load(std::memory_order_acquire);
        if (began != 0 && began < oldest) oldest = began;
    }
    return oldest;
}

// Releases every entry no open section can see; keeps the rest in `kept`.
// Destructors that run here may retire more; they go wherever Retire puts them.
void ReleaseVisible(std::vector<Retired> list, std::vector<Retired>& kept) {
    const uint64_t oldest = OldestOpenSection();
    for (Retired& entry : list) {
        if (entry.tag <= oldest) {
            entry.owner.reset();
        } else {
            kept.push_back(std::move(entry));
        }
    }
}

void ReclaimOrphans() {
    Domain& domain = TheDomain();
    std::vector<Retired> list;
    {
        std::lock_guard<std::mutex> lock(domain.orphanMutex);
        list.swap(domain.orphans);
        domain.orphanCount.store(0, std::memory_order_relaxed);
    }
    std::vector<Retired> kept;
    ReleaseVisible(std::move(list), kept);
    if (kept.empty()) return;
    std::lock_guard<std::mutex> lock(domain.orphanMutex);
    for (Retired& entry : kept) domain.orphans.push_back(std::move(entry));
    domain.orphanCount.store(domain.orphans.size(), std::memory_order_relaxed);
}

void AddOrphans(std::vector<Retired>& list) {
    if (list.empty()) return;
    Domain& domain = TheDomain();
    std::lock_guard<std::mutex> lock(domain.orphanMutex);
    for (Retired& entry : list) domain.orphans.push_back(std::move(entry));
    list.clear();
    domain.orphanCount.store(domain.orphans.size(), std::memory_order_relaxed);
}

// The calling thread's own state; touched by that thread only.
struct ThreadState {
    Slot* slot = nullptr;
    unsigned depth = 0;
    std::vector<Retired> retired;
    ~ThreadState();
};

thread_local bool threadStateGone = false;
thread_local ThreadState threadState;

ThreadState::~ThreadState() {
    threadStateGone = true;
    if (slot) {
        slot->epoch.store(0, std::memory_order_release);
        slot->taken.store(false, std::memory_order_release);
    }
    AddOrphans(retired);
}

// Null once the thread's state is destroyed (thread exit, or static
// destructors after main's thread-locals went).
ThreadState* Own() noexcept { return threadStateGone ? nullptr : &threadState; }

}  // namespace

void Enter() noexcept {
    ThreadState* own = Own();
    if (!own || own->depth++ != 0) return;
    if (!own->slot) own->slot = AcquireSlot();
    own->slot->epoch.store(TheDomain().epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
    // The mark must be visible before any lookup of this section reads the model.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Exit() noexcept {
    ThreadState* own = Own();
    if (!own || --own->depth != 0) return;
    own->slot->epoch.store(0, std::memory_order_release);
    if (!own->retired.empty()) ReclaimOwn();
    if (TheDomain().orphanCount.load(std::memory_order_relaxed) != 0) ReclaimOrphans();
}

bool Inside() noexcept {
    const ThreadState* own = Own();
    return own && own->depth != 0;
}

void Retire(std::shared_ptr<const void> owner) {
    if (!owner) return;
    Domain& domain = TheDomain();
    // The model no longer leads to the owner: with no section open at all, no
    // reader can reach it (one that opens later looks only after this point).
    if (OldestOpenSection() == kNoSection) {
        owner.reset();
        return;
    }
    // Sections that open from now on see a later epoch and do not hold it back.
    const uint64_t tag = domain.epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (OldestOpenSection() >= tag) {
        owner.reset();
        return;
    }
    ThreadState* own = Own();
    if (!own) {
        std::vector<Retired> entry;
        entry.push_back({tag, std::move(owner)});
        AddOrphans(entry);
        return;
    }
    own->retired.push_back({tag, std::move(owner)});
    // Outside a section nothing of this thread's ends soon: try again now and
    // then, so that the list stays short.
    if (own->depth == 0 && own->retired.size() >= kRetryBatch) ReclaimOwn();
}

void ReclaimOwn() {
    ThreadState* own = Own();
    if (!own || own->retired.empty()) return;
    std::vector<Retired> list;
    list.swap(own->retired);
    ReleaseVisible(std::move(list), own->retired);
}

}  // namespace zuv::vulkan::epoch
