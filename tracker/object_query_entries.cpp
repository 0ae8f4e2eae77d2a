#include "tracker/object_query_entries.h"

#include <algorithm>
#include <vector>

#include "objects/physical_devices.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan::query {

// Types with a leading :: are the client's, the unqualified ones the layer's. ToClient copies
// field by field, so a new field needs a line there as well as matching sizes here.
static_assert(sizeof(::ObjectStatus) == sizeof(ObjectStatus) && sizeof(::ObjectInfo) == sizeof(ObjectInfo),
              "the client's records mirror the layer's");

::ObjectStatus ToClient(const ObjectStatus& status) {
    ::ObjectStatus client{};
    client.flags = status.flags;
    client.reserved = status.reserved;
    client.useCount = status.useCount;
    return client;
}

::ObjectInfo ToClient(const ObjectInfo& info) {
    ::ObjectInfo client{};
    client.objectType = info.objectType;
    client.reserved = info.reserved;
    client.handle = info.handle;
    client.status = ToClient(info.status);
    // The name is handed on as it is. Whoever passes the record to a client must hold a registry
    // read guard until the callback returns.
    client.name = info.name;
    return client;
}

std::shared_ptr<TypelessHandle> HoldAny(uint64_t handle) {
    epoch::ReleaseUnseen();
    return GetHandleRegistry().FindShared(handle);
}

::ObjectStatus StatusOfHeld(const TypelessHandle& object) {
    // The 1 stands for the caller's own shared pointer, so the caller must hold exactly one when
    // it asks. Without this the query would count itself among the object's users.
    return ToClient(detail::LeaveOutHolders(object.GetStatus(), object.GetState(), 1));
}

::ObjectStatus ParentOfClientPhysicalDevice(uint64_t clientHandle, uint64_t* pParent) {
    // On every early return *pParent keeps its old value.
    if (!pParent) return {};
    // The client's handle for a physical device is not the one the registry knows, so it is
    // translated first; 0 means that no match was found.
    const uint64_t own = TranslateClientToOwnPhysicalDevice(clientHandle);
    if (own == 0) return {};
    const std::shared_ptr<PhysicalDevice> device = Hold<PhysicalDevice>(own);
    if (!device) return {};
    *pParent = HandleOf(device->GetParent());
    return StatusOfHeld(*device);
}

namespace {

// The count-and-array protocol: with a null array the number of items goes
// to *pCount; otherwise the first min(*pCount, items) are written and *pCount
// stays as it was.
template <typename Out, typename Items, typename Convert>
void WriteItems(uint32_t* pCount, Out* pItems, const Items& items, Convert convert) {
    // Without a count there is no known array size, so nothing is written.
    if (!pCount) return;
    if (!pItems) {
        *pCount = static_cast<uint32_t>(items.size());
        return;
    }
    // With *pCount 2 and 5 items, 2 are written; with *pCount 8 and 5 items, 5 are written and
    // *pCount still says 8. The caller learns the real number only from a call with a null array.
    const size_t n = std::min<size_t>(*pCount, items.size());
    for (size_t i = 0; i < n; ++i) pItems[i] = convert(items[i]);
}

// The layer's info callbacks carry one user value: it points at the client's
// callback and user value, and each record is handed on in the client's form.
struct ClientInfoCallback {
    // Must not be null: ForwardInfo calls it unchecked, and both places that build this struct
    // test the callback first.
    PFN_ObjectInfoCallback callback;
    uint64_t userData;
};

void ForwardInfo(const ObjectInfo* info, uint64_t forward) {
    const auto* client = reinterpret_cast<const ClientInfoCallback*>(static_cast<uintptr_t>(forward));
    // A null info becomes an empty record, so the client always gets a valid pointer. The record
    // is a local and ends with the callback; a client that needs it later must copy it.
    const ::ObjectInfo record = info ? ToClient(*info) : ::ObjectInfo{};
    client->callback(&record, client->userData);
}

// The result is the address of the argument, so pass a named local that outlives the walk, never a
// temporary.
uint64_t ForwardValue(const ClientInfoCallback& client) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&client));
}

