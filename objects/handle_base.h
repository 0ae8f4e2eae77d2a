// The base every shadow object shares: handle value, display name, state,
// the references that keep its dependencies alive and the children it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "objects/object_records.h"
#include "platform/mutex.h"
#include "platform/vulkan.h"

namespace zuv::vulkan {

class HandleRegistry;

namespace detail {
class TypelessBasicHandleEx;
}

// Shared references sorted by handle value, without two of one value.
using HandleReferenceSet = std::vector<std::shared_ptr<detail::TypelessBasicHandleEx>>;

std::pair<HandleReferenceSet::iterator, bool> InsertSortedByHandle(
    HandleReferenceSet& set, const std::shared_ptr<detail::TypelessBasicHandleEx>& reference);
// The same, moving the reference in; left to the caller when one of its value
// is there already, so that it may be released outside the caller's lock.
std::pair<HandleReferenceSet::iterator, bool> InsertSortedByHandle(
    HandleReferenceSet& set, std::shared_ptr<detail::TypelessBasicHandleEx>&& reference);
bool EraseSortedByHandle(HandleReferenceSet& set, const std::shared_ptr<detail::TypelessBasicHandleEx>& reference);

// Vulkan handles are held as unsigned 64-bit values throughout.
template <typename VulkanHandle>
uint64_t HandleValue(VulkanHandle handle) {
    if constexpr (std::is_pointer_v<VulkanHandle>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    } else {
        return static_cast<uint64_t>(handle);
    }
}

template <typename VulkanHandle>
VulkanHandle HandleFromValue(uint64_t value) {
    if constexpr (std::is_pointer_v<VulkanHandle>) {
        return reinterpret_cast<VulkanHandle>(static_cast<uintptr_t>(value));
    } else {
        return static_cast<VulkanHandle>(value);
    }
}

inline constexpr int32_t kStateLive = 1;
inline constexpr int32_t kStateDestroyed = 2;

// Records taken for a client inside a read section and handed to it after
// the section, each object's own name copied (a class's constant name
// outlives every object): the client's callback then holds no section, lock
// or reference of the model, so it may take as long as it likes and call
// anything. The records' statuses are as they were when taken.
class InfoReport {
public:
    // Outside every section and lock. Each record, and its name, stays valid
    // until Report returns.
    void Report(ObjectInfoCallback callback, uint64_t userData) const;

private:
    friend class detail::TypelessBasicHandleEx;
    // Inside a read section, which keeps info.name valid meanwhile.
    void Add(const ObjectInfo& info, bool copyName);

    std::vector<ObjectInfo> infos_;
    std::vector<size_t> nameAt_;  // each record's copied name in names_, or kNotCopied
    std::string names_;           // the copied names, each NUL-terminated
    static constexpr size_t kNotCopied = ~size_t{0};
};

namespace detail {

// A display name as an object holds it. A class's own name is one constant
// that all its objects point to, so that naming an object at its
// initialisation allocates nothing; any other name is the object's own.
struct ObjectName {
    const char* text;  // NUL-terminated, `length` characters before it
    size_t length;
    bool owned;  // an OwnedObjectName, freed with the object or retired
};

template <typename Concrete>
inline constexpr ObjectName kClassName{Concrete::kDisplayName, std::char_traits<char>::length(Concrete::kDisplayName),
                                       false};

class TypelessBasicHandleEx : public std::enable_shared_from_this<TypelessBasicHandleEx> {
public:
    TypelessBasicHandleEx() = default;
    TypelessBasicHandleEx(const TypelessBasicHandleEx&) = delete;
    TypelessBasicHandleEx& operator=(const TypelessBasicHandleEx&) = delete;
    virtual ~TypelessBasicHandleEx() = 0;

    virtual VkObjectType GetObjectType() const = 0;
    virtual ObjectInfo GetInfo() const;
    // Both report a snapshot taken under the object's lock inside a read
    // section (InfoReport); the callback runs after both have ended.
    virtual void ForEachReference(ObjectInfoCallback callback, uint64_t userData) const;
    virtual void ForEachChild(ObjectInfoCallback callback, uint64_t userData) const;

    ObjectStatus GetStatus() const;
    // The record and status as they are without `heldByCaller` owners that the
    // caller itself holds for the query.
    ObjectInfo GetInfoLeavingOut(uint64_t heldByCaller) const;
    // The same record, added to report; the caller is inside a read section.
    void ReportTo(InfoReport& report, uint64_t heldByCaller = 0) const;
    uint64_t GetHandle() const { return handle_; }
    int32_t GetState() const { return state_.load(std::memory_order_relaxed); }

    // A copy, safe against a rename on another thread.
    std::string GetName() const;
    void SetName(std::string name);
    // A name that outlives every object, such as kClassName<Concrete>.
    void SetName(const ObjectName& shared);

    uint32_t GetExtraStatusFlags() const { return extraStatusFlags_.load(std::memory_order_relaxed); }
    void AddExtraStatusFlags(uint32_t flags) { extraStatusFlags_.fetch_or(flags, std::memory_order_relaxed); }

