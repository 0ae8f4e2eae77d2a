// Descriptor sets, layouts and pools: writes with the consecutive-binding
// rule, copies, template updates, the pools' set lists and binding caches.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "objects/descriptors.h"
#include "objects_fixture.h"

namespace zuv::vulkan::test {
namespace {

// The tests stand in for an application: they pass made-up handle numbers to the descriptor state
// functions and read the tracked result back from the objects. The fixture first makes a device
// and two pools; a test then makes a layout, allocates sets from it, and changes them by writes,
// copies or template updates. Contents are checked through each set's bindings, and lifetimes
// through the pool's list, its count of cached binding maps and registry lookups. Objects are
// found by handle value in the shared registry, so a layout has to exist before a set is allocated
// if the set is to have bindings.
constexpr uint64_t kDevice = 0xd0, kPool = 0xe0, kOtherPool = 0xe1;

// The helpers are static because they keep nothing in the fixture: objects are reached through the
// global registry by number. The raw pointers they return own nothing and are good only while
// something else keeps the object alive, such as its registration.
class DescriptorsTest : public ObjectsTest {
protected:
    void SetUp() override {
        ObjectsTest::SetUp();
        // The device comes before the pools because their Init is given its handle, and a set
        // later reports the device among its references.
        Make<Device>(kDevice);
        MakePool(kPool);
        MakePool(kOtherPool);
    }

    static VkDevice Dev() { return As<VkDevice>(kDevice); }

    static DescriptorPool* MakePool(uint64_t handle) {
        VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        info.maxSets = 16;
        DescriptorPool* pool = Make<DescriptorPool>(handle);
        pool->Init(Dev(), &info, nullptr);
        return pool;
    }

    // Callers pass temporary vectors, which are gone once the calling statement ends, while the
    // tests go on reading binding descriptions much later. The layout therefore has to copy the
    // descriptions during Init.
    static DescriptorSetLayout* MakeLayout(uint64_t handle, const std::vector<VkDescriptorSetLayoutBinding>& bindings) {
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        info.bindingCount = static_cast<uint32_t>(bindings.size());
        info.pBindings = bindings.data();
        DescriptorSetLayout* layout = Make<DescriptorSetLayout>(handle);
        layout->Init(Dev(), &info, nullptr);
        return layout;
    }

    // Plays the part of a driver that has just returned the given set handle, and lets the state
    // function record it. The result comes from a typed registry lookup, so it is null when the
    // pool is unknown or the value already belongs to an object of another type. An unknown layout
    // still gives a set, one without bindings.
    static DescriptorSet* Allocate(uint64_t pool, uint64_t layout, uint64_t set) {
        const VkDescriptorSetLayout layouts[] = {As<VkDescriptorSetLayout>(layout)};
        VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        info.descriptorPool = As<VkDescriptorPool>(pool);
        info.descriptorSetCount = 1;
        info.pSetLayouts = layouts;
        const VkDescriptorSet sets[] = {As<VkDescriptorSet>(set)};
        AllocateDescriptorSetsState(Dev(), &info, sets);
        return GetHandleRegistry().FindAs<DescriptorSet>(set);
    }

    // Handle values that match no set of the pool may be passed, zero included. An empty list goes
    // in as count 0 with a null array, which the state function takes as a request to free every
    // set of the pool.
    static void Free(uint64_t pool, std::vector<uint64_t> sets) {
        std::vector<VkDescriptorSet> handles;
        for (uint64_t set : sets) handles.push_back(As<VkDescriptorSet>(set));
        FreeDescriptorSetsState(Dev(), As<VkDescriptorPool>(pool), static_cast<uint32_t>(handles.size()),
                                handles.empty() ? nullptr : handles.data());
    }

    static DescriptorPool* Pool(uint64_t handle) { return GetHandleRegistry().FindAs<DescriptorPool>(handle); }

    // Gives the handles in the order the pool lists them. The tests expect ascending values
    // whatever the order of allocation. The pool must be registered, since the lookup's result is
    // used without a check.
    static std::vector<uint64_t> Listed(uint64_t pool) {
        std::vector<uint64_t> handles;
        for (const auto* set : Pool(pool)->GetSets()) handles.push_back(set->GetHandle());
        return handles;
    }

