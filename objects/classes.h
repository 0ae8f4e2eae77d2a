// The shadow classes, one per tracked Vulkan object type. Every class follows
// one chain, shown for buffers:
//   Buffer : Handle<BasicBuffer> : BasicBuffer : BasicHandleEx<VkBuffer_T*, Buffer> : TypelessBasicHandleEx
// Handle<Basic...> carries the class's own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "commands/cmd_processor.h"
#include "commands/recording_state.h"
#include "copy/deep_copy.h"
#include "objects/descriptor_binding.h"
#include "objects/handle_registry.h"
#include "objects/layout_grid.h"
#include "platform/mutex.h"

namespace zuv::vulkan {

using TypelessHandle = detail::TypelessBasicHandleEx;

class AccelerationStructureKHR;
class Buffer;
class BufferView;
class CommandBuffer;
class CommandPool;
class DeferredOperationKHR;
class DescriptorPool;
class DescriptorSet;
class DescriptorSetLayout;
class DescriptorUpdateTemplate;
class Device;
class DeviceMemory;
class DisplayModeKHR;
class Event;
class Fence;
class Framebuffer;
class Image;
class ImageView;
class IndirectCommandsLayoutNV;
class Instance;
class PhysicalDevice;
class Pipeline;
class PipelineCache;
class PipelineLayout;
class PrivateDataSlotEXT;
class QueryPool;
class Queue;
class RenderPass;
class Sampler;
class SamplerYcbcrConversion;
class Semaphore;
class ShaderModule;
class SurfaceKHR;
class SwapchainKHR;
class ValidationCacheEXT;

// The third link of each chain: no members, no operations.
class BasicAccelerationStructureKHR : public BasicHandleEx<VkAccelerationStructureKHR_T*, AccelerationStructureKHR> {};
class BasicBuffer : public BasicHandleEx<VkBuffer_T*, Buffer> {};
class BasicBufferView : public BasicHandleEx<VkBufferView_T*, BufferView> {};
class BasicCommandBuffer : public BasicHandleEx<VkCommandBuffer_T*, CommandBuffer> {};
class BasicCommandPool : public BasicHandleEx<VkCommandPool_T*, CommandPool> {};
class BasicDeferredOperationKHR : public BasicHandleEx<VkDeferredOperationKHR_T*, DeferredOperationKHR> {};
class BasicDescriptorPool : public BasicHandleEx<VkDescriptorPool_T*, DescriptorPool> {};
class BasicDescriptorSet : public BasicHandleEx<VkDescriptorSet_T*, DescriptorSet> {};
class BasicDescriptorSetLayout : public BasicHandleEx<VkDescriptorSetLayout_T*, DescriptorSetLayout> {};
class BasicDescriptorUpdateTemplate : public BasicHandleEx<VkDescriptorUpdateTemplate_T*, DescriptorUpdateTemplate> {};
class BasicDevice : public BasicHandleEx<VkDevice_T*, Device> {};
class BasicDeviceMemory : public BasicHandleEx<VkDeviceMemory_T*, DeviceMemory> {};
class BasicDisplayModeKHR : public BasicHandleEx<VkDisplayModeKHR_T*, DisplayModeKHR> {};
class BasicEvent : public BasicHandleEx<VkEvent_T*, Event> {};
class BasicFence : public BasicHandleEx<VkFence_T*, Fence> {};
class BasicFramebuffer : public BasicHandleEx<VkFramebuffer_T*, Framebuffer> {};
class BasicImage : public BasicHandleEx<VkImage_T*, Image> {};
class BasicImageView : public BasicHandleEx<VkImageView_T*, ImageView> {};
class BasicIndirectCommandsLayoutNV : public BasicHandleEx<VkIndirectCommandsLayoutNV_T*, IndirectCommandsLayoutNV> {};
class BasicInstance : public BasicHandleEx<VkInstance_T*, Instance> {};
class BasicPhysicalDevice : public BasicHandleEx<VkPhysicalDevice_T*, PhysicalDevice> {};
class BasicPipeline : public BasicHandleEx<VkPipeline_T*, Pipeline> {};
class BasicPipelineCache : public BasicHandleEx<VkPipelineCache_T*, PipelineCache> {};
class BasicPipelineLayout : public BasicHandleEx<VkPipelineLayout_T*, PipelineLayout> {};
// The EXT name is a typedef of the promoted handle; its _T type is the core one.
class BasicPrivateDataSlotEXT : public BasicHandleEx<VkPrivateDataSlotEXT, PrivateDataSlotEXT> {};
class BasicQueryPool : public BasicHandleEx<VkQueryPool_T*, QueryPool> {};
class BasicQueue : public BasicHandleEx<VkQueue_T*, Queue> {};
class BasicRenderPass : public BasicHandleEx<VkRenderPass_T*, RenderPass> {};
class BasicSampler : public BasicHandleEx<VkSampler_T*, Sampler> {};
class BasicSamplerYcbcrConversion : public BasicHandleEx<VkSamplerYcbcrConversion_T*, SamplerYcbcrConversion> {};
class BasicSemaphore : public BasicHandleEx<VkSemaphore_T*, Semaphore> {};
class BasicShaderModule : public BasicHandleEx<VkShaderModule_T*, ShaderModule> {};
class BasicSurfaceKHR : public BasicHandleEx<VkSurfaceKHR_T*, SurfaceKHR> {};
class BasicSwapchainKHR : public BasicHandleEx<VkSwapchainKHR_T*, SwapchainKHR> {};
class BasicValidationCacheEXT : public BasicHandleEx<VkValidationCacheEXT_T*, ValidationCacheEXT> {};

// The classes made on a device from one create info share the primary Handle
// template: name, the device as parent, the device and every object the create
// info names as references. Their own state, where they have any, comes from
// a secondary base, DeviceChildState.
template <typename Basic>
struct DeviceChildCreateInfo;
template <>
struct DeviceChildCreateInfo<BasicAccelerationStructureKHR> {
    using Type = VkAccelerationStructureCreateInfoKHR;
};
template <>
struct DeviceChildCreateInfo<BasicBuffer> {
    using Type = VkBufferCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicBufferView> {
    using Type = VkBufferViewCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicCommandPool> {
    using Type = VkCommandPoolCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicDescriptorPool> {
    using Type = VkDescriptorPoolCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicDescriptorSetLayout> {
    using Type = VkDescriptorSetLayoutCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicDeviceMemory> {
    using Type = VkMemoryAllocateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicEvent> {
    using Type = VkEventCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicFence> {
    using Type = VkFenceCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicFramebuffer> {
    using Type = VkFramebufferCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicImage> {
    using Type = VkImageCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicImageView> {
    using Type = VkImageViewCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicIndirectCommandsLayoutNV> {
    using Type = VkIndirectCommandsLayoutCreateInfoNV;
};
template <>
struct DeviceChildCreateInfo<BasicPipelineCache> {
    using Type = VkPipelineCacheCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicPipelineLayout> {
    using Type = VkPipelineLayoutCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicPrivateDataSlotEXT> {
    using Type = VkPrivateDataSlotCreateInfoEXT;
};
template <>
struct DeviceChildCreateInfo<BasicQueryPool> {
    using Type = VkQueryPoolCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicSampler> {
    using Type = VkSamplerCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicSemaphore> {
    using Type = VkSemaphoreCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicShaderModule> {
    using Type = VkShaderModuleCreateInfo;
};
template <>
struct DeviceChildCreateInfo<BasicValidationCacheEXT> {
    using Type = VkValidationCacheCreateInfoEXT;
};

// Nothing beyond the create info, unless specialised below.
template <typename Basic>
class DeviceChildState {};

// The fourth link.
template <typename Basic>
class Handle : public Basic, public DeviceChildState<Basic> {
public:
    using CreateInfo = typename DeviceChildCreateInfo<Basic>::Type;

    virtual void Init(VkDevice device, const CreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual CreateInfo GetCreateInfo() const { return createInfo_.Get(); }

protected:
    void CutDownwardLinks(bool clearing) override {
        if constexpr (std::is_same_v<Basic, BasicCommandPool>) this->ForgetCommandBuffers();
        Basic::CutDownwardLinks(clearing);
    }

    // Every class's parent is also one of its references, which neither
    // unregistration nor the clearing cuts: the pointer stays valid while the
    // object lives. Atomic: a second initialisation may set it while a query reads.
    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<CreateInfo> createInfo_;
};

// Secondary base of buffers and images: the bound device memory.
class MemoryBoundResourceHandle {
public:
    virtual void BindMemory(DeviceMemory* memory, VkDeviceSize offset);
    DeviceMemory* GetMemory() const { return memory_.load(std::memory_order_acquire); }
    VkDeviceSize GetOffset() const { return memoryOffset_.load(std::memory_order_relaxed); }

protected:
    ~MemoryBoundResourceHandle() = default;  // never deleted through this base

private:
    // Atomic: queries read the binding while a bind on another thread sets it.
    // The memory is kept alive by the owner's references, which neither
    // unregistration nor the clearing cuts.
    std::atomic<DeviceMemory*> memory_{nullptr};
    std::atomic<VkDeviceSize> memoryOffset_{0};
};

// Binding also makes the buffer or image reference the memory.
template <>
class DeviceChildState<BasicBuffer> : public MemoryBoundResourceHandle {
public:
    void BindMemory(DeviceMemory* memory, VkDeviceSize offset) override;
};

template <>
class DeviceChildState<BasicImage> : public MemoryBoundResourceHandle {
public:
    void BindMemory(DeviceMemory* memory, VkDeviceSize offset) override;
};

template <>
class DeviceChildState<BasicDeviceMemory> {
public:
    void Map(VkDeviceSize offset, VkDeviceSize size, void* data);
    void Unmap();
    void MarkModified();
    // A client's reset: mapped memory counts as unwritten from now on, memory
    // that is not mapped stays marked.
    void ResetModified();
    VkDeviceSize GetMappedOffset() const;
    VkDeviceSize GetMappedSize() const;
    void* GetMappedData() const;
    uint8_t GetModified() const;

private:
    // Guards the mapping and the written flag: the application maps and
    // submits, a query reads and resets, on threads of their own. A leaf lock.
    mutable Mutex mappingMutex_;
    VkDeviceSize mappedOffset_ = 0;
    VkDeviceSize mappedSize_ = 0;  // as passed: VK_WHOLE_SIZE stays
    void* mappedData_ = nullptr;
    uint8_t modified_ = 1;  // new memory counts as written
};

template <>
class DeviceChildState<BasicSemaphore> {
public:
    void SetSignaled(int32_t value) { signaled_.store(value, std::memory_order_relaxed); }
    int32_t GetSignaled() const { return signaled_.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> signaled_{0};  // set by submissions, read by queries
};

template <>
class DeviceChildState<BasicCommandPool> {
public:
    // Sorted by handle; kept by the command buffers' own lifecycle. The list
    // itself: for a caller that holds LockCommandBuffers() or knows that no
    // other thread uses the pool.
    std::unique_lock<Mutex> LockCommandBuffers() const { return std::unique_lock<Mutex>(commandBuffersMutex_); }
    std::vector<CommandBuffer*>& GetCommandBuffers() { return commandBuffers_; }
    std::vector<uint64_t> CopyCommandBufferHandles() const;
    // Takes each listed command buffer out of the pool and unregisters it;
    // handles the pool does not list are passed over.
    void FreeCommandBuffers(uint32_t count, const VkCommandBuffer* handles);

protected:
    // The entries are valid while the pool's children hold them, so the list is
    // emptied whenever the children are cut.
    void ForgetCommandBuffers();

private:
    // Guards commandBuffers_: allocation, freeing and queries run on any
    // thread. A leaf lock.
    mutable Mutex commandBuffersMutex_;
    std::vector<CommandBuffer*> commandBuffers_;
};

template <>
class Handle<BasicDescriptorSet>;

// Sets' bindings point into the layout's stored create info. When the layout
// is initialised again (another tracker, or a handle value reused while
// tracking was off) the copy those bindings point into is kept, not freed,
// and the generation tells maps of the old create info from maps of the new.
template <>
class DeviceChildState<BasicDescriptorSetLayout> {
public:
    uint64_t GetCreateInfoGeneration() const { return generation_.load(std::memory_order_acquire); }
    void NoteBindingsHandedOut() { bindingsHandedOut_.store(true, std::memory_order_release); }

protected:
    void RetireCreateInfo(DeepCopy<VkDescriptorSetLayoutCreateInfo>& createInfo);

private:
    // Sets are allocated from the layout on any thread: the two flags are
    // atomic. retired_ changes only in initialisation, which one thread runs.
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> bindingsHandedOut_{false};
    std::vector<DeepCopy<VkDescriptorSetLayoutCreateInfo>> retired_;
};

template <>
void Handle<BasicDescriptorSetLayout>::Init(VkDevice device, const VkDescriptorSetLayoutCreateInfo* pCreateInfo,
                                            const VkAllocationCallbacks* pAllocator);

template <>
class DeviceChildState<BasicDescriptorPool> {
public:
    // Sets are passed as their Handle part: a dying set reaches its pool from
    // its Handle destructor.
    void TakeBindings(DescriptorSetLayout* layout, Handle<BasicDescriptorSet>* set);
    void RecycleBindings(Handle<BasicDescriptorSet>* set);
    void FreeDescriptorSets(uint32_t count, const VkDescriptorSet* pSets);
    // Unregisters every listed set, in list order, and empties the list.
    void ReleaseAllSets();

    // Lists a set once; a set that dies takes itself off the list.
    void ReserveSets(size_t more);
    void InsertSet(Handle<BasicDescriptorSet>* set);
    void EraseSet(const Handle<BasicDescriptorSet>* set);
    // The list itself: for a caller that holds LockSets() or knows that no
    // other thread uses the pool.
    std::unique_lock<Mutex> LockSets() const { return std::unique_lock<Mutex>(mutex_); }
    const std::vector<Handle<BasicDescriptorSet>*>& GetSets() const { return sets_; }
    std::vector<uint64_t> CopySetHandles() const;
    // Binding maps waiting in the cache for sets of the layout.
    size_t GetCachedBindingMaps(uint64_t layoutHandle) const;

private:
    // Maps built from one layout, valid only while that same layout lives: a
    // later layout with the handle value of a dead one starts afresh.
    struct CacheEntry {
        std::weak_ptr<TypelessHandle> layout;
        uint64_t generation = 0;  // of the layout's create info the maps point into
        std::vector<DescriptorBindingMap> maps;
    };
    // A map for a new set of the layout, under mutex_.
    DescriptorBindingMap TakeCachedMap(DescriptorSetLayout* layout, uint64_t generation);
    // Guards bindingCache_ and sets_: allocation and freeing run on the
    // application's threads, and a set's death (which gives its maps back and
    // takes it off the list) on whatever thread lets the set go last. A leaf
    // lock: no set is released and no other lock taken while it is held.
    mutable Mutex mutex_;
    std::unordered_map<uint64_t, CacheEntry> bindingCache_;
    std::vector<Handle<BasicDescriptorSet>*> sets_;  // sorted by handle value; no ownership
};

template <>
class Handle<BasicDescriptorSet> : public BasicDescriptorSet {
public:
    ~Handle() override;
    void ForEachReference(ObjectInfoCallback callback, uint64_t userData) const override;

    virtual void Init(VkDevice device, const VkDescriptorSetAllocateInfo* pAllocateInfo);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual VkDescriptorSetAllocateInfo GetCreateInfo() const { return allocateInfo_.Get(); }

    void SetLayout(DescriptorSetLayout* layout);
    // Referenced by the set, so valid while the set lives.
    DescriptorSetLayout* GetLayout() const { return layout_; }
    // The layout while it still lives, for a set that may outlive it.
    std::shared_ptr<TypelessHandle> LockLayout() const;
    // The pool of the latest initialisation while it lives; for a caller that
    // holds LockInitialisation().
    std::shared_ptr<TypelessHandle> LockPool() const { return pool_.lock(); }
    void Write(const VkWriteDescriptorSet& write);
    // The map itself: for a caller that holds LockBindings() or knows that no
    // other thread uses the set. Its layout bindings point into the create info
    // of the layout the set references.
    std::unique_lock<Mutex> LockBindings() const { return std::unique_lock<Mutex>(bindingsMutex_); }
    DescriptorBindingMap& GetBindings() { return bindings_; }
    const DescriptorBindingMap& GetBindings() const { return bindings_; }
    DescriptorBindingMap CopyBindings() const;
    // Takes a map from the pool's cache in place of the set's own.
    void ReplaceBindings(DescriptorBindingMap bindings, uint64_t generation);
    // The generation of the layout's create info the bindings point into.
    uint64_t GetBindingsGeneration() const { return bindingsGeneration_; }
    void SetBindingsGeneration(uint64_t generation) { bindingsGeneration_ = generation; }

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<VkDescriptorSetAllocateInfo> allocateInfo_;
    std::atomic<DescriptorSetLayout*> layout_{nullptr};
    // Reached at death without touching a pool or layout that died first.
    // Written by each initialisation, under LockInitialisation(), and read at death.
    std::weak_ptr<TypelessHandle> pool_;
    // Guards layoutWeak_, bindings_ and bindingsGeneration_: updates, copies,
    // recording and queries reach them from any thread. No other set's or
    // pool's lock is taken while it is held; a write may release a descriptor's
    // old object under it, whose destructor takes no object lock.
    mutable Mutex bindingsMutex_;
    std::weak_ptr<TypelessHandle> layoutWeak_;
    DescriptorBindingMap bindings_;
    uint64_t bindingsGeneration_ = 0;
};

template <>
class Handle<BasicDescriptorUpdateTemplate> : public BasicDescriptorUpdateTemplate {
public:
    virtual void Init(VkDevice device, const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo,
                      const VkAllocationCallbacks* pAllocator);
    virtual VkDescriptorUpdateTemplateCreateInfo GetCreateInfo() const { return createInfo_.Get(); }

private:
    DeepCopy<VkDescriptorUpdateTemplateCreateInfo> createInfo_;
};

template <>
class Handle<BasicSamplerYcbcrConversion> : public BasicSamplerYcbcrConversion {
public:
    virtual void Init(VkDevice device, const VkSamplerYcbcrConversionCreateInfo* pCreateInfo,
                      const VkAllocationCallbacks* pAllocator);
    virtual VkSamplerYcbcrConversionCreateInfo GetCreateInfo() const { return createInfo_.Get(); }

private:
    DeepCopy<VkSamplerYcbcrConversionCreateInfo> createInfo_;
};

class CmdBeginRenderPass;
class CmdBeginRenderPass2;

// The object-model part and the recording state; the recording operations
// that follow layouts and memory belong to CommandBuffer (commands/).
template <>
class Handle<BasicCommandBuffer> : public BasicCommandBuffer, public CmdProcessor {
public:
    // A reference of the object itself, or of a recorded command.
    using BasicCommandBuffer::AddReference;
    using CmdProcessor::AddReference;

    virtual void Init(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual VkCommandBufferAllocateInfo GetCreateInfo() const { return allocateInfo_.Get(); }

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<VkCommandBufferAllocateInfo> allocateInfo_;

public:
    int32_t state = kCommandBufferInitial;
    DeepCopy<VkCommandBufferBeginInfo> beginInfo;
    // Point into the command list; the latest begin of each variant not yet ended.
    vulkan::CmdBeginRenderPass* currentRenderPass = nullptr;
    vulkan::CmdBeginRenderPass2* currentRenderPass2 = nullptr;
    ImageLayoutMap imageLayouts;
    ModifiedMemoryTracker modifiedMemory;
};

template <>
class Handle<BasicDeferredOperationKHR> : public BasicDeferredOperationKHR {
public:
    virtual void Init(VkDevice device, const VkAllocationCallbacks* pAllocator);
    virtual TypelessHandle* GetParent() const { return parent_; }

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
};

template <>
class Handle<BasicDevice> : public BasicDevice {
public:
    virtual void Init(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* pCreateInfo,
                      const VkAllocationCallbacks* pAllocator);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual VkDeviceCreateInfo GetCreateInfo() const { return createInfo_.Get(); }

    // Registers every queue the device was created with, once.
    void EnumerateQueues();
    bool GetQueuesEnumerated() const { return queuesEnumerated_.load(std::memory_order_acquire); }
    // The list itself: for a caller that holds LockState() or knows that no
    // other thread uses the device.
    std::unique_lock<Mutex> LockState() const { return std::unique_lock<Mutex>(stateMutex_); }
    std::vector<Queue*>& GetQueues() { return queues_; }
    // The physical device the device was created on, as the layer knows it.
    uint64_t GetPhysicalDeviceHandle() const { return physicalDevice_.load(std::memory_order_relaxed); }

protected:
    void CutDownwardLinks(bool clearing) override;

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<VkDeviceCreateInfo> createInfo_;
    std::atomic<uint64_t> physicalDevice_{0};
    std::atomic<bool> queuesEnumerated_{false};
    // Guards queues_: entries stay valid while the children hold them, so the
    // list is emptied whenever the children are cut. A leaf lock.
    mutable Mutex stateMutex_;
    std::vector<Queue*> queues_;  // in enumeration order; the children own them
};

template <>
class Handle<BasicDisplayModeKHR> : public BasicDisplayModeKHR {
public:
    virtual void Init(VkPhysicalDevice physicalDevice, VkDisplayKHR display,
                      const VkDisplayModeCreateInfoKHR* pCreateInfo, const VkAllocationCallbacks* pAllocator);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual VkDisplayModeCreateInfoKHR GetCreateInfo() const { return createInfo_.Get(); }

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<VkDisplayModeCreateInfoKHR> createInfo_;
};

struct PhysicalDeviceEntry {
    VkPhysicalDevice physicalDevice;  // the layer's handle
    VkPhysicalDeviceProperties properties;
};

template <>
class Handle<BasicInstance> : public BasicInstance {
public:
    virtual void Init(const VkInstanceCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator);
    virtual VkInstanceCreateInfo GetCreateInfo() const { return createInfo_.Get(); }

    // The lists themselves: for a caller that holds LockState() or knows that
    // no other thread uses the instance.
    std::unique_lock<Mutex> LockState() const { return std::unique_lock<Mutex>(stateMutex_); }
    std::vector<PhysicalDevice*>& GetPhysicalDevices() { return physicalDevices_; }
    std::vector<PhysicalDeviceEntry>& GetEnumeratedPhysicalDevices() { return enumeratedPhysicalDevices_; }
    std::vector<PhysicalDeviceEntry> CopyEnumeratedPhysicalDevices() const;

protected:
    void CutDownwardLinks(bool clearing) override;

private:
    DeepCopy<VkInstanceCreateInfo> createInfo_;
    // Guards both lists: enumeration, pairing and teardown run on any thread.
    // The paired entries stay valid while the children hold them, so that list
    // is emptied whenever the children are cut. A leaf lock.
    mutable Mutex stateMutex_;
    std::vector<PhysicalDevice*> physicalDevices_;  // in pairing order; the children own them
    std::vector<PhysicalDeviceEntry> enumeratedPhysicalDevices_;
};

template <>
class Handle<BasicPhysicalDevice> : public BasicPhysicalDevice {
public:
    // Reports the client's handle in place of the layer's.
    ObjectInfo GetInfo() const override;
    virtual TypelessHandle* GetParent() const { return parent_; }

    void SetParent(TypelessHandle* parent) { parent_ = parent; }
    uint64_t GetClientHandle() const { return clientHandle_.load(std::memory_order_relaxed); }
    void SetClientHandle(uint64_t handle) { clientHandle_.store(handle, std::memory_order_relaxed); }

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
    std::atomic<uint64_t> clientHandle_{0};  // read by queries while a pairing sets it
};

template <>
class Handle<BasicQueue> : public BasicQueue {
public:
    virtual TypelessHandle* GetParent() const { return parent_; }
    void SetParent(TypelessHandle* parent) { parent_ = parent; }

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
};

template <>
class Handle<BasicPipeline> : public BasicPipeline {
public:
    virtual void InitCompute(VkDevice device, VkPipelineCache pipelineCache, uint32_t createInfoCount,
                             const VkComputePipelineCreateInfo* pCreateInfo);
    virtual void InitGraphics(VkDevice device, VkPipelineCache pipelineCache, uint32_t createInfoCount,
                              const VkGraphicsPipelineCreateInfo* pCreateInfo);
    virtual void InitRayTracingKHR(VkDevice device, VkDeferredOperationKHR deferredOperation,
                                   VkPipelineCache pipelineCache);
    virtual void InitRayTracingNV(VkDevice device, VkPipelineCache pipelineCache, uint32_t createInfoCount);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual VkComputePipelineCreateInfo GetComputePipelineCreateInfo() const { return computeCreateInfo_.Get(); }
    virtual VkGraphicsPipelineCreateInfo GetGraphicsPipelineCreateInfo() const { return graphicsCreateInfo_.Get(); }

private:
    void InitBase(VkDevice device, VkPipelineCache pipelineCache);

    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<VkComputePipelineCreateInfo> computeCreateInfo_;
    DeepCopy<VkGraphicsPipelineCreateInfo> graphicsCreateInfo_;  // released first
};

template <>
class Handle<BasicRenderPass> : public BasicRenderPass {
public:
    virtual void Init(VkDevice device, const VkRenderPassCreateInfo* pCreateInfo,
                      const VkAllocationCallbacks* pAllocator);
    virtual void Init2(VkDevice device, const VkRenderPassCreateInfo2* pCreateInfo,
                       const VkAllocationCallbacks* pAllocator);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual VkRenderPassCreateInfo GetRenderPassCreateInfo() const { return createInfo_.Get(); }
    virtual VkRenderPassCreateInfo2 GetRenderPassCreateInfo2() const { return createInfo2_.Get(); }
    // What a subpass uses, by the stored create info of either call.
    SubpassUse UseOfSubpass(uint32_t subpass) const;

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<VkRenderPassCreateInfo> createInfo_;
    DeepCopy<VkRenderPassCreateInfo2> createInfo2_;  // released first
};

template <>
class Handle<BasicSurfaceKHR> : public BasicSurfaceKHR {
public:
    virtual void InitDisplayPlane(VkInstance instance, const VkDisplaySurfaceCreateInfoKHR* pCreateInfo,
                                  const VkAllocationCallbacks* pAllocator);
    virtual void InitHeadless(VkInstance instance, const VkHeadlessSurfaceCreateInfoEXT* pCreateInfo,
                              const VkAllocationCallbacks* pAllocator);
    virtual void InitWin32(VkInstance instance, const VkWin32SurfaceCreateInfoKHR* pCreateInfo,
                           const VkAllocationCallbacks* pAllocator);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual VkDisplaySurfaceCreateInfoKHR GetDisplaySurfaceCreateInfo() const { return displayCreateInfo_.Get(); }
    virtual VkHeadlessSurfaceCreateInfoEXT GetHeadlessSurfaceCreateInfo() const { return headlessCreateInfo_.Get(); }
    virtual VkWin32SurfaceCreateInfoKHR GetWin32SurfaceCreateInfo() const { return win32CreateInfo_.Get(); }

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<VkDisplaySurfaceCreateInfoKHR> displayCreateInfo_;
    DeepCopy<VkHeadlessSurfaceCreateInfoEXT> headlessCreateInfo_;
    DeepCopy<VkWin32SurfaceCreateInfoKHR> win32CreateInfo_;  // released first
};

struct SwapchainAcquireRecord {
    uint32_t imageIndex;
    VkSemaphore semaphore;  // may be null
    VkFence fence;          // may be null
};

template <>
class Handle<BasicSwapchainKHR> : public BasicSwapchainKHR {
public:
    ~Handle() override;

    virtual void InitShared(VkDevice device, uint32_t swapchainCount, const VkSwapchainCreateInfoKHR* pCreateInfo);
    virtual void Init(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                      const VkAllocationCallbacks* pAllocator);
    virtual TypelessHandle* GetParent() const { return parent_; }
    virtual VkSwapchainCreateInfoKHR GetCreateInfo() const { return createInfo_.Get(); }

    // The members themselves: for a caller that holds LockState() or knows
    // that no other thread uses the swapchain.
    std::unique_lock<Mutex> LockState() const { return std::unique_lock<Mutex>(stateMutex_); }
    std::shared_ptr<Device>& GetDevice() { return device_; }
    std::vector<std::shared_ptr<Image>>& GetImages() { return images_; }
    std::map<uint32_t, SwapchainAcquireRecord>& GetAcquireRecords() { return acquireRecords_; }
    std::shared_ptr<Device> GetDeviceHeld() const;
    // Fills the empty slots from `made` (one per image index), for which the
    // caller made room first; made images that find no slot (the swapchain's
    // images were taken meanwhile, or it was cleared) leave the registry.
    void StoreImages(std::vector<std::shared_ptr<Image>>& made);
    // Takes every image out of its slot and unregisters it, in slot order; an
    // image is unregistered only while it is itself registered, never a later
    // object that reuses its handle value.
    void UnregisterImages();

protected:
    void CutDownwardLinks(bool clearing) override;

private:
    std::atomic<TypelessHandle*> parent_{nullptr};
    DeepCopy<VkSwapchainCreateInfoKHR> createInfo_;
    // Guards device_, images_ and acquireRecords_: the application's threads
    // and the query threads use them. A leaf lock, like the links lock.
    mutable Mutex stateMutex_;
    std::shared_ptr<Device> device_;              // empty for shared swapchains
    std::vector<std::shared_ptr<Image>> images_;  // one slot per image index
    bool imagesCut_ = false;                      // cleared: images added later would form a cycle
    std::map<uint32_t, SwapchainAcquireRecord> acquireRecords_;
};

// The concrete classes.
#define ZUV_SHADOW_CLASS(Name, objectType, displayName)                     \
    class Name final : public Handle<Basic##Name> {                         \
    public:                                                                 \
        static constexpr VkObjectType kObjectType = objectType;             \
        static constexpr const char* kDisplayName = displayName;            \
        VkObjectType GetObjectType() const override { return kObjectType; } \
    }

ZUV_SHADOW_CLASS(AccelerationStructureKHR, VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR, "VkAccelerationStructureKHR");
ZUV_SHADOW_CLASS(Buffer, VK_OBJECT_TYPE_BUFFER, "VkBuffer");
ZUV_SHADOW_CLASS(BufferView, VK_OBJECT_TYPE_BUFFER_VIEW, "VkBufferView");
ZUV_SHADOW_CLASS(CommandPool, VK_OBJECT_TYPE_COMMAND_POOL, "VkCommandPool");
ZUV_SHADOW_CLASS(DeferredOperationKHR, VK_OBJECT_TYPE_DEFERRED_OPERATION_KHR, "VkDeferredOperationKHR");
ZUV_SHADOW_CLASS(DescriptorPool, VK_OBJECT_TYPE_DESCRIPTOR_POOL, "VkDescriptorPool");
ZUV_SHADOW_CLASS(DescriptorSet, VK_OBJECT_TYPE_DESCRIPTOR_SET, "VkDescriptorSet");
ZUV_SHADOW_CLASS(DescriptorSetLayout, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, "VkDescriptorSetLayout");
ZUV_SHADOW_CLASS(DescriptorUpdateTemplate, VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE, "VkDescriptorUpdateTemplate");
ZUV_SHADOW_CLASS(Device, VK_OBJECT_TYPE_DEVICE, "VkDevice");
ZUV_SHADOW_CLASS(DeviceMemory, VK_OBJECT_TYPE_DEVICE_MEMORY, "VkDeviceMemory");
ZUV_SHADOW_CLASS(DisplayModeKHR, VK_OBJECT_TYPE_DISPLAY_MODE_KHR, "VkDisplayModeKHR");
ZUV_SHADOW_CLASS(Event, VK_OBJECT_TYPE_EVENT, "VkEvent");
ZUV_SHADOW_CLASS(Fence, VK_OBJECT_TYPE_FENCE, "VkFence");
ZUV_SHADOW_CLASS(Framebuffer, VK_OBJECT_TYPE_FRAMEBUFFER, "VkFramebuffer");
ZUV_SHADOW_CLASS(ImageView, VK_OBJECT_TYPE_IMAGE_VIEW, "VkImageView");
ZUV_SHADOW_CLASS(IndirectCommandsLayoutNV, VK_OBJECT_TYPE_INDIRECT_COMMANDS_LAYOUT_NV, "VkIndirectCommandsLayoutNV");
ZUV_SHADOW_CLASS(Instance, VK_OBJECT_TYPE_INSTANCE, "VkInstance");
ZUV_SHADOW_CLASS(PhysicalDevice, VK_OBJECT_TYPE_PHYSICAL_DEVICE, "");
ZUV_SHADOW_CLASS(Pipeline, VK_OBJECT_TYPE_PIPELINE, "VkPipeline");
ZUV_SHADOW_CLASS(PipelineCache, VK_OBJECT_TYPE_PIPELINE_CACHE, "VkPipelineCache");
ZUV_SHADOW_CLASS(PipelineLayout, VK_OBJECT_TYPE_PIPELINE_LAYOUT, "VkPipelineLayout");
ZUV_SHADOW_CLASS(PrivateDataSlotEXT, VK_OBJECT_TYPE_PRIVATE_DATA_SLOT_EXT, "VkPrivateDataSlotEXT");
ZUV_SHADOW_CLASS(QueryPool, VK_OBJECT_TYPE_QUERY_POOL, "VkQueryPool");
ZUV_SHADOW_CLASS(Queue, VK_OBJECT_TYPE_QUEUE, "");
ZUV_SHADOW_CLASS(RenderPass, VK_OBJECT_TYPE_RENDER_PASS, "VkRenderPass");
ZUV_SHADOW_CLASS(Sampler, VK_OBJECT_TYPE_SAMPLER, "VkSampler");
ZUV_SHADOW_CLASS(SamplerYcbcrConversion, VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION, "VkSamplerYcbcrConversion");
ZUV_SHADOW_CLASS(Semaphore, VK_OBJECT_TYPE_SEMAPHORE, "VkSemaphore");
ZUV_SHADOW_CLASS(ShaderModule, VK_OBJECT_TYPE_SHADER_MODULE, "VkShaderModule");
ZUV_SHADOW_CLASS(SurfaceKHR, VK_OBJECT_TYPE_SURFACE_KHR, "VkSurfaceKHR");
ZUV_SHADOW_CLASS(SwapchainKHR, VK_OBJECT_TYPE_SWAPCHAIN_KHR, "VkSwapchainKHR");
ZUV_SHADOW_CLASS(ValidationCacheEXT, VK_OBJECT_TYPE_VALIDATION_CACHE_EXT, "VkValidationCacheEXT");

#undef ZUV_SHADOW_CLASS

// An image also keeps the layout of every subresource. Recording on one
// thread copies the grid while a submission on another replaces it, so the
// grid is only handed out and replaced whole, under its own lock.
class Image final : public Handle<BasicImage> {
public:
    static constexpr VkObjectType kObjectType = VK_OBJECT_TYPE_IMAGE;
    static constexpr const char* kDisplayName = "VkImage";
    VkObjectType GetObjectType() const override { return kObjectType; }

    // The device-child part, then a grid of the stored copy's levels and
    // layers, every cell the initial layout.
    void Init(VkDevice device, const VkImageCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator) override;

    SubresourceLayoutGrid GetLayoutGrid() const;
    void SetLayoutGrid(const SubresourceLayoutGrid& grid);
    VkImageLayout GetLayout(const VkImageSubresource& subresource) const;

private:
    mutable Mutex gridMutex_;
    SubresourceLayoutGrid grid_;
};

// Walks a create info and references every registered object it names.
class InitHandleVisitor {
public:
    explicit InitHandleVisitor(TypelessHandle& object) : object_(&object) {}
    void operator()(VkObjectType objectType, const uint64_t& handle) const {
        object_->AddReferenceByType(objectType, handle);
    }

private:
    TypelessHandle* object_;
};

// Create-and-register for the classes made outside the plain create overrides.
std::shared_ptr<Pipeline> CreatePipelineHandle(uint64_t handle);
std::shared_ptr<RenderPass> CreateRenderPassHandle(uint64_t handle);
std::shared_ptr<SurfaceKHR> CreateSurfaceHandle(uint64_t handle);
std::shared_ptr<SwapchainKHR> CreateSwapchainHandle(uint64_t handle);
std::shared_ptr<DeferredOperationKHR> CreateDeferredOperationHandle(uint64_t handle);

}  // namespace zuv::vulkan

// The command buffer with its recording operations.
#include "commands/command_buffer.h"
