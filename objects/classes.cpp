#include "objects/classes.h"

namespace zuv::vulkan {
namespace {

// Held for the caller's statement: another thread may destroy the object.
template <typename VulkanHandle>
std::shared_ptr<TypelessHandle> Lookup(VulkanHandle handle) {
    return GetHandleRegistry().FindShared(HandleValue(handle));
}

// Replaces the stored copy, then walks the caller's structure (not the copy)
// so that every registered object it names becomes a reference.
template <typename CreateInfo>
void StoreCreateInfo(TypelessHandle& self, DeepCopy<CreateInfo>& stored, const CreateInfo* source,
                     const CopyContext& context = {}) {
    // A null source leaves both the stored copy and the references as they were.
    if (!source) return;
    stored.Assign(*source, context);
    // The copy and the walk get the same context, so both treat the same parts of the structure as
    // read.
    const HandleVisitor visitor{InitHandleVisitor(self)};
    DeepCopy<CreateInfo>::VisitHandles(*source, visitor, context);
}

// Parent and first reference: the object the handle names, when registered.
template <typename VulkanHandle>
void SetParentAndReference(TypelessHandle& self, std::atomic<TypelessHandle*>& parent, VulkanHandle handle) {
    // Declared outside the guarded block, so the reference is added only after the registry's read
    // guard is gone.
    std::shared_ptr<TypelessHandle> found;
    {
        const HandleRegistry::ReadGuard guard;
        // Find returns a bare pointer, so it is turned into an owning one while the guard is still
        // held. An unregistered handle leaves found empty, and the parent becomes null.
        if (TypelessHandle* object = GetHandleRegistry().Find(HandleValue(handle))) found = object->ShareWithChild();
    }
    // Must come before the move, which empties found; read afterwards, it would give a null
    // parent.
    parent = found.get();  // the reference keeps it
    self.AddParentReference(std::move(found));
}

// Name, the parent (also a reference), the stored create info and its walk.
template <typename ParentHandle, typename CreateInfo>
void InitWithParent(TypelessHandle& self, const detail::ObjectName& name, std::atomic<TypelessHandle*>& parent,
                    ParentHandle parentHandle, DeepCopy<CreateInfo>& stored, const CreateInfo* source) {
    self.SetName(name);
    SetParentAndReference(self, parent, parentHandle);
    StoreCreateInfo(self, stored, source);
}

}  // namespace

// Serves the classes on the primary template except the descriptor set layout; Image::Init runs it
// as its first step. The body is visible only in this source, so other code links to the
// instantiations below.
template <typename Basic>
void Handle<Basic>::Init(VkDevice device, const CreateInfo* pCreateInfo, const VkAllocationCallbacks*) {
    InitWithParent(*this, detail::kClassName<typename Basic::Concrete>, parent_, device, createInfo_, pCreateInfo);
}

// Must run before the new create info is stored, because storing replaces the copy that bindings
// may point into. Traced: the first Init finds sType 0 and leaves the generation at 0. A second
// Init after bindings were handed out raises it to 1, clears the flag and keeps the old copy. A
// third with nothing handed out in between raises it to 2 and keeps nothing more.
void DeviceChildState<BasicDescriptorSetLayout>::RetireCreateInfo(
    DeepCopy<VkDescriptorSetLayoutCreateInfo>& createInfo) {
    if (createInfo.sType == 0) return;  // never initialised
    generation_.fetch_add(1, std::memory_order_acq_rel);
    if (!bindingsHandedOut_.exchange(false, std::memory_order_acq_rel)) return;  // nothing points into it
    // Entries are never taken out of retired_, so an old copy lives until the layout itself is
    // destroyed.
    retired_.push_back(std::move(createInfo));
}

template <>
void Handle<BasicDescriptorSetLayout>::Init(VkDevice device, const VkDescriptorSetLayoutCreateInfo* pCreateInfo,
                                            const VkAllocationCallbacks*) {
    RetireCreateInfo(createInfo_);
    InitWithParent(*this, detail::kClassName<Concrete>, parent_, device, createInfo_, pCreateInfo);
}

// One line for each DeviceChildCreateInfo specialisation. A class newly put on the primary
// template needs its line here, or its Init is missing at link time; a class with its own Handle
// specialisation needs none.
template class Handle<BasicAccelerationStructureKHR>;
template class Handle<BasicBuffer>;
template class Handle<BasicBufferView>;
template class Handle<BasicCommandPool>;
template class Handle<BasicDescriptorPool>;
// Init is already specialised above, so this generates only the other members.
template class Handle<BasicDescriptorSetLayout>;
template class Handle<BasicDeviceMemory>;
template class Handle<BasicEvent>;
template class Handle<BasicFence>;
template class Handle<BasicFramebuffer>;
template class Handle<BasicImage>;
template class Handle<BasicImageView>;
template class Handle<BasicIndirectCommandsLayoutNV>;
template class Handle<BasicPipelineCache>;
template class Handle<BasicPipelineLayout>;
template class Handle<BasicPrivateDataSlotEXT>;
template class Handle<BasicQueryPool>;
template class Handle<BasicSampler>;
template class Handle<BasicSemaphore>;
template class Handle<BasicShaderModule>;
template class Handle<BasicValidationCacheEXT>;

void MemoryBoundResourceHandle::BindMemory(DeviceMemory* memory, VkDeviceSize offset) {
    // The offset goes first and the release store of the memory publishes it: a reader that gets
    // this memory from GetMemory and then calls GetOffset sees this offset or a later one.
    // Swapping the stores would let it pair the new memory with the old offset.
    memoryOffset_.store(offset, std::memory_order_relaxed);
    memory_.store(memory, std::memory_order_release);
}

// The reference first: the memory is held before a query can read it.
void DeviceChildState<BasicBuffer>::BindMemory(DeviceMemory* memory, VkDeviceSize offset) {
    // The downcast holds because Buffer is the only class built on this base.
    static_cast<Buffer*>(this)->AddReference(memory);
    // The qualified name calls the base version directly; an unqualified call would come back here
    // without end.
    MemoryBoundResourceHandle::BindMemory(memory, offset);
}

// Same order and same downcast as for buffers, with Image as the only class on this base.
void DeviceChildState<BasicImage>::BindMemory(DeviceMemory* memory, VkDeviceSize offset) {
    static_cast<Image*>(this)->AddReference(memory);
    MemoryBoundResourceHandle::BindMemory(memory, offset);
}

void DeviceChildState<BasicDeviceMemory>::MarkModified() {
    std::lock_guard<Mutex> lock(mappingMutex_);
    modified_ = 1;
}

void DeviceChildState<BasicDeviceMemory>::ResetModified() {
    std::lock_guard<Mutex> lock(mappingMutex_);
    modified_ = mappedData_ ? 0 : 1;
}

VkDeviceSize DeviceChildState<BasicDeviceMemory>::GetMappedOffset() const {
    std::lock_guard<Mutex> lock(mappingMutex_);
    return mappedOffset_;
}

VkDeviceSize DeviceChildState<BasicDeviceMemory>::GetMappedSize() const {
    std::lock_guard<Mutex> lock(mappingMutex_);
    return mappedSize_;
}

void* DeviceChildState<BasicDeviceMemory>::GetMappedData() const {
    std::lock_guard<Mutex> lock(mappingMutex_);
    return mappedData_;
}

uint8_t DeviceChildState<BasicDeviceMemory>::GetModified() const {
    std::lock_guard<Mutex> lock(mappingMutex_);
    return modified_;
}

void DeviceChildState<BasicDeviceMemory>::Map(VkDeviceSize offset, VkDeviceSize size, void* data) {
    std::lock_guard<Mutex> lock(mappingMutex_);
    mappedOffset_ = offset;
    mappedSize_ = size;
    mappedData_ = data;
    modified_ = 1;
}

void DeviceChildState<BasicDeviceMemory>::Unmap() {
    std::lock_guard<Mutex> lock(mappingMutex_);
    modified_ = 1;
    mappedOffset_ = 0;
    mappedSize_ = 0;
    mappedData_ = nullptr;
}

void Image::Init(VkDevice device, const VkImageCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator) {
    Handle<BasicImage>::Init(device, pCreateInfo, pAllocator);
    const VkImageCreateInfo& stored = createInfo_.Get();
    SubresourceLayoutGrid grid(stored.mipLevels, stored.arrayLayers, stored.initialLayout);
    std::lock_guard<Mutex> lock(gridMutex_);
    grid_ = std::move(grid);
}

SubresourceLayoutGrid Image::GetLayoutGrid() const {
    std::lock_guard<Mutex> lock(gridMutex_);
    return grid_;
}

void Image::SetLayoutGrid(const SubresourceLayoutGrid& grid) {
    SubresourceLayoutGrid copy = grid;  // allocate outside the lock
    std::lock_guard<Mutex> lock(gridMutex_);
    grid_ = std::move(copy);
}

VkImageLayout Image::GetLayout(const VkImageSubresource& subresource) const {
    std::lock_guard<Mutex> lock(gridMutex_);
    return grid_.At(subresource);
}

void Handle<BasicDescriptorUpdateTemplate>::Init(VkDevice device,
                                                 const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo,
                                                 const VkAllocationCallbacks*) {
    SetName(detail::kClassName<DescriptorUpdateTemplate>);
    // This class has no parent_, so the device is held only as a reference.
    AddReference(Lookup(device));
    StoreCreateInfo(*this, createInfo_, pCreateInfo);
}

void Handle<BasicSamplerYcbcrConversion>::Init(VkDevice device, const VkSamplerYcbcrConversionCreateInfo* pCreateInfo,
                                               const VkAllocationCallbacks*) {
    SetName(detail::kClassName<SamplerYcbcrConversion>);
    // Again only a reference, as this class has no parent_ either.
    AddReference(Lookup(device));
    StoreCreateInfo(*this, createInfo_, pCreateInfo);
}

// The parent is the command pool, while the device is just a reference. Without an allocate info
// the parent is null.
void Handle<BasicCommandBuffer>::Init(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo) {
    SetName(detail::kClassName<CommandBuffer>);
    AddReference(Lookup(device));
    StoreCreateInfo(*this, allocateInfo_, pAllocateInfo);
    parent_ = pAllocateInfo ? Lookup(pAllocateInfo->commandPool).get() : nullptr;  // kept by the pool's AddChild
}

void Handle<BasicDescriptorSet>::Init(VkDevice device, const VkDescriptorSetAllocateInfo* pAllocateInfo) {
    SetName(detail::kClassName<DescriptorSet>);
    AddReference(Lookup(device));
    StoreCreateInfo(*this, allocateInfo_, pAllocateInfo);
    // Referenced through the allocate info above; kept weakly as well, for the
    // set's death, which may come after its pool's.
    const std::shared_ptr<TypelessHandle> pool = pAllocateInfo ? Lookup(pAllocateInfo->descriptorPool) : nullptr;
    parent_ = pool.get();
    // Cleared first, so a set initialised again does not keep its former pool when the new lookup
    // fails.
    pool_.reset();
    // The lookup goes by handle value and returns a typeless object, so the type is checked before
    // it is kept as a pool; parent_ takes the object unchecked.
    if (pool && pool->GetObjectType() == DescriptorPool::kObjectType) pool_ = pool;
}

void Handle<BasicDeferredOperationKHR>::Init(VkDevice device, const VkAllocationCallbacks*) {
    SetName(detail::kClassName<DeferredOperationKHR>);
    // There is no create info here, so the device is the only reference this Init adds.
    SetParentAndReference(*this, parent_, device);
}

void Handle<BasicDevice>::Init(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* pCreateInfo,
                               const VkAllocationCallbacks*) {
    // Kept as a plain value, so the handle can be reported even when the physical device is not
    // registered and the parent is null.
    physicalDevice_.store(HandleValue(physicalDevice), std::memory_order_relaxed);
    InitWithParent(*this, detail::kClassName<Device>, parent_, physicalDevice, createInfo_, pCreateInfo);
}

void Handle<BasicDisplayModeKHR>::Init(VkPhysicalDevice physicalDevice, VkDisplayKHR displayHandle,
                                       const VkDisplayModeCreateInfoKHR* pCreateInfo, const VkAllocationCallbacks*) {
    SetName(detail::kClassName<DisplayModeKHR>);
    // The display becomes the parent and the physical device only a reference. The local pointer
    // holds the display until its own reference has been added.
    const std::shared_ptr<TypelessHandle> display = Lookup(displayHandle);
    AddReference(Lookup(physicalDevice));
    AddReference(display.get());
    parent_ = display.get();
    StoreCreateInfo(*this, createInfo_, pCreateInfo);
}

void Handle<BasicInstance>::Init(const VkInstanceCreateInfo* pCreateInfo, const VkAllocationCallbacks*) {
    SetName(detail::kClassName<Instance>);
    // An instance has no parent, so its only references here come from the create info.
    StoreCreateInfo(*this, createInfo_, pCreateInfo);
}

// The part shared by compute, graphics and NV ray tracing pipelines, run before any create info is
// stored.
void Handle<BasicPipeline>::InitBase(VkDevice device, VkPipelineCache pipelineCache) {
    SetName(detail::kClassName<Pipeline>);
    SetParentAndReference(*this, parent_, device);
    AddReference(Lookup(pipelineCache));
}

// The count is ignored and only the structure pCreateInfo points at is stored, so for an array the
// caller passes the element that belongs to this pipeline. The same holds for InitGraphics.
void Handle<BasicPipeline>::InitCompute(VkDevice device, VkPipelineCache pipelineCache, uint32_t,
                                        const VkComputePipelineCreateInfo* pCreateInfo) {
    InitBase(device, pipelineCache);
    StoreCreateInfo(*this, computeCreateInfo_, pCreateInfo);
}

void Handle<BasicPipeline>::InitGraphics(VkDevice device, VkPipelineCache pipelineCache, uint32_t,
                                         const VkGraphicsPipelineCreateInfo* pCreateInfo) {
    InitBase(device, pipelineCache);
    // The subpass decides whether the depth/stencil and colour blend states are
    // read. A render pass the model does not know (made while tracking was off)
    // leaves both read, as a valid program's states mostly are.
    CopyContext context;
    // The context must be settled before the store below, which uses it. For example, a create
    // info with subpass 1 asks its render pass for the use of subpass 1.
    if (pCreateInfo) {
        if (const RenderPass* pass = FindHandleAs<RenderPass>(HandleValue(pCreateInfo->renderPass))) {
            context.subpass = pass->UseOfSubpass(pCreateInfo->subpass);
        }
    }
    StoreCreateInfo(*this, graphicsCreateInfo_, pCreateInfo, context);
}

// The steps of InitBase, with the deferred operation referenced between the device and the cache.
// No create info is passed in, so neither stored copy is filled.
void Handle<BasicPipeline>::InitRayTracingKHR(VkDevice device, VkDeferredOperationKHR deferredOperation,
                                              VkPipelineCache pipelineCache) {
    SetName(detail::kClassName<Pipeline>);
    SetParentAndReference(*this, parent_, device);
    AddReference(Lookup(deferredOperation));
    AddReference(Lookup(pipelineCache));
}

void Handle<BasicPipeline>::InitRayTracingNV(VkDevice device, VkPipelineCache pipelineCache, uint32_t) {
    InitBase(device, pipelineCache);
}

void Handle<BasicRenderPass>::Init(VkDevice device, const VkRenderPassCreateInfo* pCreateInfo,
                                   const VkAllocationCallbacks*) {
    InitWithParent(*this, detail::kClassName<RenderPass>, parent_, device, createInfo_, pCreateInfo);
}

SubpassUse Handle<BasicRenderPass>::UseOfSubpass(uint32_t subpass) const {
    // A non-zero sType shows which call filled its copy. For a pass made through Init,
    // createInfo2_ still has sType 0 and createInfo_ is used; if both are filled, createInfo2_
    // wins. With neither, the default use is returned.
    if (createInfo2_.sType != 0) return SubpassUseOf(createInfo2_.Get(), subpass);
    if (createInfo_.sType != 0) return SubpassUseOf(createInfo_.Get(), subpass);
    return {};
}

void Handle<BasicRenderPass>::Init2(VkDevice device, const VkRenderPassCreateInfo2* pCreateInfo,
                                    const VkAllocationCallbacks*) {
    // Fills createInfo2_ and leaves createInfo_ untouched, which is how UseOfSubpass tells the two
    // calls apart.
    InitWithParent(*this, detail::kClassName<RenderPass>, parent_, device, createInfo2_, pCreateInfo);
}

void Handle<BasicSurfaceKHR>::InitDisplayPlane(VkInstance instance, const VkDisplaySurfaceCreateInfoKHR* pCreateInfo,
                                               const VkAllocationCallbacks*) {
    // A surface belongs to the instance, not to a device. Each of the three variants fills its own
    // create info and leaves the other two alone.
    InitWithParent(*this, detail::kClassName<SurfaceKHR>, parent_, instance, displayCreateInfo_, pCreateInfo);
}

void Handle<BasicSurfaceKHR>::InitHeadless(VkInstance instance, const VkHeadlessSurfaceCreateInfoEXT* pCreateInfo,
                                           const VkAllocationCallbacks*) {
    InitWithParent(*this, detail::kClassName<SurfaceKHR>, parent_, instance, headlessCreateInfo_, pCreateInfo);
}

void Handle<BasicSurfaceKHR>::InitWin32(VkInstance instance, const VkWin32SurfaceCreateInfoKHR* pCreateInfo,
                                        const VkAllocationCallbacks*) {
    InitWithParent(*this, detail::kClassName<SurfaceKHR>, parent_, instance, win32CreateInfo_, pCreateInfo);
}

// The parent is the surface, and the device is only a reference. The create info is stored first,
// because its references keep the surface alive once the temporary from Lookup is gone. The
// device_ and images_ members are not set here.
void Handle<BasicSwapchainKHR>::Init(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo,
                                     const VkAllocationCallbacks*) {
    SetName(detail::kClassName<SwapchainKHR>);
    AddReference(Lookup(device));
    StoreCreateInfo(*this, createInfo_, pCreateInfo);
    parent_ = pCreateInfo ? Lookup(pCreateInfo->surface).get() : nullptr;  // referenced through the create info
}

void Handle<BasicSwapchainKHR>::InitShared(VkDevice device, uint32_t, const VkSwapchainCreateInfoKHR* pCreateInfo) {
    // The qualified call runs this class's Init without virtual dispatch. The count is ignored, so
    // pCreateInfo must point at this swapchain's own element.
    Handle<BasicSwapchainKHR>::Init(device, pCreateInfo, nullptr);
}

// These take only the handle value, so the caller still has to run the Init variant that fits,
// such as InitCompute or InitGraphics for a pipeline.
std::shared_ptr<Pipeline> CreatePipelineHandle(uint64_t handle) { return CreateHandle<Pipeline>(handle); }
std::shared_ptr<RenderPass> CreateRenderPassHandle(uint64_t handle) { return CreateHandle<RenderPass>(handle); }
std::shared_ptr<SurfaceKHR> CreateSurfaceHandle(uint64_t handle) { return CreateHandle<SurfaceKHR>(handle); }
std::shared_ptr<SwapchainKHR> CreateSwapchainHandle(uint64_t handle) { return CreateHandle<SwapchainKHR>(handle); }
std::shared_ptr<DeferredOperationKHR> CreateDeferredOperationHandle(uint64_t handle) {
    return CreateHandle<DeferredOperationKHR>(handle);
}

}  // namespace zuv::vulkan