    // Looks up by binding number, not by position: a layout with bindings 0 and 3 has two entries,
    // and the second is found under 3.
    static const DescriptorBinding& BindingOf(const DescriptorSet* set, uint32_t number) {
        return set->GetBindings().at(number);
    }

    // Fills in the target only. The caller still has to set the pointer that suits the type, which
    // is pBufferInfo, pImageInfo or, for inline blocks, a structure in pNext. For inline uniform
    // blocks, element and count are a byte offset and a byte size.
    static VkWriteDescriptorSet WriteOf(uint64_t set, uint32_t binding, uint32_t element, uint32_t count,
                                        VkDescriptorType type) {
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = As<VkDescriptorSet>(set);
        write.dstBinding = binding;
        write.dstArrayElement = element;
        write.descriptorCount = count;
        write.descriptorType = type;
        return write;
    }
};

// For an inline uniform block the count is the binding's size in bytes. When immutable samplers
// are given, the array must hold as many handles as the count says.
VkDescriptorSetLayoutBinding LayoutBinding(uint32_t number, VkDescriptorType type, uint32_t count,
                                           const VkSampler* immutable = nullptr) {
    return {number, type, count, VK_SHADER_STAGE_ALL, immutable};
}

// Returns one entry per descriptor, null where nothing was written, so a comparison also checks
// the binding's size and its untouched elements.
std::vector<VkBuffer> BufferHandles(const DescriptorBinding& binding) {
    std::vector<VkBuffer> handles;
    for (const auto& info : binding.GetBufferInfos()) handles.push_back(info.buffer);
    return handles;
}

TEST_F(DescriptorsTest, WriteRunsOnIntoConsecutiveBindingsOfOneType) {
    // Bindings 0 and 1 share a type, so a write may run from one into the other. Binding 2 differs
    // and marks where such a run has to end.
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4),
                      LayoutBinding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3),
                      LayoutBinding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2)});
    DescriptorSet* set = Allocate(kPool, 0x80, 0x500);
    ASSERT_NE(set, nullptr);
    VkDescriptorBufferInfo infos[5];
    for (uint32_t i = 0; i < 5; ++i) {
        Make<Buffer>(0xb0 + i);
        infos[i] = {As<VkBuffer>(0xb0 + i), 16u * i, 16};
    }
    // Five descriptors from element 2 of binding 0: two fill elements 2 and 3, and the other three
    // go on from element 0 of binding 1 and fill it.
    VkWriteDescriptorSet write = WriteOf(0x500, 0, 2, 5, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    write.pBufferInfo = infos;
    set->Write(write);

    const VkBuffer none = VK_NULL_HANDLE;
    EXPECT_EQ(BufferHandles(BindingOf(set, 0)), (std::vector<VkBuffer>{none, none, infos[0].buffer, infos[1].buffer}));
    EXPECT_EQ(BufferHandles(BindingOf(set, 1)),
              (std::vector<VkBuffer>{infos[2].buffer, infos[3].buffer, infos[4].buffer}));
    EXPECT_EQ(BufferHandles(BindingOf(set, 2)), (std::vector<VkBuffer>{none, none}));
    // The last element of binding 1 took infos[4], whose offset is 16 * 4 = 64. This shows that
    // whole infos move along, not just the handles.
    EXPECT_EQ(BindingOf(set, 1).GetBufferInfos()[2].offset, 64u);
    // The buffers were registered before the write, so their handles resolve to objects. Elements
    // that were not written keep a null reference.
    ASSERT_NE(BindingOf(set, 0).GetBufferRefs()[2], nullptr);
    EXPECT_EQ(BindingOf(set, 0).GetBufferRefs()[2]->GetHandle(), 0xb0u);
    EXPECT_EQ(BindingOf(set, 0).GetBufferRefs()[0], nullptr);

    // The set's own references, then the bindings' in binding order.
    Reported reported;
    set->ForEachReference(&Reported::Callback, reported.User());
    EXPECT_EQ(reported.Handles(), (std::vector<uint64_t>{0x80, kDevice, kPool, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4}));

    // A write of another type than its first binding consumes nothing there.
    VkWriteDescriptorSet mismatched = WriteOf(0x500, 1, 0, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    mismatched.pBufferInfo = infos;
    set->Write(mismatched);
    // Binding 1 holds uniform buffers, so the single storage descriptor passes it by and lands in
    // element 0 of binding 2. Binding 1 still has infos[2] from the first write.
    EXPECT_EQ(BindingOf(set, 2).GetBufferInfos()[0].buffer, infos[0].buffer);
    EXPECT_EQ(BindingOf(set, 1).GetBufferInfos()[0].buffer, infos[2].buffer);
}

TEST_F(DescriptorsTest, InlineBlockWriteSpansBindings) {
    // Counts are bytes here: the two blocks hold 16 and 32 bytes.
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT, 16),
                      LayoutBinding(1, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT, 32)});
    uint8_t data[24];
    std::iota(std::begin(data), std::end(data), uint8_t{1});
    VkWriteDescriptorSetInlineUniformBlockEXT block{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK_EXT};
    block.dataSize = sizeof(data);
    block.pData = data;
    VkWriteDescriptorSetAccelerationStructureKHR unrelated{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};

    // The 24 bytes start at offset 8 of binding 0. Its remaining 8 bytes take values 1 to 8, and
    // values 9 to 24 go to the first 16 bytes of binding 1. All else stays zero.
    std::vector<uint8_t> first(16, 0), second(32, 0);
    std::copy(data, data + 8, first.begin() + 8);
    std::copy(data + 8, data + 24, second.begin());
    // The block is found wherever it stands in the chain.
    for (bool blockFirst : {true, false}) {
        SCOPED_TRACE(blockFirst ? "block first" : "block behind another structure");
        // Each pass gets a set of its own, so bytes written by the first pass cannot satisfy the
        // checks of the second.
        DescriptorSet* set = Allocate(kPool, 0x80, blockFirst ? 0x500 : 0x501);
        VkWriteDescriptorSet write = WriteOf(set->GetHandle(), 0, 8, 24, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT);
        block.pNext = nullptr;
        unrelated.pNext = nullptr;
        if (blockFirst) {
            write.pNext = &block;
        } else {
            unrelated.pNext = &block;
            write.pNext = &unrelated;
        }
        set->Write(write);
        EXPECT_EQ(BindingOf(set, 0).GetInlineUniformBlockData(), first);
        EXPECT_EQ(BindingOf(set, 1).GetInlineUniformBlockData(), second);
    }

    // A chain that loops without a block writes nothing, and the search ends.
    {
        DescriptorSet* looped = Allocate(kPool, 0x80, 0x503);
        VkWriteDescriptorSet write =
            WriteOf(looped->GetHandle(), 0, 8, 24, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT);
        // The structure points to itself, so the chain has no null end. A search that waited for
        // one would hang here.
        unrelated.pNext = &unrelated;
        write.pNext = &unrelated;
        looped->Write(write);
        EXPECT_EQ(BindingOf(looped, 0).GetInlineUniformBlockData(), std::vector<uint8_t>(16, 0));
    }

    // A block shorter than its descriptor count is never read past its end.
    DescriptorSet* set = Allocate(kPool, 0x80, 0x502);
    VkWriteDescriptorSet write = WriteOf(0x502, 0, 8, 24, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT);
    block.pNext = nullptr;
    block.dataSize = 4;
    write.pNext = &block;
    set->Write(write);
    // Only 4 bytes are supplied although the write asks for 24. Values 1 to 4 land at offsets 8 to
    // 11, so byte 11 is 4, byte 12 is still zero and binding 1 gets nothing.
    EXPECT_EQ(BindingOf(set, 0).GetInlineUniformBlockData()[11], 4);
    EXPECT_EQ(BindingOf(set, 0).GetInlineUniformBlockData()[12], 0);
    EXPECT_EQ(BindingOf(set, 1).GetInlineUniformBlockData(), std::vector<uint8_t>(32, 0));
}