// The status is taken before the walk; a null callback walks nothing.
::ObjectStatus ReportLinks(uint64_t handle, void (TypelessHandle::*walk)(ObjectInfoCallback, uint64_t) const,
                           PFN_ObjectInfoCallback callback, uint64_t userData) {
    const std::shared_ptr<TypelessHandle> object = HoldAny(handle);
    if (!object) return {};
    const ::ObjectStatus status = StatusOfHeld(*object);
    if (callback) {
        const ClientInfoCallback client{callback, userData};
        ((*object).*walk)(&ForwardInfo, ForwardValue(client));
    }
    return status;
}

// Works for any type with GetMemory and GetOffset. Unlike the other queries it writes its outputs
// even when nothing is found: a null memory handle, offset 0 and an empty status.
template <typename T>
::ObjectStatus MemoryBindingOf(uint64_t handle, VkDeviceMemory* pMemory, VkDeviceSize* pOffset) {
    ::ObjectStatus status{};
    uint64_t memory = 0;
    VkDeviceSize offset = 0;
    if (handle != 0) {
        if (const std::shared_ptr<T> object = Hold<T>(handle)) {
            memory = HandleOf(object->GetMemory());
            offset = object->GetOffset();
            status = StatusOfHeld(*object);
        }
    }
    if (pMemory) *pMemory = HandleFromValue<VkDeviceMemory>(memory);
    if (pOffset) *pOffset = offset;
    return status;
}

}  // namespace

::ObjectStatus QuerySwapchainDevice(VkSwapchainKHR swapchain, VkDevice* pDevice) {
    if (!pDevice) return {};
    const std::shared_ptr<SwapchainKHR> object = Hold<SwapchainKHR>(HandleValue(swapchain));
    if (!object) return {};
    *pDevice = HandleFromValue<VkDevice>(HandleOf(object->GetDeviceHeld().get()));
    return StatusOfHeld(*object);
}

::ObjectStatus QuerySwapchainAcquireInfo(VkSwapchainKHR swapchain, uint32_t* pCount, uint32_t* pImageIndices,
                                         VkSemaphore* pSemaphores, VkFence* pFences) {
    const std::shared_ptr<SwapchainKHR> object = Hold<SwapchainKHR>(HandleValue(swapchain));
    if (!object) return {};
    const ::ObjectStatus status = StatusOfHeld(*object);
    if (!pCount) return status;
    const auto lock = object->LockState();
    const auto& records = object->GetAcquireRecords();
    if (!pImageIndices && !pSemaphores && !pFences) {
        *pCount = static_cast<uint32_t>(records.size());
        return status;
    }
    // Element i is the i-th record in ascending image-index order, so that the
    // elements are the ones the count counts; nothing is stored.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(*pCount, records.size()));
    auto record = records.begin();
    for (uint32_t i = 0; i < n; ++i, ++record) {
        if (pImageIndices) pImageIndices[i] = record->second.imageIndex;
        if (pSemaphores) pSemaphores[i] = record->second.semaphore;
        if (pFences) pFences[i] = record->second.fence;
    }
    return status;
}

::ObjectStatus QueryBufferMemoryBinding(VkBuffer buffer, VkDeviceMemory* pMemory, VkDeviceSize* pOffset) {
    return MemoryBindingOf<Buffer>(HandleValue(buffer), pMemory, pOffset);
}

::ObjectStatus QueryImageMemoryBinding(VkImage image, VkDeviceMemory* pMemory, VkDeviceSize* pOffset) {
    return MemoryBindingOf<Image>(HandleValue(image), pMemory, pOffset);
}

::ObjectStatus QueryMemoryMapping(VkDeviceMemory memory, VkDeviceSize* pOffset, VkDeviceSize* pSize, void** ppData) {
    const std::shared_ptr<DeviceMemory> object = Hold<DeviceMemory>(HandleValue(memory));
    if (!object) return {};
    if (pOffset) *pOffset = object->GetMappedOffset();
    if (pSize) *pSize = object->GetMappedSize();
    if (ppData) *ppData = object->GetMappedData();
    return StatusOfHeld(*object);
}

