#include "objects/read_epoch.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "platform/compiler.h"

namespace zuv::vulkan::epoch {
namespace {

// One per thread that ever entered a section, on its own cache line. Slots are
// never freed: a thread that exits gives its slot back for the next thread.
// The epoch has a line of its own, read only by scans; the count that
// watchers read is on the next line, written at exits, where no fence waits
// for the write; whether the slot is taken is on a third.
struct alignas(64) Slot {
    std::atomic<uint64_t> epoch{0};                 // 0 outside a section; written by its thread only
    alignas(64) std::atomic<uint64_t> sections{0};  // outermost sections ended; written by its thread only
    // Written only when a thread takes or gives back the slot, so watchers
    // read it from their own cache while the thread is busy.
    alignas(64) std::atomic<bool> taken{false};
};

// Slots live in chunks that are never freed, so that a scan reads the slots of
// one chunk without chasing a pointer per slot.
struct SlotChunk {
    static constexpr size_t kSize = 64;
    Slot slots[kSize];
    std::atomic<SlotChunk*> next{nullptr};  // set once under growMutex
};

struct Retired {
    uint64_t tag;  // sections that began at a later epoch cannot see the owner
    std::shared_ptr<const void> owner;
};

struct Domain {
    // Advanced once per reclamation batch that finds sections open, never per
    // retirement: sections entered after an advance no longer hold back what
    // was retired before it.
    alignas(64) std::atomic<uint64_t> epoch{1};
    // Slots handed out so far; a scan reads this many. Grows under growMutex.
    alignas(64) std::atomic<size_t> slotCount{0};
    std::mutex growMutex;
    SlotChunk first;
    // What exited threads (and retirements without a thread state) left to
    // release; guarded by orphanMutex, count readable without it. The next
    // thread that reclaims takes them over.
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

constexpr uint64_t kNoSection = std::numeric_limits<uint64_t>::max();
constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();
// Retirements (or section exits while something is kept) after which a thread
// scans every slot even while other threads keep entering sections.
constexpr size_t kBatch = 64;
// Calls over which a watched thread must end no section to count as stopped.
constexpr unsigned kQuietCalls = 8;

Slot& SlotAt(size_t index) {
    SlotChunk* chunk = &TheDomain().first;
    for (size_t hop = index / SlotChunk::kSize; hop != 0; --hop) chunk = chunk->next.load(std::memory_order_acquire);
    return chunk->slots[index % SlotChunk::kSize];
}

// Once per thread: kept out of line so that Enter saves no registers for it.
ZUV_NOINLINE Slot* AcquireSlot(size_t& acquired) {
    Domain& domain = TheDomain();
    const size_t count = domain.slotCount.load(std::memory_order_acquire);
    for (size_t index = 0; index < count; ++index) {
        Slot& slot = SlotAt(index);
        bool expected = false;
        if (!slot.taken.load(std::memory_order_relaxed) &&
            slot.taken.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
            acquired = index;
            return &slot;
        }
    }
    std::lock_guard<std::mutex> lock(domain.growMutex);
    const size_t index = domain.slotCount.load(std::memory_order_relaxed);
    if (index != 0 && index % SlotChunk::kSize == 0) {
        SlotChunk* last = &domain.first;
        while (SlotChunk* next = last->next.load(std::memory_order_relaxed)) last = next;
        last->next.store(new SlotChunk, std::memory_order_release);
    }
    Slot& slot = SlotAt(index);
    slot.taken.store(true, std::memory_order_relaxed);
    domain.slotCount.store(index + 1, std::memory_order_seq_cst);
    // A scan that still reads the old count must be one whose retirements this
    // thread's first section already cannot see.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    acquired = index;
    return &slot;
}

struct ScanResult {
    uint64_t oldest = kNoSection;  // the epoch at which the oldest open section began
    // Another thread's slot to watch until the next scan: the one that entered
    // the most sections since the caller's previous scan, else one with a
    // section open; null when every other thread is idle.
    const Slot* watch = nullptr;
};

// Every slot; the caller is outside any section of its own. `counts` holds
// each slot's count of sections at the caller's previous scan.
ScanResult Scan(size_t ownIndex, std::vector<uint64_t>& counts) {
    Domain& domain = TheDomain();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ScanResult result;
    uint64_t busiest = 0;
    const Slot* open = nullptr;
    const size_t count = domain.slotCount.load(std::memory_order_acquire);
    if (counts.size() < count) counts.resize(count, 0);
    SlotChunk* chunk = &domain.first;
    for (size_t base = 0; base < count; base += SlotChunk::kSize) {
        const size_t end = count - base < SlotChunk::kSize ? count - base : SlotChunk::kSize;
        for (size_t index = 0; index < end; ++index) {
            const Slot& slot = chunk->slots[index];
            const uint64_t began = slot.epoch.load(std::memory_order_acquire);
            if (began != 0 && began < result.oldest) result.oldest = began;
            if (base + index == ownIndex) continue;
            if (began != 0 && !open) open = &slot;
            const uint64_t sections = slot.sections.load(std::memory_order_relaxed);
            const uint64_t entered = sections - counts[base + index];
            counts[base + index] = sections;
            if (entered > busiest && slot.taken.load(std::memory_order_relaxed)) {
                busiest = entered;
                result.watch = &slot;
            }
        }
        chunk = chunk->next.load(std::memory_order_acquire);
    }
    if (!result.watch) result.watch = open;
    return result;
}

// The tag of a retirement whose owner the model no longer leads to: read after
// the unlinking stores are visible to every section that reads the epoch later.
uint64_t TagNow() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return TheDomain().epoch.load(std::memory_order_relaxed);
}

// What cannot be queued for want of memory is never released: a section may
// still read it, and freeing it now could free it under that reader.
void KeepForever(std::shared_ptr<const void>& owner) noexcept {
    alignas(std::shared_ptr<const void>) unsigned char kept[sizeof(std::shared_ptr<const void>)];
    new (kept) std::shared_ptr<const void>(std::move(owner));
}

// Releases what no section open at `scan` can see; the rest stays in `list`.
// Destructors that run here may retire more; they go wherever Retire puts them
// (into `list` too). `scratch` is empty and stays so; both keep their storage,
// so that a thread that retires one object at a time allocates nothing here.
void ReleaseVisible(std::vector<Retired>& list, std::vector<Retired>& scratch, const ScanResult& scan) {
    scratch.swap(list);
    uint64_t newest = 0;
    bool kept = false;
    for (Retired& entry : scratch) {
        if (entry.tag < scan.oldest) {
            entry.owner.reset();
        } else {
            if (entry.tag > newest) newest = entry.tag;
            kept = true;
            // Room was made before the scan; destructors that retired meanwhile
            // may have taken it, and then more may be had or not.
            if (list.size() == list.capacity()) {
                try {
                    list.reserve(list.size() + 1);
                } catch (const std::exception&) {
                    KeepForever(entry.owner);
                    continue;
                }
            }
            list.push_back(std::move(entry));
        }
    }
    scratch.clear();
    // Sections entered from now on do not hold back what is kept.
    if (kept) {
        uint64_t expected = newest;
        TheDomain().epoch.compare_exchange_strong(expected, newest + 1, std::memory_order_acq_rel);
    }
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
    Domain& domain = TheDomain();  // at hand for Enter and Exit, which skip the static's guard
    Slot* slot = nullptr;
    size_t slotIndex = kNoSlot;
    unsigned depth = 0;
    bool reclaiming = false;
    std::vector<Retired> retired;
    std::vector<Retired> releasing;  // ReleaseVisible's scratch
    size_t fresh = 0;                // retirements since the last scan
    size_t exitsKeeping = 0;         // outermost exits since the last scan while something is kept
    // The other thread's slot the last scan chose to watch, and that thread's
    // count of sections when last looked at: while it keeps entering sections,
    // scans wait for a batch.
    const Slot* busy = nullptr;
    uint64_t busySections = 0;
    unsigned sinceLook = 0;        // calls since that count was last read
    bool quiet = false;            // the last look found that count unchanged
    std::vector<uint64_t> counts;  // every slot's count of sections at the last scan
    ~ThreadState();
};

ThreadState::~ThreadState() {
    if (slot) {
        slot->epoch.store(0, std::memory_order_release);
        slot->taken.store(false, std::memory_order_release);
    }
    AddOrphans(retired);
}

#if defined(_WIN32)
// MinGW's thread-local storage is emulated, and the runtime may free a thread's
// storage before that thread's thread_local destructors run. The state lives
// behind a native TLS index instead, and dies in a fiber-local-storage
// callback, which is handed the state itself and runs at thread exit.
ThreadState* const kStateGone = reinterpret_cast<ThreadState*>(alignof(ThreadState));

void WINAPI DestroyThreadState(void* state);

// Both indices are freed when the library is unloaded (the loader unloads
// layers), which destroys every live thread's state on the unloading thread
// and marks that thread's state gone. Later calls on any thread then find no
// index and run without a state.
struct NativeIndices {
    DWORD tls = TlsAlloc();
    DWORD fls = FlsAlloc(&DestroyThreadState);
    std::atomic<bool> freed{false};
    ~NativeIndices() {
        freed.store(true, std::memory_order_relaxed);
        if (fls != FLS_OUT_OF_INDEXES) FlsFree(fls);
        if (tls != TLS_OUT_OF_INDEXES) TlsFree(tls);
    }
};

NativeIndices& Indices() {
    static NativeIndices indices;
    return indices;
}

void WINAPI DestroyThreadState(void* state) {
    TlsSetValue(Indices().tls, kStateGone);
    delete static_cast<ThreadState*>(state);
}

// Null once the thread's state is destroyed, or when the indices are gone. The
// thread's last error is kept: TlsGetValue clears it.
ThreadState* Own() noexcept {
    NativeIndices& indices = Indices();
    if (indices.freed.load(std::memory_order_relaxed) || indices.tls == TLS_OUT_OF_INDEXES ||
        indices.fls == FLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    const DWORD error = GetLastError();
    auto* state = static_cast<ThreadState*>(TlsGetValue(indices.tls));
    if (!state) {
        state = new ThreadState;
        TlsSetValue(indices.tls, state);
        FlsSetValue(indices.fls, state);
    }
    SetLastError(error);
    return state == kStateGone ? nullptr : state;
}
#else
thread_local bool threadStateGone = false;
// The holder's state, null before its first use and once the holder is gone.
// Trivially initialised, so that reading it calls no thread-local
// initialisation, as every use of the holder itself does.
thread_local ThreadState* ownState = nullptr;
struct ThreadStateHolder {
    ThreadState state;
    ~ThreadStateHolder() {
        threadStateGone = true;
        ownState = nullptr;
    }
};
thread_local ThreadStateHolder threadState;

ZUV_NOINLINE ThreadState* FirstOwn() noexcept {
    if (threadStateGone) return nullptr;
    ownState = &threadState.state;
    return ownState;
}

// Null once the thread's state is destroyed (thread exit, or static
// destructors after main's thread-locals went).
ThreadState* Own() noexcept {
    if (ThreadState* state = ownState) return state;
    return FirstOwn();
}
#endif

void TakeOverOrphans(ThreadState& own) {
    Domain& domain = TheDomain();
    std::lock_guard<std::mutex> lock(domain.orphanMutex);
    try {
        // With the room Retire keeps for one more.
        own.retired.reserve(own.retired.size() + domain.orphans.size() + 1);
    } catch (const std::exception&) {
        return;  // they stay orphans for a later take-over
    }
    own.fresh += domain.orphans.size();
    for (Retired& entry : domain.orphans) own.retired.push_back(std::move(entry));
    domain.orphans.clear();
    domain.orphanCount.store(0, std::memory_order_relaxed);
}

// Scans and releases what no open section can see, again as long as the
// destructors that ran retired more while no section was open.
void ScanAndRelease(ThreadState& own) {
    own.reclaiming = true;
    for (;;) {
        ScanResult scan;
        try {
            scan = Scan(own.slotIndex, own.counts);
            // Room for every kept entry, so that the release below cannot fail half-way.
            own.releasing.reserve(own.retired.size());
        } catch (const std::exception&) {
            // No memory to look: everything stays for a later reclaim.
            break;
        }
        own.fresh = 0;
        own.exitsKeeping = 0;
        // The same thread still quiet stays so.
        const uint64_t sections = scan.watch ? scan.watch->sections.load(std::memory_order_relaxed) : 0;
        if (scan.watch != own.busy || sections != own.busySections) own.quiet = false;
        own.sinceLook = 0;
        own.busy = scan.watch;
        own.busySections = sections;
        ReleaseVisible(own.retired, own.releasing, scan);
        if (own.fresh == 0 || scan.oldest != kNoSection) break;
    }
    own.reclaiming = false;
}

// Outside any section of the calling thread, after it retired something (at
// once outside a section, at the end of the section otherwise) and at every
// outermost exit while it keeps something. With no other thread inside a
// section, and the watched one ending none over several calls (or gone),
// everything is released now. While the watched thread goes on entering
// sections, the scan waits for a batch: reading the slots of busy threads
// costs them and the reader a cache miss each, so one slot is looked at, and
// while its thread is busy only once per several calls; a count unchanged over
// that span tells that it stopped. A stopped thread's line stays in this
// core's cache, so then every call looks.
void Reclaim(ThreadState& own) {
    if (own.reclaiming) return;
    if (TheDomain().orphanCount.load(std::memory_order_relaxed) != 0) TakeOverOrphans(own);
    if (own.retired.empty()) return;
    if (own.busy && own.fresh < kBatch && own.exitsKeeping < kBatch) {
        // Its thread exited, and maybe this thread took the slot over since.
        const bool gone = own.busy == own.slot || !own.busy->taken.load(std::memory_order_relaxed);
        if (!gone) {
            if (!own.quiet && ++own.sinceLook < kQuietCalls) return;
            own.sinceLook = 0;
            const uint64_t sections = own.busy->sections.load(std::memory_order_relaxed);
            if (sections != own.busySections) {
                own.busySections = sections;
                own.quiet = false;
                return;
            }
            own.quiet = true;
            if (own.busy->epoch.load(std::memory_order_relaxed) != 0) return;
        }
    }
    ScanAndRelease(own);
}

}  // namespace

void Enter() noexcept {
    ThreadState* own = Own();
    if (!own || own->depth++ != 0) return;
    if (!own->slot) own->slot = AcquireSlot(own->slotIndex);
    Slot& slot = *own->slot;
    slot.epoch.store(own->domain.epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
    // The mark must be visible before any lookup of this section reads the model.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Exit() noexcept {
    ThreadState* own = Own();
    if (!own || --own->depth != 0) return;
    Slot& slot = *own->slot;
    slot.epoch.store(0, std::memory_order_release);
    slot.sections.store(slot.sections.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Kept entries are looked at again at every exit: the thread that held
    // them back may have stopped or gone since.
    if (!own->retired.empty()) {
        ++own->exitsKeeping;
        Reclaim(*own);
    } else if (own->domain.orphanCount.load(std::memory_order_relaxed) != 0) {
        Reclaim(*own);
    }
}

bool Inside() noexcept {
    const ThreadState* own = Own();
    return own && own->depth != 0;
}

void Retire(std::shared_ptr<const void> owner) {
    if (!owner) return;
    const uint64_t tag = TagNow();
    ThreadState* own = Own();
    if (!own) {
        std::vector<Retired> list;
        try {
            list.reserve(1);
        } catch (const std::exception&) {
            KeepForever(owner);
            return;
        }
        list.push_back({tag, std::move(owner)});
        try {
            std::vector<uint64_t> counts;
            std::vector<Retired> scratch;
            scratch.reserve(1);
            ReleaseVisible(list, scratch, Scan(kNoSlot, counts));
            AddOrphans(list);
        } catch (const std::exception&) {
            for (Retired& entry : list) KeepForever(entry.owner);
        }
        return;
    }
    // The list keeps room for one more, so that the caller's step, already
    // taken, never fails here; the room for the next is made afterwards.
    if (own->retired.size() == own->retired.capacity()) {
        try {
            own->retired.reserve(own->retired.size() + 1);
        } catch (const std::exception&) {
            KeepForever(owner);
            return;
        }
    }
    own->retired.push_back({tag, std::move(owner)});
    ++own->fresh;
    try {
        own->retired.reserve(own->retired.size() + 1);
    } catch (const std::exception&) {
    }
    if (own->depth == 0) Reclaim(*own);
}

void ReclaimOwn() {
    ThreadState* own = Own();
    if (!own || own->depth != 0 || own->reclaiming) return;
    if (TheDomain().orphanCount.load(std::memory_order_relaxed) != 0) TakeOverOrphans(*own);
    if (!own->retired.empty()) ScanAndRelease(*own);
}

}  // namespace zuv::vulkan::epoch
