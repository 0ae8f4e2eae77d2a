#include "objects/descriptors.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "copy/tagged_struct.h"

namespace zuv::vulkan {
namespace {

using SetHandle = Handle<BasicDescriptorSet>;

// Looks the handle's value up in the registry and returns a shared owner of the tracked object.
// The callers that go on to use the object test the result first, and those that fill a binding
// store it as it comes, empty or not.
template <typename T, typename VulkanHandle>
std::shared_ptr<T> ReferenceTo(VulkanHandle handle) {
    return GetHandleRegistry().FindSharedAs<T>(HandleValue(handle));
}

// The inline-block structure of a write, found by its type: reading another
// structure in its place would take foreign members for a size and pointer.
const VkWriteDescriptorSetInlineUniformBlockEXT* FindInlineBlock(const void* chain) {
    return reinterpret_cast<const VkWriteDescriptorSetInlineUniformBlockEXT*>(
        detail::FindInChain(chain, [](const VkBaseInStructure* node) {
            return node->sType == VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK_EXT;
        }));
}

// Loop bound of a write: element i + k must lie inside the binding.
bool Inside(uint32_t index, uint32_t k, uint32_t count) { return uint64_t{index} + k < count; }

// Order of a pool's set list. It reads the handle through the raw pointer, so every listed set
// must still be alive; the set's destructor removes it from the list for that reason.
bool LessByHandle(const SetHandle* set, uint64_t handle) { return set->GetHandle() < handle; }

// Template data need not be aligned for its elements.
template <typename T>
const T* ReadStrided(std::vector<T>& scratch, const uint8_t* base, size_t stride, uint32_t count) {
    // The returned pointer leads into scratch, so it holds only until the same vector is used
    // again. A count of 0 gives null, which DescriptorBinding::Write takes as nothing to write.
    scratch.clear();
    for (uint32_t j = 0; j < count; ++j) {
        T element;
        // Elements lie stride bytes apart, not sizeof(T): with a stride of 32, element 2 is read
        // from base + 64.
        std::memcpy(&element, base + size_t{j} * stride, sizeof(T));
        scratch.push_back(element);
    }
    return scratch.empty() ? nullptr : scratch.data();
}

}  // namespace

// The group decides which arrays of a binding are in use, so the constructor, Write, CopyElement
// and the reference walk must all agree with it. A type not listed here stores nothing; the type
// reported by a binding without a layout also ends up as Other.
DescriptorGroup GetDescriptorGroup(VkDescriptorType type) {
    switch (type) {
        case VK_DESCRIPTOR_TYPE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
        case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
            return DescriptorGroup::Image;
        case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
            return DescriptorGroup::Texel;
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
            return DescriptorGroup::Buffer;
        case VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT:
            return DescriptorGroup::Inline;
        default:
            return DescriptorGroup::Other;
    }
}

// Sizes the arrays of the binding's group once, to the layout's count. Write and CopyElement index
// them without resizing, so their length must stay equal to GetCount(). For an inline block that
// count is bytes, and the arrays of the other groups stay empty.
DescriptorBinding::DescriptorBinding(const VkDescriptorSetLayoutBinding* binding) : layoutBinding(binding) {
    const uint32_t count = GetCount();
    switch (GetDescriptorGroup(GetType())) {
        case DescriptorGroup::Buffer:
            bufferInfos.resize(count);
            bufferRefs.resize(count);
            break;
        case DescriptorGroup::Texel:
            texelBufferViews.resize(count);
            texelBufferViewRefs.resize(count);
            break;
        case DescriptorGroup::Inline:
            inlineData.resize(count);
            break;
        case DescriptorGroup::Image:
            imageInfos.resize(count);
            imageViewRefs.resize(count);
            samplerRefs.resize(count);
            ApplyImmutableSamplers();
            break;
        case DescriptorGroup::Other:
            break;
    }
}

// Puts the layout's samplers and references to them into every element. The constructor and Reset
// both end an image binding's setup with it, since Write and CopyElement leave such samplers
// alone.
void DescriptorBinding::ApplyImmutableSamplers() {
    const VkDescriptorType type = GetType();
    // Vulkan ignores pImmutableSamplers for other descriptor types, so for them the pointer need
    // not lead to an array and is not followed.
    if (!HasImmutableSamplers() ||
        (type != VK_DESCRIPTOR_TYPE_SAMPLER && type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER)) {
        return;
    }
    // imageInfos has descriptorCount elements, the same number as the array of immutable samplers.
    for (size_t i = 0; i < imageInfos.size(); ++i) {
        imageInfos[i].sampler = layoutBinding->pImmutableSamplers[i];
        samplerRefs[i] = ReferenceTo<Sampler>(imageInfos[i].sampler);
    }
}

void DescriptorBinding::Reset() {
    // Filling rather than clearing keeps each array at its length, so the binding can be written
    // again without being rebuilt. Arrays of other groups are empty and the fills do nothing to
    // them.
    std::fill(bufferInfos.begin(), bufferInfos.end(), VkDescriptorBufferInfo{});
    std::fill(bufferRefs.begin(), bufferRefs.end(), nullptr);
    std::fill(imageInfos.begin(), imageInfos.end(), VkDescriptorImageInfo{});
    std::fill(imageViewRefs.begin(), imageViewRefs.end(), nullptr);
    std::fill(samplerRefs.begin(), samplerRefs.end(), nullptr);
    std::fill(texelBufferViews.begin(), texelBufferViews.end(), VkBufferView{});
    std::fill(texelBufferViewRefs.begin(), texelBufferViewRefs.end(), nullptr);
    std::fill(inlineData.begin(), inlineData.end(), uint8_t{0});
    // The fills above have wiped the immutable samplers as well, and no later write would bring
    // them back.
    ApplyImmutableSamplers();
}

// Stores as many elements as fit between dstArrayElement and the end of the binding, and never
// more than descriptorCount. The return value lets the set carry the rest into the next binding:
// element 2 of 4 with a write of 5 stores 2 and returns 2.
uint32_t DescriptorBinding::Write(const VkWriteDescriptorSet& write) {
    // A write of another type would index arrays that were never sized for it.
    if (!layoutBinding || write.descriptorType != layoutBinding->descriptorType) return 0;
    const uint32_t count = GetCount();
    const uint32_t i = write.dstArrayElement;
    uint32_t k = 0;
    switch (GetDescriptorGroup(write.descriptorType)) {
        case DescriptorGroup::Buffer:
            if (!write.pBufferInfo) return 0;
            // Inside adds in 64 bits, so a start index near the top of uint32_t cannot wrap round
            // to a small one and pass the test.
            for (; Inside(i, k, count) && k < write.descriptorCount; ++k) {
                bufferInfos[i + k] = write.pBufferInfo[k];
                bufferRefs[i + k] = ReferenceTo<Buffer>(write.pBufferInfo[k].buffer);
            }
            return k;
        case DescriptorGroup::Texel:
            if (!write.pTexelBufferView) return 0;
            for (; Inside(i, k, count) && k < write.descriptorCount; ++k) {
                texelBufferViews[i + k] = write.pTexelBufferView[k];
                texelBufferViewRefs[i + k] = ReferenceTo<BufferView>(write.pTexelBufferView[k]);
            }
            return k;
        case DescriptorGroup::Image:
            if (!write.pImageInfo) return 0;
            for (; Inside(i, k, count) && k < write.descriptorCount; ++k) {
                VkDescriptorImageInfo& stored = imageInfos[i + k];
                // Copied member by member, because the sampler may belong to the layout and must
                // then survive the write.
                stored.imageView = write.pImageInfo[k].imageView;
                stored.imageLayout = write.pImageInfo[k].imageLayout;
                imageViewRefs[i + k] = ReferenceTo<ImageView>(stored.imageView);
                if (!layoutBinding->pImmutableSamplers) stored.sampler = write.pImageInfo[k].sampler;
                // Looked up from the stored sampler, not the written one, so that an immutable
                // sampler keeps its own reference.
                samplerRefs[i + k] = ReferenceTo<Sampler>(stored.sampler);
            }
            return k;
        case DescriptorGroup::Inline: {
            const VkWriteDescriptorSetInlineUniformBlockEXT* block = FindInlineBlock(write.pNext);
            // The test of i against count also keeps count - i below from wrapping.
            if (!block || block->dataSize == 0 || !block->pData || i >= count) return 0;
            // For inline blocks both dstArrayElement and descriptorCount are in bytes. With 64
            // bytes in the binding, a start at 48 and 32 bytes of data, 16 are copied and the
            // other 16 are left to the next binding.
            const uint32_t bytes = std::min({count - i, block->dataSize, write.descriptorCount});
            std::memcpy(inlineData.data() + i, block->pData, bytes);
            return bytes;
        }
        case DescriptorGroup::Other:
            return 0;
    }
    return 0;
}

// Checks no bounds and no types: the caller must have made sure that both indices lie inside their
// bindings and that the types match, as the loop in CopyDescriptorSet does.
void DescriptorBinding::CopyElement(const DescriptorBinding& source, uint32_t from, uint32_t to) {
    switch (GetDescriptorGroup(GetType())) {
        case DescriptorGroup::Buffer:
            bufferInfos[to] = source.bufferInfos[from];
            break;
        case DescriptorGroup::Texel:
            texelBufferViews[to] = source.texelBufferViews[from];
            break;
        case DescriptorGroup::Inline:
            inlineData[to] = source.inlineData[from];
            break;
        case DescriptorGroup::Image:
            imageInfos[to].imageView = source.imageInfos[from].imageView;
            imageInfos[to].imageLayout = source.imageInfos[from].imageLayout;
            // The destination's own immutable samplers win over whatever the source holds.
            if (!HasImmutableSamplers()) imageInfos[to].sampler = source.imageInfos[from].sampler;
            break;
        case DescriptorGroup::Other:
            break;
    }
}

void DescriptorBinding::ForEachReference(ObjectInfoCallback callback, uint64_t userData) const {
    if (!callback) return;
    ForEachReferenced([&](const auto& reference) {
        // The record lives on the stack for one call, so a callback that wants to keep it has to
        // copy it.
        const ObjectInfo info = reference->GetInfo();
        callback(&info, userData);
    });
}

// Without a layout the result is all zeros, which differs from GetType(), where the missing layout
// shows as the MAX_ENUM value.
VkDescriptorSetLayoutBinding DescriptorBinding::GetLayoutBinding() const {
    return layoutBinding ? *layoutBinding : VkDescriptorSetLayoutBinding{};
}

// Sets.

// Runs on whatever thread lets the set go last, possibly after its pool died;
// it changes only the pool's cache and list, under the pool's lock.
Handle<BasicDescriptorSet>::~Handle() {
    // The set refers to its pool weakly, so a set that outlives the pool skips both steps and its
    // map simply dies with it. Otherwise the locked pointer keeps the pool alive through both
    // calls.
    if (std::shared_ptr<TypelessHandle> pool = pool_.lock()) {
        auto& descriptorPool = static_cast<DescriptorPool&>(*pool);
        descriptorPool.RecycleBindings(this);
        descriptorPool.EraseSet(this);
    }
}

void Handle<BasicDescriptorSet>::SetLayout(DescriptorSetLayout* layout) {
    AddReference(layout);
    layout_ = layout;
    std::lock_guard<Mutex> lock(bindingsMutex_);
    layoutWeak_ = layout ? layout->weak_from_this() : std::weak_ptr<TypelessHandle>();
}

std::shared_ptr<TypelessHandle> Handle<BasicDescriptorSet>::LockLayout() const {
    std::lock_guard<Mutex> lock(bindingsMutex_);
    return layoutWeak_.lock();
}

DescriptorBindingMap Handle<BasicDescriptorSet>::CopyBindings() const {
    std::lock_guard<Mutex> lock(bindingsMutex_);
    return bindings_;
}

void Handle<BasicDescriptorSet>::ReplaceBindings(DescriptorBindingMap bindings, uint64_t generation) {
    std::lock_guard<Mutex> lock(bindingsMutex_);
    bindings_.swap(bindings);
    bindingsGeneration_ = generation;
    // The old map, in the parameter, dies after the lock.
}

void Handle<BasicDescriptorSet>::Write(const VkWriteDescriptorSet& write) {
    std::lock_guard<Mutex> lock(bindingsMutex_);
    auto binding = bindings_.find(write.dstBinding);
    if (binding == bindings_.end()) return;
    uint32_t remaining = write.descriptorCount - binding->second.Write(write);
    const DescriptorGroup group = GetDescriptorGroup(write.descriptorType);
    const VkWriteDescriptorSetInlineUniformBlockEXT* block =
        group == DescriptorGroup::Inline ? FindInlineBlock(write.pNext) : nullptr;

    // Consecutive bindings of the same type take the rest.
    for (++binding; remaining > 0 && binding != bindings_.end(); ++binding) {
        if (binding->second.GetType() != write.descriptorType) break;
        const uint32_t consumed = write.descriptorCount - remaining;
        VkWriteDescriptorSet continuation = write;
        continuation.dstArrayElement = 0;
        continuation.descriptorCount = remaining;
        if (write.pImageInfo) continuation.pImageInfo = write.pImageInfo + consumed;
        if (write.pBufferInfo) continuation.pBufferInfo = write.pBufferInfo + consumed;
        if (write.pTexelBufferView) continuation.pTexelBufferView = write.pTexelBufferView + consumed;
        VkWriteDescriptorSetInlineUniformBlockEXT advanced{};
        if (block) {
            advanced = *block;
            advanced.pData = static_cast<const uint8_t*>(block->pData) + consumed;
            // What is left of the data, so a short block is never read past its end.
            advanced.dataSize = block->dataSize > consumed ? block->dataSize - consumed : 0;
            continuation.pNext = &advanced;
        }
        remaining -= binding->second.Write(continuation);
    }
}

void Handle<BasicDescriptorSet>::ForEachReference(ObjectInfoCallback callback, uint64_t userData) const {
    if (!callback) return;
    // The set's own references, then every object its descriptors name.
    InfoReport report;
    {
        const HandleRegistry::ReadGuard section;
        AddEach(GetReferences(), report);
        std::lock_guard<Mutex> lock(bindingsMutex_);
        for (const auto& [number, binding] : bindings_) {
            binding.ForEachReferenced([&](const auto& reference) { reference->ReportTo(report); });
        }
    }
    report.Report(callback, userData);
}

std::shared_ptr<DescriptorSet> CreateDescriptorSetHandle(uint64_t handle) {
    return CreateHandle<DescriptorSet>(handle);
}

// Pools.

void DeviceChildState<BasicDescriptorPool>::TakeBindings(DescriptorSetLayout* layout, SetHandle* set) {
    const uint64_t generation = layout->GetCreateInfoGeneration();
    DescriptorBindingMap taken;
    {
        std::lock_guard<Mutex> lock(mutex_);
        taken = TakeCachedMap(layout, generation);
    }
    set->ReplaceBindings(std::move(taken), generation);
    layout->NoteBindingsHandedOut();
}

// The caller must hold mutex_. Gives out a spare map if the layout's entry has one and builds one
// otherwise, so an entry gains maps only through RecycleBindings.
DescriptorBindingMap DeviceChildState<BasicDescriptorPool>::TakeCachedMap(DescriptorSetLayout* layout,
                                                                          uint64_t generation) {
    CacheEntry& entry = bindingCache_[layout->GetHandle()];
    // A dead layout locks to null and so never equals the one asked for, even if the new layout
    // has the same handle value.
    if (entry.layout.lock().get() != layout || entry.generation != generation) {
        // A new layout under a dead one's handle value, or the layout initialised
        // again: the cached maps describe another create info.
        entry.maps.clear();
        entry.layout = layout->weak_from_this();
        entry.generation = generation;
    }
    if (entry.maps.empty()) {
        DescriptorBindingMap map;
        // A copy of the structure, but pBindings still leads to the array the layout stores; each
        // new binding keeps a pointer into that array. This is why a map may only be used with the
        // layout and generation it was built from.
        const VkDescriptorSetLayoutCreateInfo createInfo = layout->GetCreateInfo();
        if (createInfo.pBindings) {
            for (uint32_t i = 0; i < createInfo.bindingCount; ++i) {
                const VkDescriptorSetLayoutBinding& binding = createInfo.pBindings[i];
                map.try_emplace(binding.binding, &binding);  // the first description of a number wins
            }
        }
        entry.maps.push_back(std::move(map));
    }
    DescriptorBindingMap taken = std::move(entry.maps.back());
    entry.maps.pop_back();
    return taken;
}

void DeviceChildState<BasicDescriptorPool>::RecycleBindings(SetHandle* set) {
    const std::shared_ptr<TypelessHandle> layout = set->LockLayout();
    // Maps of a layout that is no longer registered would never be handed out.
    const bool registered = layout && GetHandleRegistry().FindShared(layout->GetHandle()) == layout;
    const uint64_t key = registered && layout->GetState() != kStateDestroyed ? layout->GetHandle() : 0;
    // The dying set is this thread's alone. Its map is reset (releasing its
    // references) before the lock, and what the cache refuses dies after it.
    DescriptorBindingMap map = std::move(set->GetBindings());
    set->GetBindings().clear();
    for (auto& [number, binding] : map) binding.Reset();
    std::lock_guard<Mutex> lock(mutex_);
    auto entry = bindingCache_.find(key);
    if (entry == bindingCache_.end()) return;
    // Only maps of the very layout and create info in the cache entry go back into it.
    if (entry->second.layout.lock() != layout || entry->second.generation != set->GetBindingsGeneration()) return;
    // This runs in the set's destructor: a cache that cannot grow refuses the map.
    try {
        entry->second.maps.push_back(std::move(map));
    } catch (const std::exception&) {
    }
}

size_t DeviceChildState<BasicDescriptorPool>::GetCachedBindingMaps(uint64_t layoutHandle) const {
    std::lock_guard<Mutex> lock(mutex_);
    auto entry = bindingCache_.find(layoutHandle);
    return entry == bindingCache_.end() ? 0 : entry->second.maps.size();
}

void DeviceChildState<BasicDescriptorPool>::ReserveSets(size_t more) {
    std::lock_guard<Mutex> lock(mutex_);
    sets_.reserve(sets_.size() + more);
}

std::vector<uint64_t> DeviceChildState<BasicDescriptorPool>::CopySetHandles() const {
    std::lock_guard<Mutex> lock(mutex_);
    std::vector<uint64_t> handles;
    handles.reserve(sets_.size());
    for (const SetHandle* set : sets_) handles.push_back(set->GetHandle());
    return handles;
}

void DeviceChildState<BasicDescriptorPool>::InsertSet(SetHandle* set) {
    std::lock_guard<Mutex> lock(mutex_);
    const uint64_t handle = set->GetHandle();
    auto position = std::lower_bound(sets_.begin(), sets_.end(), handle, LessByHandle);
    if (position != sets_.end() && (*position)->GetHandle() == handle) {
        *position = set;  // a second observer of one allocation lists it once
        return;
    }
    sets_.insert(position, set);
}

void DeviceChildState<BasicDescriptorPool>::EraseSet(const SetHandle* set) {
    std::lock_guard<Mutex> lock(mutex_);
    auto position = std::lower_bound(sets_.begin(), sets_.end(), set->GetHandle(), LessByHandle);
    if (position != sets_.end() && *position == set) sets_.erase(position);
}

// The sets are unregistered after the lock: one that dies there takes the
// lock again from its destructor.
void DeviceChildState<BasicDescriptorPool>::ReleaseAllSets() {
    std::vector<uint64_t> handles;
    try {
        std::lock_guard<Mutex> lock(mutex_);
        handles.reserve(sets_.size());
        for (const SetHandle* set : sets_) handles.push_back(set->GetHandle());
        sets_.clear();
    } catch (const std::exception&) {
        // No memory for the list: one set at a time, from the last.
        for (;;) {
            uint64_t handle = 0;
            {
                std::lock_guard<Mutex> lock(mutex_);
                if (sets_.empty()) return;
                handle = sets_.back()->GetHandle();
                sets_.pop_back();
            }
            GetHandleRegistry().Unregister(handle);
        }
    }
    for (uint64_t handle : handles) GetHandleRegistry().Unregister(handle);
}

void DeviceChildState<BasicDescriptorPool>::FreeDescriptorSets(uint32_t count, const VkDescriptorSet* pSets) {
    if (count == 0 || !pSets) {
        ReleaseAllSets();
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t handle = HandleValue(pSets[i]);
        if (handle == 0) continue;
        {
            std::lock_guard<Mutex> lock(mutex_);
            auto position = std::lower_bound(sets_.begin(), sets_.end(), handle, LessByHandle);
            if (position == sets_.end() || (*position)->GetHandle() != handle) continue;
            sets_.erase(position);
        }
        GetHandleRegistry().Unregister(handle);
    }
}

// State operations.

void AllocateDescriptorSetsState(VkDevice device, const VkDescriptorSetAllocateInfo* pAllocateInfo,
                                 const VkDescriptorSet* pDescriptorSets) {
    if (!pAllocateInfo || !pAllocateInfo->pSetLayouts || !pDescriptorSets) return;
    const auto pool = ReferenceTo<DescriptorPool>(pAllocateInfo->descriptorPool);
    if (!pool) return;
    pool->ReserveSets(pAllocateInfo->descriptorSetCount);
    for (uint32_t i = 0; i < pAllocateInfo->descriptorSetCount; ++i) {
        std::shared_ptr<DescriptorSet> set = CreateDescriptorSetHandle(HandleValue(pDescriptorSets[i]));
        if (!set) continue;
        std::shared_ptr<TypelessHandle> previous;  // released after the lock
        // Another device's allocation may be initialising the same value. The
        // set is listed by the pool of its latest initialisation only: its
        // death takes it off that one list.
        InitialiseRegistered(set, [&](DescriptorSet& made) {
            previous = made.LockPool();
            made.Init(device, pAllocateInfo);
            if (const auto layout = ReferenceTo<DescriptorSetLayout>(pAllocateInfo->pSetLayouts[i])) {
                made.SetLayout(layout.get());
                pool->TakeBindings(layout.get(), &made);
            }
            if (previous && previous.get() != pool.get()) static_cast<DescriptorPool&>(*previous).EraseSet(&made);
            pool->InsertSet(&made);  // cannot fail: the room was reserved
        });
    }
}

void FreeDescriptorSetsState(VkDevice, VkDescriptorPool pool, uint32_t count, const VkDescriptorSet* pSets) {
    // The shared pointer keeps the pool alive during the call, while its sets die and call back
    // into it.
    if (const auto found = ReferenceTo<DescriptorPool>(pool)) found->FreeDescriptorSets(count, pSets);
}

void ReleaseAllDescriptorSetsState(VkDevice, VkDescriptorPool pool) {
    if (const auto found = ReferenceTo<DescriptorPool>(pool)) found->ReleaseAllSets();
}

// Walks source and destination side by side, each moving on to its next binding when the current
// one is used up. Copying 3 from element 1 of a binding of 3 to element 3 of a binding of 4 moves
// one element, steps the destination to its next binding, then moves the second; the third comes
// from the source's next binding.
void CopyDescriptorSet(DescriptorSet*, const VkCopyDescriptorSet& copy) {
    const auto source = ReferenceTo<DescriptorSet>(copy.srcSet);
    const auto destination = ReferenceTo<DescriptorSet>(copy.dstSet);
    if (!source || !destination || copy.descriptorCount == 0) return;

    struct Position {
        DescriptorBindingMap::iterator binding;
        DescriptorBindingMap::iterator end;
        uint32_t index;
        Position(DescriptorBindingMap& map, uint32_t number, uint32_t element)
            : binding(map.lower_bound(number)), end(map.end()) {
            // If the number has no binding, lower_bound has found the next higher one, where the
            // element index would mean nothing, so the walk starts at 0.
            index = binding != end && binding->first == number ? element : 0;
        }
        bool Valid() const { return binding != end; }
        bool HasElement() const { return index < binding->second.GetCount(); }
        void SkipFinished() {
            // A loop, because bindings with a count of 0 have to be passed over as well.
            while (binding != end && binding->second.GetCount() <= index) {
                ++binding;
                index = 0;
            }
        }
    };
    // The source as it is now, so that no two sets' locks are ever held at once.
    DescriptorBindingMap sourceBindings = source->CopyBindings();
    // Taken only after CopyBindings has released the source's lock: when a set is copied onto
    // itself both are the same mutex. It is held to the end, since the destination is changed in
    // place through iterators.
    const auto lock = destination->LockBindings();
    Position from(sourceBindings, copy.srcBinding, copy.srcArrayElement);
    Position to(destination->GetBindings(), copy.dstBinding, copy.dstArrayElement);
    uint32_t remaining = copy.descriptorCount;

    while (from.Valid() && to.Valid() && remaining > 0) {
        const VkDescriptorType type = from.binding->second.GetType();
        // Checked anew for each pair of bindings. A mismatch ends the copy, and the elements
        // already copied stay.
        if (type != to.binding->second.GetType() || GetDescriptorGroup(type) == DescriptorGroup::Other) return;
        // Ends when either side runs out or nothing remains, so each pass of the outer loop either
        // finishes or moves at least one side on.
        for (; from.HasElement() && to.HasElement() && remaining > 0; ++from.index, ++to.index, --remaining) {
            to.binding->second.CopyElement(from.binding->second, from.index, to.index);
        }
        from.SkipFinished();
        to.SkipFinished();
    }
}

// Turns each template entry into an ordinary write, so the rules for immutable samplers, bounds
// and spilling into later bindings apply here too.
void UpdateDescriptorSetWithTemplateState(VkDevice, VkDescriptorSet set,
                                          VkDescriptorUpdateTemplate descriptorUpdateTemplate, const void* pData) {
    const auto target = ReferenceTo<DescriptorSet>(set);
    const auto updateTemplate = ReferenceTo<DescriptorUpdateTemplate>(descriptorUpdateTemplate);
    if (!target || !updateTemplate || !pData) return;
    const VkDescriptorUpdateTemplateCreateInfo createInfo = updateTemplate->GetCreateInfo();
    if (!createInfo.pDescriptorUpdateEntries) return;

    // Per call, not per thread: programs update sets from exit handlers, after
    // the thread's own storage is gone.
    std::vector<VkDescriptorImageInfo> templateImageInfos;
    std::vector<VkDescriptorBufferInfo> templateBufferInfos;
    std::vector<VkBufferView> templateTexelBufferViews;
    for (uint32_t e = 0; e < createInfo.descriptorUpdateEntryCount; ++e) {
        const VkDescriptorUpdateTemplateEntry& entry = createInfo.pDescriptorUpdateEntries[e];
        // Offsets count from the start of pData: an entry with offset 16, stride 24 and 3
        // descriptors is read at bytes 16, 40 and 64.
        const uint8_t* base = static_cast<const uint8_t*>(pData) + entry.offset;
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = entry.dstBinding;
        write.dstArrayElement = entry.dstArrayElement;
        write.descriptorCount = entry.descriptorCount;
        write.descriptorType = entry.descriptorType;
        // Declared outside the switch because write.pNext may point to it until target->Write
        // returns.
        VkWriteDescriptorSetInlineUniformBlockEXT block{};
        switch (GetDescriptorGroup(entry.descriptorType)) {
            case DescriptorGroup::Image:
                // The scratch vector is reused by later image entries, which works because this
                // entry's write is applied before the next one is read.
                write.pImageInfo = ReadStrided(templateImageInfos, base, entry.stride, entry.descriptorCount);
                break;
            case DescriptorGroup::Buffer:
                write.pBufferInfo = ReadStrided(templateBufferInfos, base, entry.stride, entry.descriptorCount);
                break;
            case DescriptorGroup::Texel:
                write.pTexelBufferView =
                    ReadStrided(templateTexelBufferViews, base, entry.stride, entry.descriptorCount);
                break;
            case DescriptorGroup::Inline:
                block.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK_EXT;
                // For an inline block the entry's descriptorCount is a size in bytes. The data is
                // one contiguous run, so the stride plays no part.
                block.dataSize = entry.descriptorCount;
                block.pData = base;
                write.pNext = &block;
                break;
            case DescriptorGroup::Other:
                break;
        }
        target->Write(write);
    }
}

}  // namespace zuv::vulkan