TEST_F(DescriptorsTest, ImmutableSamplersStayAcrossWritesAndRecycling) {
    for (uint64_t handle : {0x51, 0x52, 0x53}) Make<Sampler>(handle);
    Make<ImageView>(0x61);
    const VkSampler immutable[] = {As<VkSampler>(0x51), As<VkSampler>(0x52)};
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, immutable),
                      LayoutBinding(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1)});
    DescriptorSet* set = Allocate(kPool, 0x80, 0x500);
    // Nothing has been written yet: allocation alone puts the immutable samplers and their
    // references in place.
    EXPECT_EQ(BindingOf(set, 0).GetImageInfos()[1].sampler, immutable[1]);
    EXPECT_EQ(BindingOf(set, 0).GetSamplerRefs()[1]->GetHandle(), 0x52u);

    // The same info goes to both bindings. Binding 0 takes the view and layout but keeps its
    // immutable sampler 0x51; binding 1 has none and takes 0x53.
    const VkDescriptorImageInfo image{As<VkSampler>(0x53), As<VkImageView>(0x61), VK_IMAGE_LAYOUT_GENERAL};
    for (uint32_t binding : {0u, 1u}) {
        VkWriteDescriptorSet write = WriteOf(0x500, binding, 0, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
        write.pImageInfo = &image;
        set->Write(write);
    }
    const VkDescriptorImageInfo kept = BindingOf(set, 0).GetImageInfos()[0];
    EXPECT_EQ(kept.sampler, immutable[0]);
    EXPECT_EQ(kept.imageView, image.imageView);
    EXPECT_EQ(kept.imageLayout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(BindingOf(set, 0).GetSamplerRefs()[0]->GetHandle(), 0x51u);
    EXPECT_EQ(BindingOf(set, 1).GetImageInfos()[0].sampler, image.sampler);
    EXPECT_EQ(BindingOf(set, 1).GetSamplerRefs()[0]->GetHandle(), 0x53u);

    // Freed, its storage waits in the pool; the next set of the layout takes it
    // back zeroed, with the immutable samplers in place.
    Free(kPool, {0x500});
    EXPECT_EQ(Pool(kPool)->GetCachedBindingMaps(0x80), 1u);
    DescriptorSet* next = Allocate(kPool, 0x80, 0x501);
    // The count falls from 1 to 0, which shows that the new set took the waiting storage and did
    // not get storage built afresh.
    EXPECT_EQ(Pool(kPool)->GetCachedBindingMaps(0x80), 0u);
    const VkDescriptorImageInfo fresh = BindingOf(next, 0).GetImageInfos()[0];
    EXPECT_EQ(fresh.sampler, immutable[0]);
    EXPECT_EQ(fresh.imageView, VK_NULL_HANDLE);
    EXPECT_EQ(BindingOf(next, 0).GetImageViewRefs()[0], nullptr);
    // Binding 1 has no immutable sampler to restore, so 0x53 and its reference from the former set
    // must be gone.
    EXPECT_EQ(BindingOf(next, 1).GetImageInfos()[0].sampler, VK_NULL_HANDLE);
    EXPECT_EQ(BindingOf(next, 1).GetSamplerRefs()[0], nullptr);
}

TEST_F(DescriptorsTest, Copies) {
    // Binding 3 has the same type as 0 and 1 but lies behind the acceleration structures. It shows
    // whether a copy stops at binding 2 or skips over it.
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4),
                      LayoutBinding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3),
                      LayoutBinding(2, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 2),
                      LayoutBinding(3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
    DescriptorSet* source = Allocate(kPool, 0x80, 0x500);
    VkDescriptorBufferInfo infos[8];
    // These buffers are never registered, so the sets hold handle values with null references, and
    // a copy must cope with that.
    for (uint32_t i = 0; i < 8; ++i) infos[i] = {As<VkBuffer>(0xb0 + i), i, 4};
    // Seven descriptors fill bindings 0 and 1 exactly, 4 + 3: infos 0 to 3 go to the first and 4
    // to 6 to the second. Binding 3 needs a write of its own.
    VkWriteDescriptorSet write = WriteOf(0x500, 0, 0, 7, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    write.pBufferInfo = infos;
    source->Write(write);
    VkWriteDescriptorSet last = WriteOf(0x500, 3, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    last.pBufferInfo = &infos[7];
    source->Write(last);

    struct Case {
        const char* what;
        uint32_t srcBinding, srcElement, dstBinding, dstElement, count;
        std::vector<VkBuffer> binding0, binding1;
    };
    const VkBuffer o = VK_NULL_HANDLE;
    const auto b = [&](int i) { return infos[i].buffer; };
    // In the second case the source yields b(3) from binding 0, then b(4) to b(6) from binding 1.
    // The destination has two places left in binding 0, for b(3) and b(4), and binding 1 takes the
    // rest. In the third, binding 1 has room for two from element 1, so b(4) and b(5) arrive and
    // b(6) is dropped, whatever the count of 9 says.
    const Case cases[] = {
        {"one descriptor", 0, 1, 0, 2, 1, {o, o, b(1), o}, {o, o, o}},
        {"across bindings on both sides", 0, 3, 0, 2, 4, {o, o, b(3), b(4)}, {b(5), b(6), o}},
        {"count beyond the bindings", 1, 0, 1, 1, 9, {o, o, o, o}, {o, b(4), b(5)}},
        {"nothing", 0, 0, 0, 0, 0, {o, o, o, o}, {o, o, o}},
    };
    uint64_t next = 0x600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh set for each case, so elements expected to be null have not been filled by an
        // earlier one.
        DescriptorSet* destination = Allocate(kPool, 0x80, next++);
        VkCopyDescriptorSet copy{VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET};
        copy.srcSet = As<VkDescriptorSet>(0x500);
        copy.srcBinding = c.srcBinding;
        copy.srcArrayElement = c.srcElement;
        copy.dstSet = As<VkDescriptorSet>(destination->GetHandle());
        copy.dstBinding = c.dstBinding;
        copy.dstArrayElement = c.dstElement;
        copy.descriptorCount = c.count;
        CopyDescriptorSet(destination, copy);
        EXPECT_EQ(BufferHandles(BindingOf(destination, 0)), c.binding0);
        EXPECT_EQ(BufferHandles(BindingOf(destination, 1)), c.binding1);
        // Acceleration structures stop a copy that reaches them.
        EXPECT_EQ(BufferHandles(BindingOf(destination, 3)), std::vector<VkBuffer>{o});
        for (const auto& reference : BindingOf(destination, 0).GetBufferRefs()) EXPECT_EQ(reference, nullptr);
    }

    DescriptorSet* destination = Allocate(kPool, 0x80, next++);
    VkCopyDescriptorSet copy{VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET};
    copy.srcSet = As<VkDescriptorSet>(0x500);
    copy.srcBinding = 2;
    copy.dstSet = As<VkDescriptorSet>(destination->GetHandle());
    copy.dstBinding = 2;
    copy.descriptorCount = 3;
    // This copy starts on the acceleration structures. Its count of 3 exceeds their 2 elements,
    // yet nothing may spill into the uniform buffer of binding 3.
    CopyDescriptorSet(destination, copy);
    EXPECT_EQ(BufferHandles(BindingOf(destination, 3)), std::vector<VkBuffer>{o});
}

TEST_F(DescriptorsTest, TemplateUpdates) {
    Make<Buffer>(0xb1);
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT, 16),
                      LayoutBinding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2),
                      LayoutBinding(2, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1)});
    DescriptorSet* set = Allocate(kPool, 0x80, 0x500);

    // Inline bytes at 16; two buffer infos at 41 and 81 (stride 40, unaligned);
    // a buffer view at 120.
    uint8_t data[160] = {};
    std::iota(data + 16, data + 28, uint8_t{100});
    const VkDescriptorBufferInfo buffers[] = {{As<VkBuffer>(0xb1), 8, 16}, {As<VkBuffer>(0xb2), 24, 32}};
    // The offsets 41 and 81 are not aligned for the structure, so the bytes are placed with
    // memcpy. The update likewise cannot rely on alignment when it reads them.
    std::memcpy(data + 41, &buffers[0], sizeof(buffers[0]));
    std::memcpy(data + 81, &buffers[1], sizeof(buffers[1]));
    const VkBufferView view = As<VkBufferView>(0xc1);
    std::memcpy(data + 120, &view, sizeof(view));
    // Each entry gives binding, first element, count, type, offset and stride; element k is read
    // at offset + k * stride, so the second buffer info is at 41 + 40 = 81. For the inline block
    // the count of 12 is in bytes, and its stride plays no part.
    const VkDescriptorUpdateTemplateEntry entries[] = {
        {0, 0, 12, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT, 16, 0},
        {1, 0, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 41, 40},
        {2, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 120, 8},
    };
    VkDescriptorUpdateTemplateCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO};
    info.descriptorUpdateEntryCount = 3;
    info.pDescriptorUpdateEntries = entries;
    Make<DescriptorUpdateTemplate>(0x90)->Init(Dev(), &info, nullptr);

    UpdateDescriptorSetWithTemplateState(Dev(), As<VkDescriptorSet>(0x500), As<VkDescriptorUpdateTemplate>(0x90), data);
    std::vector<uint8_t> expected(16, 0);
    // Bytes 100 to 111 fill the first 12 of the 16; the last 4 stay zero because the entry does
    // not cover them.
    std::iota(expected.begin(), expected.begin() + 12, uint8_t{100});
    EXPECT_EQ(BindingOf(set, 0).GetInlineUniformBlockData(), expected);
    EXPECT_EQ(BufferHandles(BindingOf(set, 1)), (std::vector<VkBuffer>{buffers[0].buffer, buffers[1].buffer}));
    EXPECT_EQ(BindingOf(set, 1).GetBufferInfos()[1].range, 32u);
    EXPECT_EQ(BindingOf(set, 1).GetBufferRefs()[0]->GetHandle(), 0xb1u);
    // No buffer 0xb2 was made: its handle is recorded all the same, but there is no object to
    // refer to.
    EXPECT_EQ(BindingOf(set, 1).GetBufferRefs()[1], nullptr);
    EXPECT_EQ(BindingOf(set, 2).GetTexelBufferViews()[0], view);

    // Unknown set or template, or no data: nothing.
    UpdateDescriptorSetWithTemplateState(Dev(), As<VkDescriptorSet>(0x500), As<VkDescriptorUpdateTemplate>(0x91), data);
    UpdateDescriptorSetWithTemplateState(Dev(), As<VkDescriptorSet>(0x500), As<VkDescriptorUpdateTemplate>(0x90),
                                         nullptr);
}