    // A null object is ignored; otherwise a shared reference is taken through
    // the object's weak self-reference.
    void AddReference(TypelessBasicHandleEx* object);
    // The same with a reference the caller already holds, moved in: no second
    // count on the referenced object's control block, which every child of a
    // device shares with all threads.
    void AddReference(std::nullptr_t) {}
    void AddReference(std::shared_ptr<TypelessBasicHandleEx>&& reference);
    // The reference behind a parent pointer: as AddReference, except that an
    // older object under the same handle value (a destroyed one that this
    // object still holds) does not keep the new one out, since the pointer
    // must name an object that this object holds. Both stay: a reader may
    // still use the older one through the pointer it read before.
    void AddParentReference(std::shared_ptr<TypelessBasicHandleEx>&& parent);
    // A shared reference for a child that names this object as its parent, or
    // null when no owner is left. A device's children on many threads would
    // all count on its one control block, so a device hands out references
    // counted on a proxy of the calling thread's stripe instead; the proxy
    // holds the device. Statuses count the references behind the proxies.
    std::shared_ptr<TypelessBasicHandleEx> ShareWithChild();
    // Called on the parent: the child references the parent, the parent holds
    // the child. False, and nothing linked, once the parent's downward links
    // were cut (it was unregistered or cleared): a child added then would form
    // a cycle that nothing cuts any more.
    bool AddChild(TypelessBasicHandleEx* child);
    // References the registered object under handle when the type is one that
    // shadow objects may depend on.
    void AddReferenceByType(VkObjectType objectType, uint64_t handle);

    // Thread-safe uses of the two sets.
    HandleReferenceSet SnapshotReferences() const;
    HandleReferenceSet SnapshotChildren() const;
    // The child with the lowest handle value above `after` (any child when
    // `after` is null), or null; allocates nothing.
    std::shared_ptr<TypelessBasicHandleEx> ChildAfter(const TypelessBasicHandleEx* after) const;
    bool RemoveReference(const std::shared_ptr<TypelessBasicHandleEx>& reference);
    bool RemoveChild(const std::shared_ptr<TypelessBasicHandleEx>& child);
    // Empties the children; the caller releases them (outside any lock).
    HandleReferenceSet TakeChildren();

    // Serialises the initialisations of this object: two devices may hand out
    // one non-dispatchable value at once, and the second create initialises
    // the object the first one registered. Held for one Init only, never with
    // another object's; readers do not take it. A flag in the object rather
    // than a shared table of mutexes: the creating thread has the object's
    // line already.
    class [[nodiscard]] InitialisationLock {
    public:
        explicit InitialisationLock(std::atomic<bool>& busy);
        ~InitialisationLock() { busy_.store(false, std::memory_order_release); }
        InitialisationLock(const InitialisationLock&) = delete;
        InitialisationLock& operator=(const InitialisationLock&) = delete;

    private:
        std::atomic<bool>& busy_;
    };
    InitialisationLock LockInitialisation() { return InitialisationLock(initialising_); }

    // The sets themselves: only for a caller that holds LockLinks() or knows
    // that no other thread uses the object.
    std::unique_lock<Mutex> LockLinks() const { return std::unique_lock<Mutex>(linksMutex_); }
    const HandleReferenceSet& GetReferences() const { return references_; }
    HandleReferenceSet& GetReferences() { return references_; }
    const HandleReferenceSet& GetChildren() const { return children_; }
    HandleReferenceSet& GetChildren() { return children_; }

protected:
    // Adds the records of `set`, taken under the links lock; the caller is
    // inside a read section.
    void AddEach(const HandleReferenceSet& set, InfoReport& report) const;
    // The links through which this object holds others down: its children,
    // with the lists that name them, on unregistration and clearing alike, and
    // on clearing also what else it holds that holds it (a swapchain's images),
    // to break cycles. Links upward (references: parent, layout, memory) stay,
    // so that an object still held afterwards keeps what its pointers name.
    virtual void CutDownwardLinks(bool clearing);

private:
    friend class zuv::vulkan::HandleRegistry;

    // Status flags and state are read by query threads while the application
    // thread changes them.
    std::atomic<uint32_t> extraStatusFlags_{0};
    uint64_t handle_ = 0;  // set once, before the object is registered
    // The name: replaced whole, an owned old one retired to the read sections
    // (read_epoch.h), so that a record's name pointer stays valid for the
    // guard it was taken under. Null stands for the initial name.
    std::atomic<const ObjectName*> name_{nullptr};
    std::atomic<int32_t> state_{kStateLive};
    // Set by the registry when it records a zombie entry for this object, so
    // that only such objects take a registry lock when they die.
    std::atomic<bool> zombieEntry_{false};
    std::atomic<bool> initialising_{false};  // taken by InitialisationLock only
    // Guards references_ and children_. A leaf lock: nothing else is locked and
    // no object is released while it is held.
    mutable Mutex linksMutex_;
    HandleReferenceSet references_;
    HandleReferenceSet children_;
    bool childrenCut_ = false;  // under linksMutex_; set by CutDownwardLinks
    // ShareWithChild's stripes: made on a device's first use, set once, freed
    // with the object (a live proxy keeps the object, so none outlives them).
    // A proxy or object reference taken under a stripe's mutex is released
    // after it: the last one's end frees the stripes, mutex included.
    struct ChildStripes;
    std::atomic<ChildStripes*> childStripes_{nullptr};
    // Owners on this object's control block, each proxy standing for the
    // references it counts.
    uint64_t CountOwners() const;
    // Publishes name, retiring the old one when it was the object's own.
    void ReplaceName(const ObjectName* name);
};

// A status without `heldByCaller` of its owners: the one place that leaves a
// query's own temporaries out, shared flag included.
ObjectStatus LeaveOutHolders(ObjectStatus status, int32_t state, uint64_t heldByCaller);

// Removes the dying object's own zombie entry; defined with the registry.
void EraseOwnZombieEntry(const TypelessBasicHandleEx& object);

}  // namespace detail

// Second link of every class chain, typed on the Vulkan handle and the
// concrete class.
template <typename VulkanHandlePointer, typename Derived>
class BasicHandleEx : public detail::TypelessBasicHandleEx {
public:
    using VulkanHandle = VulkanHandlePointer;
    using Concrete = Derived;
    ~BasicHandleEx() override { detail::EraseOwnZombieEntry(*this); }
};

}  // namespace zuv::vulkan
