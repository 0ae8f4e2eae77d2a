#include "objects/read_epoch.h"

#include <algorithm>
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

#include "commands/recording_lock.h"
#include "platform/compiler.h"
#include "platform/mutex.h"

namespace zuv::vulkan::epoch {
namespace {

struct Retired {
    uint64_t tag;  // sections that began at a later epoch cannot see the owner
    std::shared_ptr<const void> owner;
};

// One per thread that ever entered a section, on its own cache line. Slots are
// never freed: a thread that exits gives its slot back for the next thread.
// The epoch has a line of its own, read only by scans; the count that
// watchers read is on the next line, written at exits, where no fence waits
// for the write; whether the slot is taken is on a third; what its thread
// keeps on a fourth, touched only while it keeps something.
struct alignas(64) Slot {
    std::atomic<uint64_t> epoch{0};  // 0 outside a section; written by its thread only
    // Outermost sections ended; written by its thread only.
    alignas(64) std::atomic<uint64_t> sections{0};
    // On the same line, which scans read anyway: entries in `kept`, and the
    // lists its thread added to it so far (which tells an idle thread that
    // keeps something from a busy one). Written under keptLock.
    std::atomic<size_t> keptCount{0};
    std::atomic<uint64_t> keptAdds{0};
    // Written only when a thread takes or gives back the slot, so watchers
    // read it from their own cache while the thread is busy.
    alignas(64) std::atomic<bool> taken{false};
    // What the slot's thread retired and keeps past its reclamations. The
    // thread adds under keptLock; any thread may take out and release, under
    // keptLock, what no open section can see (a tool's query, another
    // thread's scan while this one is idle), so that what an idle or busy
    // thread keeps never waits for that thread's next call.
    alignas(64) RecordingLock keptLock;
    std::vector<Retired> kept;
};

// Slots live in chunks that are never freed, so that a scan reads the slots of
// one chunk without chasing a pointer per slot.
struct SlotChunk {
    static constexpr size_t kSize = 64;
    Slot slots[kSize];
    std::atomic<SlotChunk*> next{nullptr};  // set once under growLock
};

struct Domain {
    // Advanced once per reclamation batch that finds sections open, never per
    // retirement: sections entered after an advance no longer hold back what
    // was retired before it.
    alignas(64) std::atomic<uint64_t> epoch{1};
    // Slots handed out so far; a scan reads this many. Grows under growLock,
    // which takes no memory (a standard mutex may, on its first use).
    alignas(64) std::atomic<size_t> slotCount{0};
    RecordingLock growLock;
    SlotChunk first;
    // The mark of the sections that have no slot (no memory for another
    // chunk, or on Windows for the thread's own record): while any is open,
    // the epoch at which the oldest of them began, else 0. Written under
    // sharedLock, by whichever thread opens the first or ends the last of
    // them; read by scans as a slot's epoch.
    alignas(64) std::atomic<uint64_t> sharedEpoch{0};
    RecordingLock sharedLock;
    size_t sharedSections = 0;  // open ones; under sharedLock
    // What exited threads (and retirements without a thread state) left to
    // release; guarded by orphanMutex, count readable without it. The next
    // thread that reclaims takes them over.
    alignas(64) std::atomic<size_t> orphanCount{0};
    Mutex orphanMutex;
    std::vector<Retired> orphans;
    // What found no room in any list (no memory), in its first overflowCount
    // entries: released from here, one at a time, by reclamations and
    // ReleaseUnseen once no section can see it. Guarded by overflowLock; the
    // count is readable without it.
    static constexpr size_t kOverflow = 256;
    alignas(64) std::atomic<size_t> overflowCount{0};
    RecordingLock overflowLock;
    Retired overflow[kOverflow];
};

// Built on first use and never destroyed: threads and static destructors may
// retire until the very end of the process. In the library's own static
// storage, so that the first section of the process needs no memory and an
// unload of the library takes it along.
Domain& TheDomain() {
    alignas(Domain) static unsigned char storage[sizeof(Domain)];
    static Domain* domain = new (storage) Domain;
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
// Null when every slot is taken and no memory is left for more.
ZUV_NOINLINE Slot* AcquireSlot(size_t& acquired) noexcept {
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
    std::lock_guard<RecordingLock> lock(domain.growLock);
    const size_t index = domain.slotCount.load(std::memory_order_relaxed);
    if (index != 0 && index % SlotChunk::kSize == 0) {
        SlotChunk* last = &domain.first;
        while (SlotChunk* next = last->next.load(std::memory_order_relaxed)) last = next;
        SlotChunk* added = new (std::nothrow) SlotChunk;
        if (!added) return nullptr;
        last->next.store(added, std::memory_order_release);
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

// The outermost section of a thread without a slot: marked in the shared
// mark, which the first of such sections sets and the last one clears.
// Slower, but entering needs no memory.
ZUV_NOINLINE void EnterShared() noexcept {
    Domain& domain = TheDomain();
    {
        std::lock_guard<RecordingLock> lock(domain.sharedLock);
        if (domain.sharedSections++ == 0) {
            domain.sharedEpoch.store(domain.epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
        }
    }
    // As for a slot: the mark is visible before this section reads the model.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

ZUV_NOINLINE void ExitShared() noexcept {
    Domain& domain = TheDomain();
    std::lock_guard<RecordingLock> lock(domain.sharedLock);
    if (--domain.sharedSections == 0) domain.sharedEpoch.store(0, std::memory_order_release);
}

// The shared mark, as a slot's epoch: 0 when no section without a slot is open.
uint64_t SharedEpoch(const Domain& domain) { return domain.sharedEpoch.load(std::memory_order_acquire); }

struct ScanResult {
    uint64_t oldest = kNoSection;  // the epoch at which the oldest open section began
    // Another thread's slot to watch until the next scan: the one that entered
    // the most sections since the caller's previous scan, else one with a
    // section open; null when every other thread is idle.
    const Slot* watch = nullptr;
    // Another thread keeps something and has entered no section and kept
    // nothing more over several of the caller's scans: the caller releases
    // for it too.
    bool idleKeeping = false;
};

// What a scan compares with the previous one, per slot: its count of
// sections, and of lists its thread added to what it keeps.
struct SlotCounts {
    uint64_t sections = 0;
    uint64_t keptAdds = 0;
    unsigned quietScans = 0;  // scans since that found both unchanged while it keeps
};

// Every slot; the caller is outside any section of its own. `counts` holds
// each slot's counts at the caller's previous scan.
ScanResult Scan(size_t ownIndex, std::vector<SlotCounts>& counts) {
    Domain& domain = TheDomain();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ScanResult result;
    uint64_t busiest = 0;
    const Slot* open = nullptr;
    const size_t count = domain.slotCount.load(std::memory_order_acquire);
    if (counts.size() < count) counts.resize(count);
    if (const uint64_t shared = SharedEpoch(domain)) result.oldest = shared;
    SlotChunk* chunk = &domain.first;
    for (size_t base = 0; base < count; base += SlotChunk::kSize) {
        const size_t end = count - base < SlotChunk::kSize ? count - base : SlotChunk::kSize;
        for (size_t index = 0; index < end; ++index) {
            const Slot& slot = chunk->slots[index];
            const uint64_t began = slot.epoch.load(std::memory_order_acquire);
            if (began != 0 && began < result.oldest) result.oldest = began;
            if (base + index == ownIndex) continue;
            if (began != 0 && !open) open = &slot;
            SlotCounts& last = counts[base + index];
            const uint64_t sections = slot.sections.load(std::memory_order_relaxed);
            const uint64_t entered = sections - last.sections;
            last.sections = sections;
            if (entered > busiest && slot.taken.load(std::memory_order_relaxed)) {
                busiest = entered;
                result.watch = &slot;
            }
            // A thread that keeps something, and entered no section and
            // added nothing over several of the caller's scans, is idle.
            if (entered == 0 && slot.keptCount.load(std::memory_order_relaxed) != 0) {
                const uint64_t adds = slot.keptAdds.load(std::memory_order_relaxed);
                last.quietScans = adds == last.keptAdds ? last.quietScans + 1 : 0;
                last.keptAdds = adds;
                if (last.quietScans >= kQuietCalls) {
                    last.quietScans = 0;
                    result.idleKeeping = true;
                }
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

// What finds no room in any list for want of memory waits in the domain's
// overflow, which takes none. Only with that full too is it never released: a
// section may still read it, and freeing it now could free it under that
// reader.
void KeepForLater(uint64_t tag, std::shared_ptr<const void>& owner) noexcept {
    Domain& domain = TheDomain();
    {
        std::lock_guard<RecordingLock> lock(domain.overflowLock);
        const size_t count = domain.overflowCount.load(std::memory_order_relaxed);
        if (count < Domain::kOverflow) {
            domain.overflow[count] = {tag, std::move(owner)};
            domain.overflowCount.store(count + 1, std::memory_order_release);
            return;
        }
    }
    alignas(std::shared_ptr<const void>) unsigned char kept[sizeof(std::shared_ptr<const void>)];
    new (kept) std::shared_ptr<const void>(std::move(owner));
}

// Releases, outside the lock and one at a time (which takes no memory), what
// of the overflow no section open at `bound` can see; true when it released
// something. Destructors that run here may retire more.
bool ReleaseOverflow(uint64_t bound) {
    Domain& domain = TheDomain();
    bool released = false;
    for (;;) {
        std::shared_ptr<const void> owner;
        {
            std::lock_guard<RecordingLock> lock(domain.overflowLock);
            const size_t count = domain.overflowCount.load(std::memory_order_relaxed);
            size_t index = 0;
            while (index < count && domain.overflow[index].tag >= bound) ++index;
            if (index == count) return released;
            owner = std::move(domain.overflow[index].owner);
            domain.overflow[index] = std::move(domain.overflow[count - 1]);
            domain.overflowCount.store(count - 1, std::memory_order_relaxed);
        }
        owner.reset();
        released = true;
    }
}

// Room in `list` for `more` entries, growing as push_back would; false when
// no memory can be had. Every move between lists makes its room first, so
// that none fails half-way.
bool MakeRoom(std::vector<Retired>& list, size_t more) noexcept {
    if (list.capacity() - list.size() >= more) return true;
    try {
        list.reserve(std::max(list.size() + more, 2 * list.capacity()));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// What a partition kept back: the newest tag among it, 0 when nothing.
struct Partition {
    uint64_t newest = 0;
};

// Moves the entries of `list` that no section open at `oldest` can see to the
// end of `out`; the rest stay in `list`, in order.
Partition TakeUnseen(std::vector<Retired>& list, uint64_t oldest, std::vector<Retired>& out) {
    Partition result;
    if (!MakeRoom(out, list.size())) {  // nothing taken: all stays for a later look
        for (const Retired& entry : list) result.newest = std::max(result.newest, entry.tag);
        return result;
    }
    size_t keptSize = 0;
    for (Retired& entry : list) {
        if (entry.tag < oldest) {
            out.push_back(std::move(entry));
        } else {
            if (entry.tag > result.newest) result.newest = entry.tag;
            if (&list[keptSize] != &entry) list[keptSize] = std::move(entry);
            ++keptSize;
        }
    }
    list.resize(keptSize);
    return result;
}

// Sections entered from now on do not hold back what was kept.
void AdvancePast(uint64_t newest) {
    if (newest == 0) return;
    uint64_t expected = newest;
    TheDomain().epoch.compare_exchange_strong(expected, newest + 1, std::memory_order_acq_rel);
}

// Takes what no section open at `oldest` can see out of the slot's kept list.
// With `wait` false a slot whose thread holds the lock is left alone.
Partition TakeUnseenFrom(Slot& slot, uint64_t oldest, std::vector<Retired>& out, bool wait) {
    if (slot.keptCount.load(std::memory_order_relaxed) == 0) return {};
    if (wait) {
        slot.keptLock.lock();
    } else if (!slot.keptLock.try_lock()) {
        return {};
    }
    const Partition kept = TakeUnseen(slot.kept, oldest, out);
    slot.keptCount.store(slot.kept.size(), std::memory_order_relaxed);
    slot.keptLock.unlock();
    return kept;
}

// Moves what the thread keeps from its own list into its slot's.
void Publish(Slot& slot, std::vector<Retired>& list) {
    if (list.empty()) return;
    std::lock_guard<RecordingLock> lock(slot.keptLock);
    if (!MakeRoom(slot.kept, list.size())) return;  // kept privately until there is room
    for (Retired& entry : list) slot.kept.push_back(std::move(entry));
    list.clear();
    slot.keptCount.store(slot.kept.size(), std::memory_order_relaxed);
    slot.keptAdds.store(slot.keptAdds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void AddOrphans(std::vector<Retired>& list) {
    if (list.empty()) return;
    Domain& domain = TheDomain();
    std::lock_guard<Mutex> lock(domain.orphanMutex);
    if (!MakeRoom(domain.orphans, list.size())) {
        for (Retired& entry : list) KeepForLater(entry.tag, entry.owner);
        list.clear();
        return;
    }
    for (Retired& entry : list) domain.orphans.push_back(std::move(entry));
    list.clear();
    domain.orphanCount.store(domain.orphans.size(), std::memory_order_relaxed);
}

// Releases, outside every lock, what was taken out; destructors that run here
// may retire more. `released` keeps its storage.
bool ReleaseTaken(std::vector<Retired>& released) {
    if (released.empty()) return false;
    for (Retired& entry : released) entry.owner.reset();
    released.clear();
    return true;
}

// The calling thread's own state; touched by that thread only, but for its
// slot's kept list (see Slot).
struct ThreadState {
    Domain& domain = TheDomain();  // at hand for Enter and Exit, which skip the static's guard
    Slot* slot = nullptr;
    size_t slotIndex = kNoSlot;
    unsigned depth = 0;
    bool shared = false;  // the open outermost section is in the shared mark
    bool reclaiming = false;
    // Retired since the last reclamation: private until this thread keeps
    // them past it, when they move to the slot (so the common case, released
    // at once, takes no lock). Empty whenever the thread is outside its
    // sections and out of Reclaim.
    std::vector<Retired> incoming;
    std::vector<Retired> releasing;  // what a release took out, until released
    size_t fresh = 0;                // retirements since the last scan
    size_t exitsKeeping = 0;         // outermost exits since the last scan while something is kept
    // The other thread's slot the last scan chose to watch, and that thread's
    // count of sections when last looked at: while it keeps entering sections,
    // scans wait for a batch.
    const Slot* busy = nullptr;
    uint64_t busySections = 0;
    unsigned sinceLook = 0;          // calls since that count was last read
    bool quiet = false;              // the last look found that count unchanged
    std::vector<SlotCounts> counts;  // every slot's counts at the last scan
    ~ThreadState();

    bool Keeping() const { return !incoming.empty() || (slot && slot->keptCount.load(std::memory_order_relaxed) != 0); }
    // What stays kept after a reclamation goes where every thread reaches it.
    void PublishIncoming() {
        if (incoming.empty()) return;
        // Without a slot it stays private, for this thread's later reclamations.
        if (!slot && !(slot = AcquireSlot(slotIndex))) return;
        Publish(*slot, incoming);
    }
};

// What is still kept goes to the orphans before the slot is given back, so the
// slot's next thread starts with an empty list.
ThreadState::~ThreadState() {
    AddOrphans(incoming);
    if (!slot) return;
    slot->epoch.store(0, std::memory_order_release);
    std::vector<Retired> left;
    {
        std::lock_guard<RecordingLock> lock(slot->keptLock);
        left.swap(slot->kept);
        slot->keptCount.store(0, std::memory_order_relaxed);
    }
    AddOrphans(left);
    slot->taken.store(false, std::memory_order_release);
}

// The sections of a thread whose state is gone (its thread-exit destructors
// and callbacks run after it, or it was never made): the outermost one takes
// a free slot and gives it back at its end, and what the thread retires goes
// to the orphans. Slower, but every section is marked and no slot is kept.
struct Stateless {
    unsigned depth = 0;
    Slot* slot = nullptr;  // null: the section is in the shared mark
#if defined(_WIN32)
    void* before = nullptr;  // the index's value before this record, given back after it
#endif
};

#if defined(_WIN32)
// MinGW's thread-local storage is emulated, and the runtime may free a thread's
// storage before that thread's thread_local destructors run. The state lives
// behind a native TLS index instead: it belongs to the thread, whatever fiber
// runs on it, and dies in a TLS callback at the thread's exit on whichever
// fiber the thread ends on (a fiber-local callback would run when a fiber is
// deleted, and never for the fiber a thread does not end on). After that the
// index holds kStateGone, or while a stateless section is open a tagged
// pointer to its Stateless.
ThreadState* const kStateGone = reinterpret_cast<ThreadState*>(alignof(ThreadState));
constexpr uintptr_t kStatelessTag = 1;
// A thread that has no memory for a record of its own counts its open
// sections in the index's value: (depth << 3) | kCountedGone when the value
// was kStateGone before | kCountedTag. Its sections are in the shared mark.
constexpr uintptr_t kCountedTag = 2;
constexpr uintptr_t kCountedGone = 4;
constexpr uintptr_t kCountedDepth = 8;

// The index is freed when the library is unloaded (the loader unloads
// layers), which destroys every live thread's state on the unloading thread.
// Later calls on any thread then find no index and run without a state.
struct NativeIndex {
    DWORD tls = TlsAlloc();
    std::atomic<bool> freed{false};
    // Every live thread's state, for the unload; guarded by statesMutex.
    Mutex statesMutex;
    std::vector<ThreadState*> states;
    ~NativeIndex() {
        freed.store(true, std::memory_order_relaxed);
        std::vector<ThreadState*> left;
        {
            std::lock_guard<Mutex> lock(statesMutex);
            left.swap(states);
        }
        for (ThreadState* state : left) delete state;
        if (tls != TLS_OUT_OF_INDEXES) TlsFree(tls);
    }
};

NativeIndex& Index() {
    static NativeIndex index;
    return index;
}

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH) return;
    NativeIndex& index = Index();
    if (index.freed.load(std::memory_order_relaxed) || index.tls == TLS_OUT_OF_INDEXES) return;
    auto* state = static_cast<ThreadState*>(TlsGetValue(index.tls));
    if (!state || state == kStateGone || (reinterpret_cast<uintptr_t>(state) & (kStatelessTag | kCountedTag)) != 0)
        return;
    TlsSetValue(index.tls, kStateGone);
    {
        std::lock_guard<Mutex> lock(index.statesMutex);
        index.states.erase(std::find(index.states.begin(), index.states.end(), state));
    }
    delete state;
}

// Called by the loader on every thread at its exit, in executables and
// libraries alike (see the TLS callback below).

// The thread's state, made and listed for the unload; null, with nothing
// kept, when there is no memory for it: a later call tries again.
ThreadState* MakeOwn(NativeIndex& index) noexcept {
    auto* state = new (std::nothrow) ThreadState;
    if (!state) return nullptr;
    try {
        std::lock_guard<Mutex> lock(index.statesMutex);
        index.states.push_back(state);
    } catch (const std::exception&) {
        delete state;
        return nullptr;
    }
    TlsSetValue(index.tls, state);
    return state;
}

// Null once the thread's state is destroyed, or when the index is gone, or
// (without `make`, or without memory) before it is made. The thread's last
// error is kept: TlsGetValue clears it.
ThreadState* Own(bool make = true) noexcept {
    NativeIndex& index = Index();
    if (index.freed.load(std::memory_order_relaxed) || index.tls == TLS_OUT_OF_INDEXES) return nullptr;
    const DWORD error = GetLastError();
    auto* state = static_cast<ThreadState*>(TlsGetValue(index.tls));
    if (!state && make) state = MakeOwn(index);
    SetLastError(error);
    if (!state || state == kStateGone || (reinterpret_cast<uintptr_t>(state) & (kStatelessTag | kCountedTag)) != 0)
        return nullptr;
    return state;
}

// The open stateless section's record, or null; with `make`, one is made.
// Null as well when the index is gone: such a call is not marked.
Stateless* OwnStateless(bool make) noexcept {
    NativeIndex& index = Index();
    if (index.freed.load(std::memory_order_relaxed) || index.tls == TLS_OUT_OF_INDEXES) return nullptr;
    const DWORD error = GetLastError();
    const auto value = reinterpret_cast<uintptr_t>(TlsGetValue(index.tls));
    Stateless* stateless = nullptr;
    if ((value & kStatelessTag) != 0) {
        stateless = reinterpret_cast<Stateless*>(value & ~kStatelessTag);
    } else if (make && (value & kCountedTag) == 0) {
        // Without memory for it the sections are counted in the index.
        stateless = new (std::nothrow) Stateless;
        if (stateless) {
            stateless->before = reinterpret_cast<void*>(value);
            TlsSetValue(index.tls, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(stateless) | kStatelessTag));
        }
    }
    SetLastError(error);
    return stateless;
}

// After the outermost stateless section: a thread whose state was never made
// tries again at its next call.
void DropStateless(Stateless* stateless) noexcept {
    const DWORD error = GetLastError();
    TlsSetValue(Index().tls, stateless->before);
    SetLastError(error);
    delete stateless;
}

// Sections counted in the index (see kCountedTag). Entering is false, and the
// call is not marked, when the index cannot hold the count.
bool EnterCounted() noexcept {
    NativeIndex& index = Index();
    if (index.freed.load(std::memory_order_relaxed) || index.tls == TLS_OUT_OF_INDEXES) return false;
    const DWORD error = GetLastError();
    const auto value = reinterpret_cast<uintptr_t>(TlsGetValue(index.tls));
    const bool first = (value & kCountedTag) == 0;
    const uintptr_t gone = value == reinterpret_cast<uintptr_t>(kStateGone) ? kCountedGone : 0;
    const uintptr_t counted = first ? gone | kCountedTag | kCountedDepth : value + kCountedDepth;
    const bool set = TlsSetValue(index.tls, reinterpret_cast<void*>(counted)) != FALSE;
    SetLastError(error);
    if (set && first) EnterShared();
    return set;
}

void ExitCounted() noexcept {
    NativeIndex& index = Index();
    if (index.freed.load(std::memory_order_relaxed) || index.tls == TLS_OUT_OF_INDEXES) return;
    const DWORD error = GetLastError();
    const auto value = reinterpret_cast<uintptr_t>(TlsGetValue(index.tls));
    if ((value & kCountedTag) != 0) {
        const uintptr_t counted = value - kCountedDepth;
        const bool last = counted < kCountedDepth;
        void* const next = !last                           ? reinterpret_cast<void*>(counted)
                           : (counted & kCountedGone) != 0 ? kStateGone
                                                           : nullptr;
        TlsSetValue(index.tls, next);
        if (last) ExitShared();
    }
    SetLastError(error);
}

bool InsideCounted() noexcept {
    NativeIndex& index = Index();
    if (index.freed.load(std::memory_order_relaxed) || index.tls == TLS_OUT_OF_INDEXES) return false;
    const DWORD error = GetLastError();
    const auto value = reinterpret_cast<uintptr_t>(TlsGetValue(index.tls));
    SetLastError(error);
    return (value & kCountedTag) != 0;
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
// Constant-initialised and trivially destructible: usable through every
// thread-exit destructor, also those that run after the holder's.
thread_local Stateless threadStateless;

ZUV_NOINLINE ThreadState* FirstOwn() noexcept {
    if (threadStateGone) return nullptr;
    ownState = &threadState.state;
    return ownState;
}

// Null once the thread's state is destroyed (thread exit, or static
// destructors after main's thread-locals went). Making it takes no memory.
ThreadState* Own(bool = true) noexcept {
    if (ThreadState* state = ownState) return state;
    return FirstOwn();
}

Stateless* OwnStateless(bool) noexcept { return &threadStateless; }
void DropStateless(Stateless*) noexcept {}
// Every thread has its record here.
bool EnterCounted() noexcept { return false; }
void ExitCounted() noexcept {}
bool InsideCounted() noexcept { return false; }
#endif

bool InsideStateless() noexcept {
    const Stateless* stateless = OwnStateless(false);
    return stateless ? stateless->depth != 0 : InsideCounted();
}

void TakeOverOrphans(ThreadState& own) {
    Domain& domain = TheDomain();
    std::vector<Retired> taken;
    {
        std::lock_guard<Mutex> lock(domain.orphanMutex);
        // With room for one more, as Retire keeps; else they stay for a later take-over.
        if (!MakeRoom(own.incoming, domain.orphans.size() + 1)) return;
        taken.swap(domain.orphans);
        domain.orphanCount.store(0, std::memory_order_relaxed);
    }
    own.fresh += taken.size();
    for (Retired& entry : taken) own.incoming.push_back(std::move(entry));
}

// The bound below which a retirement's tag shows that no section open now,
// nor any that begins later, can see it. Entries that other threads add to
// the lists while they are read carry tags of at least the advanced epoch.
uint64_t UnseenBound() {
    Domain& domain = TheDomain();
    const uint64_t now = domain.epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t bound = now;
    if (const uint64_t shared = SharedEpoch(domain)) bound = std::min(bound, shared);
    const size_t count = domain.slotCount.load(std::memory_order_acquire);
    SlotChunk* chunk = &domain.first;
    for (size_t base = 0; base < count; base += SlotChunk::kSize) {
        const size_t end = count - base < SlotChunk::kSize ? count - base : SlotChunk::kSize;
        for (size_t index = 0; index < end; ++index) {
            const uint64_t began = chunk->slots[index].epoch.load(std::memory_order_acquire);
            if (began != 0 && began < bound) bound = began;
        }
        chunk = chunk->next.load(std::memory_order_acquire);
    }
    return bound;
}

// Whether any slot or the orphans hold something.
bool AnyKept() {
    Domain& domain = TheDomain();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (domain.orphanCount.load(std::memory_order_relaxed) != 0) return true;
    if (domain.overflowCount.load(std::memory_order_relaxed) != 0) return true;
    const size_t count = domain.slotCount.load(std::memory_order_acquire);
    SlotChunk* chunk = &domain.first;
    for (size_t base = 0; base < count; base += SlotChunk::kSize) {
        const size_t end = count - base < SlotChunk::kSize ? count - base : SlotChunk::kSize;
        for (size_t index = 0; index < end; ++index) {
            if (chunk->slots[index].keptCount.load(std::memory_order_relaxed) != 0) return true;
        }
        chunk = chunk->next.load(std::memory_order_acquire);
    }
    return false;
}

// What other threads' slots keep below `bound` (see UnseenBound).
Partition TakeUnseenFromOthers(size_t ownIndex, uint64_t oldest, std::vector<Retired>& out, bool wait) {
    Domain& domain = TheDomain();
    Partition kept;
    const size_t count = domain.slotCount.load(std::memory_order_acquire);
    SlotChunk* chunk = &domain.first;
    for (size_t base = 0; base < count; base += SlotChunk::kSize) {
        const size_t end = count - base < SlotChunk::kSize ? count - base : SlotChunk::kSize;
        for (size_t index = 0; index < end; ++index) {
            if (base + index == ownIndex) continue;
            const Partition partition = TakeUnseenFrom(chunk->slots[index], oldest, out, wait);
            if (partition.newest > kept.newest) kept = partition;
        }
        chunk = chunk->next.load(std::memory_order_acquire);
    }
    return kept;
}

// Releases what of the thread's private list no section open at `oldest` can
// see, as it reads the list, and keeps the rest there; returns the newest tag
// kept. Destructors that run here retire into the list again.
uint64_t ReleaseUnseenIncoming(ThreadState& own, uint64_t oldest) {
    std::vector<Retired>& scratch = own.releasing;  // empty, and keeps its storage
    scratch.swap(own.incoming);
    uint64_t newest = 0;
    if (!MakeRoom(own.incoming, scratch.size())) {  // nothing released: all stays for a later look
        scratch.swap(own.incoming);
        for (const Retired& entry : own.incoming) newest = std::max(newest, entry.tag);
        return newest;
    }
    for (Retired& entry : scratch) {
        if (entry.tag < oldest) {
            entry.owner.reset();
        } else {
            if (entry.tag > newest) newest = entry.tag;
            // Destructors that ran meanwhile may have taken the room.
            if (!MakeRoom(own.incoming, 1)) {
                KeepForLater(entry.tag, entry.owner);
                continue;
            }
            own.incoming.push_back(std::move(entry));
        }
    }
    scratch.clear();
    return newest;
}

// Scans and releases what no open section can see, again as long as the
// destructors that ran retired more while no section was open. What idle
// threads keep goes too.
void ScanAndRelease(ThreadState& own) {
    own.reclaiming = true;
    for (;;) {
        ScanResult scan;
        try {
            scan = Scan(own.slotIndex, own.counts);
        } catch (const std::exception&) {
            break;  // no memory to look: everything stays for a later reclaim
        }
        own.fresh = 0;
        own.exitsKeeping = 0;
        // The same thread still quiet stays so.
        const uint64_t sections = scan.watch ? scan.watch->sections.load(std::memory_order_relaxed) : 0;
        if (scan.watch != own.busy || sections != own.busySections) own.quiet = false;
        own.sinceLook = 0;
        own.busy = scan.watch;
        own.busySections = sections;
        uint64_t newest = ReleaseUnseenIncoming(own, scan.oldest);
        if (own.slot) newest = std::max(newest, TakeUnseenFrom(*own.slot, scan.oldest, own.releasing, true).newest);
        AdvancePast(newest);
        // Others add to their lists meanwhile, so their entries need a bound of their own.
        if (scan.idleKeeping) TakeUnseenFromOthers(own.slotIndex, UnseenBound(), own.releasing, false);
        ReleaseTaken(own.releasing);
        if (TheDomain().overflowCount.load(std::memory_order_relaxed) != 0) ReleaseOverflow(UnseenBound());
        if (own.fresh == 0 || scan.oldest != kNoSection) break;
    }
    own.PublishIncoming();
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
// core's cache, so then every call looks. What is kept meanwhile stays
// reachable in the slot, so a tool's query does not wait for this.
void Reclaim(ThreadState& own) {
    if (own.reclaiming) return;
    if (TheDomain().orphanCount.load(std::memory_order_relaxed) != 0) TakeOverOrphans(own);
    if (!own.Keeping()) return;
    if (own.busy && own.fresh < kBatch && own.exitsKeeping < kBatch) {
        // Its thread exited, and maybe this thread took the slot over since.
        const bool gone = own.busy == own.slot || !own.busy->taken.load(std::memory_order_relaxed);
        if (!gone) {
            if (!own.quiet && ++own.sinceLook < kQuietCalls) return own.PublishIncoming();
            own.sinceLook = 0;
            const uint64_t sections = own.busy->sections.load(std::memory_order_relaxed);
            if (sections != own.busySections) {
                own.busySections = sections;
                own.quiet = false;
                return own.PublishIncoming();
            }
            own.quiet = true;
            if (own.busy->epoch.load(std::memory_order_relaxed) != 0) return own.PublishIncoming();
        }
    }
    ScanAndRelease(own);
}

// Out of line: the path of calls made after the thread's state went.
ZUV_NOINLINE void EnterStateless() noexcept {
    Stateless* stateless = OwnStateless(true);
    if (!stateless) {
        EnterCounted();
        return;
    }
    if (stateless->depth++ != 0) return;
    size_t index = kNoSlot;
    stateless->slot = AcquireSlot(index);
    if (!stateless->slot) return EnterShared();
    stateless->slot->epoch.store(TheDomain().epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

ZUV_NOINLINE void ExitStateless() noexcept {
    Stateless* stateless = OwnStateless(false);
    if (!stateless) return ExitCounted();
    if (stateless->depth == 0 || --stateless->depth != 0) return;
    if (Slot* const slot = stateless->slot) {
        stateless->slot = nullptr;
        slot->epoch.store(0, std::memory_order_release);
        slot->sections.store(slot->sections.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        slot->taken.store(false, std::memory_order_release);
    } else {
        ExitShared();
    }
    DropStateless(stateless);
    // What this thread retired inside went to the orphans.
    if (TheDomain().orphanCount.load(std::memory_order_relaxed) != 0) ReleaseUnseen();
}

}  // namespace

void Enter() noexcept {
    ThreadState* own = Own();
    if (!own) return EnterStateless();
    if (own->depth++ != 0) return;
    if (!own->slot && !(own->slot = AcquireSlot(own->slotIndex))) {
        own->shared = true;
        return EnterShared();
    }
    Slot& slot = *own->slot;
    slot.epoch.store(own->domain.epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
    // The mark must be visible before any lookup of this section reads the model.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Exit() noexcept {
    ThreadState* own = Own(false);
    if (!own) return ExitStateless();
    if (--own->depth != 0) return;
    if (own->shared) {
        own->shared = false;
        ExitShared();
    } else {
        Slot& slot = *own->slot;
        slot.epoch.store(0, std::memory_order_release);
        slot.sections.store(slot.sections.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // Kept entries are looked at again at every exit: the thread that held
    // them back may have stopped or gone since.
    if (own->Keeping()) {
        ++own->exitsKeeping;
        Reclaim(*own);
    } else if (own->domain.orphanCount.load(std::memory_order_relaxed) != 0) {
        Reclaim(*own);
    }
}

bool Inside() noexcept {
    const ThreadState* own = Own(false);
    if (!own) return InsideStateless();
    return own->depth != 0;
}

void Retire(std::shared_ptr<const void> owner) {
    if (!owner) return;
    const uint64_t tag = TagNow();
    ThreadState* own = Own();
    if (!own) {
        std::vector<Retired> list;
        if (!MakeRoom(list, 1)) return KeepForLater(tag, owner);
        list.push_back({tag, std::move(owner)});
        std::vector<SlotCounts> counts;
        std::vector<Retired> released;
        try {
            AdvancePast(TakeUnseen(list, Scan(kNoSlot, counts).oldest, released).newest);
        } catch (const std::exception&) {
            // No memory to look: it waits with the orphans.
        }
        ReleaseTaken(released);
        AddOrphans(list);
        return;
    }
    // The caller's step is already taken: what finds no room is kept for good.
    if (!MakeRoom(own->incoming, 1)) return KeepForLater(tag, owner);
    own->incoming.push_back({tag, std::move(owner)});
    ++own->fresh;
    if (own->depth == 0) Reclaim(*own);
}

void ReleaseUnseen() {
    ThreadState* own = Own();
    if (own ? own->depth != 0 || own->reclaiming : InsideStateless()) return;
    // Nothing kept: the epoch, which every section reads, stays as it is.
    if (!AnyKept()) return;
    if (own) own->reclaiming = true;
    Domain& domain = TheDomain();
    std::vector<Retired> released;
    // Again while that released something (its destructors may have retired
    // more) or kept back what open sections hold (they may end meanwhile).
    for (int round = 0; round < 4; ++round) {
        if (own) own->PublishIncoming();  // what the destructors of the last round retired
        const uint64_t bound = UnseenBound();
        Partition kept = TakeUnseenFromOthers(kNoSlot, bound, released, true);
        if (domain.orphanCount.load(std::memory_order_relaxed) != 0) {
            std::lock_guard<Mutex> lock(domain.orphanMutex);
            const Partition orphans = TakeUnseen(domain.orphans, bound, released);
            if (orphans.newest > kept.newest) kept = orphans;
            domain.orphanCount.store(domain.orphans.size(), std::memory_order_relaxed);
        }
        const bool overflowReleased =
            domain.overflowCount.load(std::memory_order_relaxed) != 0 && ReleaseOverflow(bound);
        const bool overflowKept = domain.overflowCount.load(std::memory_order_relaxed) != 0;
        if (!ReleaseTaken(released) && !overflowReleased && !overflowKept && kept.newest == 0) break;
    }
    if (own) {
        own->PublishIncoming();
        own->reclaiming = false;
    }
}

}  // namespace zuv::vulkan::epoch

#if defined(_WIN32)
// The image's TLS callbacks run on each thread as it exits, whatever fiber it
// is on; this one destroys the thread's read-section state.
#if defined(_MSC_VER)
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:zuvReadEpochThreadExit")
#pragma section(".CRT$XLF", long, read)
extern "C" __declspec(allocate(".CRT$XLF")) extern const PIMAGE_TLS_CALLBACK zuvReadEpochThreadExit;
const PIMAGE_TLS_CALLBACK zuvReadEpochThreadExit = &zuv::vulkan::epoch::OnThreadEvent;
#else
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK zuvReadEpochThreadExit =
    &zuv::vulkan::epoch::OnThreadEvent;
#endif
#endif