TEST_F(DescriptorsTest, FreeAndResetUnregisterTheirSets) {
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
    // Allocated out of order on purpose, so that the ascending list below cannot be the order of
    // allocation.
    for (uint64_t set : {0x503, 0x501, 0x502}) Allocate(kPool, 0x80, set);
    Allocate(kOtherPool, 0x80, 0x510);
    EXPECT_EQ(Listed(kPool), (std::vector<uint64_t>{0x501, 0x502, 0x503}));

    Free(kPool, {0x502, 0x510, 0});  // a set of another pool and a null handle are skipped
    EXPECT_EQ(Listed(kPool), (std::vector<uint64_t>{0x501, 0x503}));
    EXPECT_EQ(FindHandle(0x502), nullptr);
    EXPECT_NE(FindHandle(0x510), nullptr);

    Free(kPool, {});  // a count of 0 frees them all
    EXPECT_TRUE(Listed(kPool).empty());
    EXPECT_EQ(FindHandle(0x501), nullptr);
    EXPECT_EQ(FindHandle(0x503), nullptr);

    ReleaseAllDescriptorSetsState(Dev(), As<VkDescriptorPool>(kOtherPool));
    EXPECT_EQ(FindHandle(0x510), nullptr);
    // The three sets freed from this pool each left a map, one from the first call and two from
    // the freeing of all. The other pool's set adds none here.
    EXPECT_EQ(Pool(kPool)->GetCachedBindingMaps(0x80), 3u);
}

