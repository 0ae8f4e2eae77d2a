#include "objects/handle_base.h"

#include <algorithm>
#include <thread>
#include <utility>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "objects/handle_registry.h"

namespace zuv::vulkan {
namespace {

using Reference = std::shared_ptr<detail::TypelessBasicHandleEx>;

// Room for the usual few links, so that the first inserts do not reallocate one by one.
constexpr size_t kReferencesReserved = 4;

// Null sorts first; the rest by handle value.
bool LessByHandle(const Reference& a, const Reference& b) {
    if (!b) return false;
    if (!a) return true;
    return a->GetHandle() < b->GetHandle();
}

// Equal by handle value, or both null. Two different objects with the same handle value count as
// the same here.
bool SameHandle(const Reference& a, const Reference& b) { return !LessByHandle(a, b) && !LessByHandle(b, a); }

}  // namespace

namespace {

// Inserts at the sorted place unless an element with the same handle is there, and then returns
// that element and false. In that case the argument has not been moved from, which AddReference
// and AddParentReference rely on to release or reuse it.
template <typename ReferenceArgument>
std::pair<HandleReferenceSet::iterator, bool> InsertSorted(HandleReferenceSet& set, ReferenceArgument&& reference) {
    auto position = std::lower_bound(set.begin(), set.end(), reference, LessByHandle);
    if (position != set.end() && SameHandle(*position, reference)) return {position, false};
    return {set.insert(position, std::forward<ReferenceArgument>(reference)), true};
}

}  // namespace

std::pair<HandleReferenceSet::iterator, bool> InsertSortedByHandle(HandleReferenceSet& set,
                                                                   const Reference& reference) {
    return InsertSorted(set, reference);
}

std::pair<HandleReferenceSet::iterator, bool> InsertSortedByHandle(HandleReferenceSet& set, Reference&& reference) {
    return InsertSorted(set, std::move(reference));
}

// Releases the element inside the call, so if it was the last owner the object dies here, under
// whatever lock the caller holds. EraseUnder is the variant that delays this.
bool EraseSortedByHandle(HandleReferenceSet& set, const Reference& reference) {
    auto position = std::lower_bound(set.begin(), set.end(), reference, LessByHandle);
    if (position == set.end() || !SameHandle(*position, reference)) return false;
    set.erase(position);
    return true;
}

void InfoReport::Add(const ObjectInfo& info, bool copyName) {
    infos_.push_back(info);
    if (!copyName || !info.name) {
        nameAt_.push_back(kNotCopied);
        return;
    }
    nameAt_.push_back(names_.size());
    names_.append(info.name);
    names_.push_back('\0');
}

void InfoReport::Report(ObjectInfoCallback callback, uint64_t userData) const {
    for (size_t i = 0; i < infos_.size(); ++i) {
        ObjectInfo info = infos_[i];
        if (nameAt_[i] != kNotCopied) info.name = names_.data() + nameAt_[i];
        callback(&info, userData);
    }
}

namespace detail {
namespace {

// Stands in wherever name_ is null, so an object without a name of its own needs no allocation.
constexpr ObjectName kInitialName{"VkHandle", 8, false};

// The base's text points into this object's own string. A copy would still point into the
// original's, so a name is created once on the heap and handed on by pointer.
struct OwnedObjectName final : ObjectName {
    explicit OwnedObjectName(std::string name) : ObjectName{nullptr, 0, true}, storage(std::move(name)) {
        text = storage.c_str();
        length = storage.size();
    }
    std::string storage;
};

void DeleteName(const ObjectName* name) {
    // Only names marked as owned came from the heap as OwnedObjectName; shared ones belong to
    // someone else and are left alone.
    if (name && name->owned) delete static_cast<const OwnedObjectName*>(name);
}

bool SameName(const ObjectName* current, const char* text, size_t length) {
    // A fresh object thus counts as already named "VkHandle", and setting that very name on it
    // stores nothing.
    if (!current) current = &kInitialName;
    return current->length == length && std::char_traits<char>::compare(current->text, text, length) == 0;
}

}  // namespace

namespace {

// Stripes per device: threads beyond that many share them.
constexpr uint32_t kChildStripes = 16;

// The calling thread's stripe, handed out in turn: threads that run at once
// mostly get stripes of their own.
#if defined(_WIN32)
// From the thread's id instead (ids are multiples of four): a thread_local
// under MinGW holds a winpthreads record that outlives the library.
uint32_t ThreadStripe() { return (GetCurrentThreadId() >> 2) % kChildStripes; }
#else
uint32_t ThreadStripe() {
    static std::atomic<uint32_t> next{0};
    thread_local uint32_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kChildStripes;
    return stripe;
}
#endif

}  // namespace

// A proxy's own count stands for the child references it hands out; it holds
// one count on the target.
struct ChildReferenceProxy {
    std::shared_ptr<TypelessBasicHandleEx> target;
};

struct TypelessBasicHandleEx::ChildStripes {
    struct alignas(64) Stripe {
        Mutex mutex;                               // guards proxy
        std::weak_ptr<ChildReferenceProxy> proxy;  // expired once its references went
    };
    Stripe stripes[kChildStripes];
};

// Relaxed loads are enough, as nobody else can use an object whose last owner is gone. No proxy
// can be alive either, since each one owns a count on this object.
TypelessBasicHandleEx::~TypelessBasicHandleEx() {
    DeleteName(name_.load(std::memory_order_relaxed));
    delete childStripes_.load(std::memory_order_relaxed);
}

std::shared_ptr<TypelessBasicHandleEx> TypelessBasicHandleEx::ShareWithChild() {
    if (GetObjectType() != VK_OBJECT_TYPE_DEVICE) return weak_from_this().lock();
    ChildStripes* stripes = childStripes_.load(std::memory_order_acquire);
    if (!stripes) {
        auto made = std::make_unique<ChildStripes>();
        if (childStripes_.compare_exchange_strong(stripes, made.get(), std::memory_order_acq_rel)) {
            stripes = made.release();
        }
    }
    ChildStripes::Stripe& stripe = stripes->stripes[ThreadStripe()];
    // Both die after the lock: the last owner's end frees the stripes.
    std::shared_ptr<ChildReferenceProxy> proxy;
    std::shared_ptr<TypelessBasicHandleEx> self;
    {
        std::lock_guard<Mutex> lock(stripe.mutex);
        proxy = stripe.proxy.lock();
        if (!proxy) {
            self = weak_from_this().lock();
            if (!self) return nullptr;
            proxy = std::make_shared<ChildReferenceProxy>(ChildReferenceProxy{self});
            stripe.proxy = proxy;
        }
    }
    return std::shared_ptr<TypelessBasicHandleEx>(proxy, this);
}

uint64_t TypelessBasicHandleEx::CountOwners() const {
    int64_t owners = weak_from_this().use_count();
    if (ChildStripes* stripes = childStripes_.load(std::memory_order_acquire)) {
        for (ChildStripes::Stripe& stripe : stripes->stripes) {
            // Ours may be the proxy's last reference: it goes after the lock.
            std::shared_ptr<ChildReferenceProxy> proxy;
            std::lock_guard<Mutex> lock(stripe.mutex);
            // Its references, less the one of ours, in place of its own count.
            proxy = stripe.proxy.lock();
            if (proxy) owners += proxy.use_count() - 2;
        }
    }
    return owners > 0 ? static_cast<uint64_t>(owners) : 0;
}

TypelessBasicHandleEx::InitialisationLock::InitialisationLock(std::atomic<bool>& busy) : busy_(busy) {
    // Two initialisations of one object at once are rare and short.
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

// Takes the caller's own references out of the count and works the shared flag out again from what
// is left. With a count of 3 and 2 held by the caller, 1 remains and the flag is cleared, unless
// the object is destroyed, which always sets it.
ObjectStatus LeaveOutHolders(ObjectStatus status, int32_t state, uint64_t heldByCaller) {
    status.useCount = status.useCount > heldByCaller ? status.useCount - heldByCaller : 0;
    status.flags &= ~kStatusShared;
    if (status.useCount > 1 || state == kStateDestroyed) status.flags |= kStatusShared;
    return status;
}

ObjectStatus TypelessBasicHandleEx::GetStatus() const {
    ObjectStatus status{};
    const int32_t state = GetState();
    status.flags = GetExtraStatusFlags() | static_cast<uint32_t>(state);
    // Read through a weak reference so that no temporary owner of ours is counted.
    status.useCount = CountOwners();
    // Nothing is left out here; the call is made for the shared flag, so that there is one rule
    // for it.
    return LeaveOutHolders(status, state, 0);
}

// The name in the record is a bare pointer to the object's current name, so the record is good
// only while that name exists. An empty name is reported as null.
ObjectInfo TypelessBasicHandleEx::GetInfo() const {
    ObjectInfo info{};
    info.objectType = static_cast<uint32_t>(GetObjectType());
    info.handle = handle_;
    info.status = GetStatus();
    const ObjectName* name = name_.load(std::memory_order_acquire);
    if (!name) name = &kInitialName;
    info.name = name->length == 0 ? nullptr : name->text;
    return info;
}

// For callers that hold references of their own and do not want them to show in the status.
ObjectInfo TypelessBasicHandleEx::GetInfoLeavingOut(uint64_t heldByCaller) const {
    ObjectInfo info = GetInfo();
    info.status = LeaveOutHolders(info.status, GetState(), heldByCaller);
    return info;
}

void TypelessBasicHandleEx::ReportTo(InfoReport& report, uint64_t heldByCaller) const {
    const ObjectInfo info = GetInfoLeavingOut(heldByCaller);
    // A constant name is handed on as it is; an own name, or one replaced
    // since the record was taken, is copied.
    const ObjectName* name = name_.load(std::memory_order_acquire);
    if (!name) name = &kInitialName;
    report.Add(info, name->owned || info.name != name->text);
}

std::string TypelessBasicHandleEx::GetName() const {
    const HandleRegistry::ReadGuard guard;  // a rename meanwhile retires the old name
    const ObjectName* name = name_.load(std::memory_order_acquire);
    if (!name) name = &kInitialName;
    // Copied while the guard is held, so the result stays valid after a rename, unlike the pointer
    // in a record from GetInfo.
    return std::string(name->text, name->length);
}

void TypelessBasicHandleEx::SetName(std::string name) {
    {
        // Initialising again with the same name (another tracker, say) changes nothing.
        const HandleRegistry::ReadGuard guard;
        if (SameName(name_.load(std::memory_order_acquire), name.data(), name.size())) return;
    }
    ReplaceName(new OwnedObjectName(std::move(name)));
}

// Stores the address of the given name instead of copying it, so it must outlive this object and
// must not be marked as owned.
void TypelessBasicHandleEx::SetName(const ObjectName& shared) {
    {
        const HandleRegistry::ReadGuard guard;
        if (SameName(name_.load(std::memory_order_acquire), shared.text, shared.length)) return;
    }
    ReplaceName(&shared);
}

void TypelessBasicHandleEx::ReplaceName(const ObjectName* name) {
    // The exchange hands each old name to exactly one caller, so two renames at once cannot both
    // retire it.
    const ObjectName* old = name_.exchange(name, std::memory_order_acq_rel);
    // Readers may still be looking at the old name, so an owned one is retired instead of deleted
    // on the spot.
    if (old && old->owned)
        epoch::Retire(std::shared_ptr<const OwnedObjectName>(static_cast<const OwnedObjectName*>(old)));
}

void TypelessBasicHandleEx::AddEach(const HandleReferenceSet& set, InfoReport& report) const {
    std::lock_guard<Mutex> lock(linksMutex_);
    for (const auto& element : set) element->ReportTo(report);
}

void TypelessBasicHandleEx::ForEachReference(ObjectInfoCallback callback, uint64_t userData) const {
    if (!callback) return;
    InfoReport report;
    {
        const HandleRegistry::ReadGuard section;
        AddEach(references_, report);
    }
    report.Report(callback, userData);
}

void TypelessBasicHandleEx::ForEachChild(ObjectInfoCallback callback, uint64_t userData) const {
    if (!callback) return;
    InfoReport report;
    {
        const HandleRegistry::ReadGuard section;
        AddEach(children_, report);
    }
    report.Report(callback, userData);
}

// The object must already be owned by a shared pointer, otherwise shared_from_this throws.
void TypelessBasicHandleEx::AddReference(TypelessBasicHandleEx* object) {
    if (!object) return;
    AddReference(object->shared_from_this());
}

void TypelessBasicHandleEx::AddReference(Reference&& reference) {
    if (!reference) return;
    Reference held = std::move(reference);  // a duplicate is released after the lock
    std::lock_guard<Mutex> lock(linksMutex_);
    // Most objects reference their parent and one or two more.
    if (references_.capacity() == 0) references_.reserve(kReferencesReserved);
    InsertSortedByHandle(references_, std::move(held));
}

void TypelessBasicHandleEx::AddParentReference(Reference&& parent) {
    if (!parent) return;
    Reference held = std::move(parent);  // a duplicate is released after the lock
    std::lock_guard<Mutex> lock(linksMutex_);
    if (references_.capacity() == 0) references_.reserve(kReferencesReserved);
    auto [position, inserted] = InsertSortedByHandle(references_, std::move(held));
    // The older object stays too: a reader may still use it through the old pointer.
    if (!inserted && position->get() != held.get()) references_.insert(position, std::move(held));
}

bool TypelessBasicHandleEx::AddChild(TypelessBasicHandleEx* child) {
    Reference parent = shared_from_this();
    Reference held = child->shared_from_this();
    {
        std::lock_guard<Mutex> lock(linksMutex_);
        if (childrenCut_) return false;
        InsertSortedByHandle(children_, held);
    }
    // A cut meanwhile has taken the child already: the reference up forms no cycle.
    child->AddParentReference(std::move(parent));
    return true;
}

HandleReferenceSet TypelessBasicHandleEx::SnapshotReferences() const {
    std::lock_guard<Mutex> lock(linksMutex_);
    return references_;
}

HandleReferenceSet TypelessBasicHandleEx::SnapshotChildren() const {
    std::lock_guard<Mutex> lock(linksMutex_);
    return children_;
}

Reference TypelessBasicHandleEx::ChildAfter(const TypelessBasicHandleEx* after) const {
    std::lock_guard<Mutex> lock(linksMutex_);
    for (const Reference& child : children_) {
        if (child && (after == nullptr || child->GetHandle() > after->GetHandle())) return child;
    }
    return nullptr;
}

namespace {

// Erases like EraseSortedByHandle, but the erased reference is released only
// after the caller's lock: its object may die.
bool EraseUnder(Mutex& mutex, HandleReferenceSet& set, const Reference& reference) {
    Reference released;
    std::lock_guard<Mutex> lock(mutex);
    auto position = std::lower_bound(set.begin(), set.end(), reference, LessByHandle);
    if (position == set.end() || !SameHandle(*position, reference)) return false;
    released = std::move(*position);
    set.erase(position);
    return true;
}

}  // namespace

bool TypelessBasicHandleEx::RemoveReference(const Reference& reference) {
    return EraseUnder(linksMutex_, references_, reference);
}

bool TypelessBasicHandleEx::RemoveChild(const Reference& child) { return EraseUnder(linksMutex_, children_, child); }

HandleReferenceSet TypelessBasicHandleEx::TakeChildren() {
    HandleReferenceSet taken;
    std::lock_guard<Mutex> lock(linksMutex_);
    taken.swap(children_);
    return taken;
}

void TypelessBasicHandleEx::CutDownwardLinks(bool) {
    HandleReferenceSet children;  // released after the lock
    std::lock_guard<Mutex> lock(linksMutex_);
    childrenCut_ = true;
    children.swap(children_);
}

// Adds a reference to the object a type and handle pair names. Types outside the list are ignored
// without notice, and so is a handle for which the registry returns nothing, because AddReference
// skips an empty pointer.
void TypelessBasicHandleEx::AddReferenceByType(VkObjectType objectType, uint64_t handle) {
    switch (objectType) {
        case VK_OBJECT_TYPE_INSTANCE:
        case VK_OBJECT_TYPE_PHYSICAL_DEVICE:
        case VK_OBJECT_TYPE_DEVICE:
        case VK_OBJECT_TYPE_QUEUE:
        case VK_OBJECT_TYPE_SEMAPHORE:
        case VK_OBJECT_TYPE_COMMAND_BUFFER:
        case VK_OBJECT_TYPE_FENCE:
        case VK_OBJECT_TYPE_DEVICE_MEMORY:
        case VK_OBJECT_TYPE_BUFFER:
        case VK_OBJECT_TYPE_IMAGE:
        case VK_OBJECT_TYPE_EVENT:
        case VK_OBJECT_TYPE_QUERY_POOL:
        case VK_OBJECT_TYPE_BUFFER_VIEW:
        case VK_OBJECT_TYPE_IMAGE_VIEW:
        case VK_OBJECT_TYPE_SHADER_MODULE:
        case VK_OBJECT_TYPE_PIPELINE_CACHE:
        case VK_OBJECT_TYPE_PIPELINE_LAYOUT:
        case VK_OBJECT_TYPE_RENDER_PASS:
        case VK_OBJECT_TYPE_PIPELINE:
        case VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT:
        case VK_OBJECT_TYPE_SAMPLER:
        case VK_OBJECT_TYPE_DESCRIPTOR_POOL:
        case VK_OBJECT_TYPE_DESCRIPTOR_SET:
        case VK_OBJECT_TYPE_FRAMEBUFFER:
        case VK_OBJECT_TYPE_COMMAND_POOL:
        case VK_OBJECT_TYPE_SURFACE_KHR:
        case VK_OBJECT_TYPE_SWAPCHAIN_KHR:
        case VK_OBJECT_TYPE_DISPLAY_KHR:
        case VK_OBJECT_TYPE_DISPLAY_MODE_KHR:
        case VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT:
        case VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE:
        case VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT:
        case VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR:
        case VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION:
        case VK_OBJECT_TYPE_VALIDATION_CACHE_EXT:
        case VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_NV:
        case VK_OBJECT_TYPE_PERFORMANCE_CONFIGURATION_INTEL:
        case VK_OBJECT_TYPE_DEFERRED_OPERATION_KHR:
        case VK_OBJECT_TYPE_INDIRECT_COMMANDS_LAYOUT_NV:
        case VK_OBJECT_TYPE_PRIVATE_DATA_SLOT_EXT:
            // Keyed by value: whatever is registered under it is referenced.
            AddReference(GetHandleRegistry().FindShared(handle));
            break;
        default:
            break;
    }
}

}  // namespace detail
}  // namespace zuv::vulkan