::ObjectStatus QueryImageLayout(VkImage image, const VkImageSubresource* pSubresource, VkImageLayout* pLayout) {
    // Both pointers are required; on failure *pLayout is not written.
    if (!pSubresource || !pLayout) return {};
    const std::shared_ptr<Image> object = Hold<Image>(HandleValue(image));
    if (!object) return {};
    *pLayout = object->GetLayout(*pSubresource);
    return StatusOfHeld(*object);
}

::ObjectStatus QueryCommandPoolBuffers(VkCommandPool commandPool, uint32_t* pCount, VkCommandBuffer* pCommandBuffers) {
    const std::shared_ptr<CommandPool> object = Hold<CommandPool>(HandleValue(commandPool));
    if (!object) return {};
    // The handles are a copy taken in this call. The pool may change between the count call and
    // the fill call, so the two can disagree.
    WriteItems(pCount, pCommandBuffers, object->CopyCommandBufferHandles(),
               [](uint64_t buffer) { return HandleFromValue<VkCommandBuffer>(buffer); });
    return StatusOfHeld(*object);
}

::ObjectStatus QueryDescriptorSetLayout(VkDescriptorSet descriptorSet, VkDescriptorSetLayout* pLayout) {
    const std::shared_ptr<DescriptorSet> object = Hold<DescriptorSet>(HandleValue(descriptorSet));
    if (!object) return {};
    if (pLayout) *pLayout = HandleFromValue<VkDescriptorSetLayout>(HandleOf(object->GetLayout()));
    return StatusOfHeld(*object);
}

::ObjectStatus QueryDescriptorPoolSets(VkDescriptorPool descriptorPool, uint32_t* pCount,
                                       VkDescriptorSet* pDescriptorSets) {
    // Stricter than the command pool query: a null count gives an empty status even for a known
    // pool.
    if (!pCount) return {};
    const std::shared_ptr<DescriptorPool> object = Hold<DescriptorPool>(HandleValue(descriptorPool));
    if (!object) return {};
    WriteItems(pCount, pDescriptorSets, object->CopySetHandles(),
               [](uint64_t set) { return HandleFromValue<VkDescriptorSet>(set); });
    return StatusOfHeld(*object);
}

::ObjectStatus QueryDescriptorSetBindings(VkDescriptorSet descriptorSet, PFN_DescriptorBindingCallback callback,
                                          uint64_t userData) {
    const std::shared_ptr<DescriptorSet> object = Hold<DescriptorSet>(HandleValue(descriptorSet));
    if (!object) return {};
    if (callback) {
        // A copy: the application may update the set while the client reads.
        const DescriptorBindingMap bindings = object->CopyBindings();
        for (const auto& [number, binding] : bindings) {
            const VkDescriptorSetLayoutBinding layout = binding.GetLayoutBinding();
            DescriptorBindingRecord record{};
            record.stageFlags = layout.stageFlags;
            record.binding = layout.binding;
            record.descriptorCount = layout.descriptorCount;
            record.descriptorType = layout.descriptorType;
            // Declared outside the switch because record.pNext may point at it until the callback
            // has returned.
            VkWriteDescriptorSetInlineUniformBlockEXT inlineBlock{};
            switch (GetDescriptorGroup(layout.descriptorType)) {
                case DescriptorGroup::Image:
                    // The pointer leads into the local copy of the bindings, so it is good only
                    // during the callback. An empty array leaves it null while descriptorCount
                    // still comes from the layout, so clients must test the pointer, not the
                    // count.
                    if (!binding.GetImageInfos().empty()) record.pImageInfo = binding.GetImageInfos().data();
                    break;
                case DescriptorGroup::Texel:
                    if (!binding.GetTexelBufferViews().empty())
                        record.pTexelBufferView = binding.GetTexelBufferViews().data();
                    break;
                case DescriptorGroup::Buffer:
                    if (!binding.GetBufferInfos().empty()) record.pBufferInfo = binding.GetBufferInfos().data();
                    break;
                // Inline data has no array pointer in the record and travels as a chained
                // structure instead. An empty block is still chained, with dataSize 0 and null
                // pData.
                case DescriptorGroup::Inline: {
                    const std::vector<uint8_t>& data = binding.GetInlineUniformBlockData();
                    inlineBlock.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK_EXT;
                    inlineBlock.dataSize = static_cast<uint32_t>(data.size());
                    inlineBlock.pData = data.empty() ? nullptr : data.data();
                    record.pNext = &inlineBlock;
                    break;
                }
                // The record goes out with the layout fields alone.
                case DescriptorGroup::Other:
                    break;
            }
            callback(&record, userData);
        }
    }
    return StatusOfHeld(*object);
}