// Two trackers observe one allocation: the set is listed once, and the pool
// never lists a set that has died.
TEST_F(DescriptorsTest, SeveralObserversOfOneAllocation) {
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
    DescriptorSet* set = Allocate(kPool, 0x80, 0x500);
    // A second report of the same handle gives back the existing object, not a replacement, so
    // pointers and contents held since the first report stay good.
    EXPECT_EQ(Allocate(kPool, 0x80, 0x500), set);
    Allocate(kPool, 0x80, 0x501);
    EXPECT_EQ(Listed(kPool), (std::vector<uint64_t>{0x500, 0x501}));

    Free(kPool, {0x500});
    Free(kPool, {0x500});  // the second observer's free finds nothing
    EXPECT_EQ(Listed(kPool), (std::vector<uint64_t>{0x501}));

    // A set that dies by any other way leaves the list too.
    GetHandleRegistry().Unregister(0x501);
    // This set was not freed through the pool, so its own end has to take it off the list. An
    // entry left behind would be a pointer to a dead object, which Listed would follow.
    EXPECT_TRUE(Listed(kPool).empty());
}

// A layout that dies while maps of it wait in a pool's cache, and a new
// layout that gets its handle value.
TEST_F(DescriptorsTest, CacheNeverHandsOutADeadLayoutsMaps) {
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2)});
    Allocate(kPool, 0x80, 0x500);
    Free(kPool, {0x500});
    EXPECT_EQ(Pool(kPool)->GetCachedBindingMaps(0x80), 1u);
    // The weak watch shows that maps waiting in the cache do not keep their layout alive: it must
    // expire at once when the layout is unregistered.
    auto dead = Watch(FindHandle(0x80));
    GetHandleRegistry().Unregister(0x80);
    ASSERT_TRUE(dead.expired());

    // The new layout has the same handle value but other types and counts. A cache that matched by
    // value alone would hand out the old map with its two uniform buffers.
    MakeLayout(
        0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 5), LayoutBinding(3, VK_DESCRIPTOR_TYPE_SAMPLER, 1)});
    DescriptorSet* set = Allocate(kPool, 0x80, 0x501);
    ASSERT_EQ(set->GetBindings().size(), 2u);
    EXPECT_EQ(BindingOf(set, 0).GetLayoutBinding().descriptorType, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
    EXPECT_EQ(BindingOf(set, 0).GetImageInfos().size(), 5u);
    EXPECT_TRUE(BindingOf(set, 0).GetBufferInfos().empty());

    // A set whose layout the application destroyed first does not feed the cache.
    Make<Buffer>(0x1)->AddReference(set);
    // The buffer made above references the set, so the set lives on as a zombie and in turn keeps
    // its layout. That is why the layout is still found below, in the destroyed state.
    GetHandleRegistry().Unregister(0x501);
    GetHandleRegistry().Unregister(0x80);
    EXPECT_EQ(FindHandleAs<DescriptorSetLayout>(0x80)->GetState(), kStateDestroyed);
    // Dropping the holder releases the set. Its maps would normally go to the pool's cache, but
    // the layout is already destroyed, so the count stays 0.
    GetHandleRegistry().Unregister(0x1);
    EXPECT_EQ(FindHandle(0x501), nullptr);
    EXPECT_EQ(Pool(kPool)->GetCachedBindingMaps(0x80), 0u);
}

// A layout initialised again (a handle value reused while tracking was off)
// keeps its older sets' bindings readable and gives new sets the new bindings.
TEST_F(DescriptorsTest, LayoutInitialisedAgainKeepsOlderSetsValid) {
    DescriptorSetLayout* layout = MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2)});
    DescriptorSet* older = Allocate(kPool, 0x80, 0x500);
    // This set is allocated only to be freed, which leaves one map of the old bindings in the
    // cache for the second Init to outdate.
    Allocate(kPool, 0x80, 0x501);
    Free(kPool, {0x501});
    ASSERT_EQ(Pool(kPool)->GetCachedBindingMaps(0x80), 1u);

    const std::vector<VkDescriptorSetLayoutBinding> bindings = {LayoutBinding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 5)};
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = 1;
    info.pBindings = bindings.data();
    // The same object is initialised twice, so neither its address nor its handle tells old maps
    // from new ones.
    layout->Init(Dev(), &info, nullptr);

    // The older set goes on reading the first create info, so Init must not overwrite or release
    // that while a set still uses it.
    EXPECT_EQ(BindingOf(older, 0).GetLayoutBinding().descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    EXPECT_EQ(BindingOf(older, 0).GetCount(), 2u);
    DescriptorSet* newer = Allocate(kPool, 0x80, 0x502);
    EXPECT_EQ(BindingOf(newer, 0).GetLayoutBinding().descriptorType, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
    EXPECT_EQ(BindingOf(newer, 0).GetImageInfos().size(), 5u);
    // The older set's maps do not go back to the cache of the new create info.
    Free(kPool, {0x500});
    // Zero covers two cases: the map cached before the second Init was dropped or never reused,
    // and the older set's map was turned away.
    EXPECT_EQ(Pool(kPool)->GetCachedBindingMaps(0x80), 0u);
    Free(kPool, {0x502});
    // Maps built from the current bindings are cached as usual.
    EXPECT_EQ(Pool(kPool)->GetCachedBindingMaps(0x80), 1u);
}

// After the registry's clearing, a set kept alive from outside (as a command
// buffer's recorded references keep it) keeps what it references, its layout
// and pool among them, so its bindings stay readable; both go with the set.
TEST_F(DescriptorsTest, SetDyingAfterItsPoolAndLayout) {
    Make<Buffer>(0xb0);
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
    DescriptorSet* set = Allocate(kPool, 0x80, 0x500);
    const VkDescriptorBufferInfo info{As<VkBuffer>(0xb0), 0, 4};
    VkWriteDescriptorSet write = WriteOf(0x500, 0, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    write.pBufferInfo = &info;
    set->Write(write);

    // The first pass uses the set written above. It ends with an empty registry, so the second
    // pass builds device, pool, layout and set again.
    for (bool keepPool : {false, true}) {
        SCOPED_TRACE(keepPool ? "the pool kept, the layout gone" : "pool and layout gone");
        if (keepPool) {
            GetHandleRegistry().Clear();
            Make<Device>(kDevice);
            MakePool(kPool);
            MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
            // The pointer from the first pass is dead by now and has to be replaced before
            // anything uses it.
            set = Allocate(kPool, 0x80, 0x500);
        }
        // This shared pointer plays the part of the recorded reference. After the clearing it
        // alone keeps the set alive, and thereby the raw pointer used below.
        std::shared_ptr<Object> recorded = set->shared_from_this();
        std::shared_ptr<Object> pool = keepPool ? FindHandle(kPool)->shared_from_this() : nullptr;
        auto layout = Watch(FindHandle(0x80));
        auto poolWatch = Watch(FindHandle(kPool));
        GetHandleRegistry().Clear();
        EXPECT_FALSE(layout.expired());
        EXPECT_EQ(BindingOf(set, 0).GetLayoutBinding().descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
        recorded.reset();  // the set dies last; its layout and pool go with it
        EXPECT_TRUE(layout.expired());
        // With nobody else holding it, the pool goes together with the set; in the second pass the
        // local pointer keeps it.
        EXPECT_EQ(poolWatch.expired(), !keepPool);
        if (pool) {
            // The surviving pool must neither list the dead set nor have taken its maps into the
            // cache.
            EXPECT_TRUE(static_cast<DescriptorPool&>(*pool).GetSets().empty());
            EXPECT_EQ(static_cast<DescriptorPool&>(*pool).GetCachedBindingMaps(0x80), 0u);
        }
    }
}

TEST_F(DescriptorsTest, UnknownObjectsDoNothing) {
    MakeLayout(0x80, {LayoutBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)});
    EXPECT_EQ(Allocate(0xbad, 0x80, 0x500), nullptr);   // unknown pool
    DescriptorSet* set = Allocate(kPool, 0x81, 0x501);  // unknown layout: a set without bindings
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->GetBindings().empty());
    // Having no bindings does not matter to the pool: the set is listed like any other.
    EXPECT_EQ(Listed(kPool), (std::vector<uint64_t>{0x501}));
    Make<Event>(0x502);
    EXPECT_EQ(Allocate(kPool, 0x80, 0x502), nullptr);  // the value belongs to another type
    Free(0xbad, {0x501});
    // The set exists, but a free that names an unknown pool must leave it alone.
    EXPECT_NE(FindHandle(0x501), nullptr);
    // Null create info and a null handle array must simply be ignored; getting past this call is
    // the check.
    AllocateDescriptorSetsState(Dev(), nullptr, nullptr);
}

}  // namespace
}  // namespace zuv::vulkan::test