::ObjectStatus QuerySemaphoreSignaled(VkSemaphore semaphore, uint32_t* pSignaled) {
    const std::shared_ptr<Semaphore> object = Hold<Semaphore>(HandleValue(semaphore));
    if (!object) return {};
    // Any nonzero value is reported as 1.
    if (pSignaled) *pSignaled = object->GetSignaled() != 0 ? 1 : 0;
    return StatusOfHeld(*object);
}

void QueryCorrelatePhysicalDevices(VkInstance instance, uint32_t count, const VkPhysicalDevice* pPhysicalDevices,
                                   const VkPhysicalDeviceProperties* pProperties) {
    CorrelatePhysicalDevices(instance, count, pPhysicalDevices, pProperties);
}

void QueryEnumerateObjects(PFN_ObjectInfoCallback callback, uint64_t userData) {
    if (!callback) return;
    const ClientInfoCallback client{callback, userData};
    epoch::ReleaseUnseen();
    // Live objects, then the destroyed ones still referenced; an object that
    // moves between the two walks on another thread is reported twice.
    GetHandleRegistry().ForEachLive(&ForwardInfo, ForwardValue(client));
    GetHandleRegistry().ForEachZombie(&ForwardInfo, ForwardValue(client));
}

::ObjectStatus QueryForEachReference(VkObjectType objectType, uint64_t handle, PFN_ObjectInfoCallback callback,
                                     uint64_t userData) {
    // Only physical devices need translating; other handles are looked up as given.
    if (objectType == VK_OBJECT_TYPE_PHYSICAL_DEVICE) handle = TranslateClientToOwnPhysicalDevice(handle);
    return ReportLinks(handle, &TypelessHandle::ForEachReference, callback, userData);
}

// The type serves no purpose here: every handle is looked up as it is.
::ObjectStatus QueryForEachChild(VkObjectType objectType, uint64_t handle, PFN_ObjectInfoCallback callback,
                                 uint64_t userData) {
    return ReportLinks(handle, &TypelessHandle::ForEachChild, callback, userData);
}

void ResetMemoryModified(VkDeviceMemory memory) {
    // An unknown handle is silently ignored, as there is no status to return.
    if (const std::shared_ptr<DeviceMemory> object = Hold<DeviceMemory>(HandleValue(memory))) object->ResetModified();
}

::ObjectStatus QueryMemoryModified(VkDeviceMemory memory, uint32_t* pModified) {
    // *pModified is written only when the memory is found, so the caller should preset it. The
    // returned status is empty in either case and says nothing about success.
    if (!pModified) return {};
    if (const std::shared_ptr<DeviceMemory> object = Hold<DeviceMemory>(HandleValue(memory))) {
        *pModified = object->GetModified() != 0 ? 1 : 0;
    }
    return {};
}

// Accepts both strings and does nothing with them.
void QueryIgnoredStrings(const char* text, const char* name) {}

// Takes no handle, so the switch is not tied to an object; QueryResumeTracking passes the opposite
// value.
void QueryStopTracking() { SetTracking(false); }

void QueryResumeTracking() { SetTracking(true); }

}  // namespace zuv::vulkan::query
