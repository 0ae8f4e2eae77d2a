// Memory binding and mapping, and the per-subresource layout grid.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "objects/memory.h"
#include "objects_fixture.h"

namespace zuv::vulkan::test {
namespace {

using LayoutGridTest = ::testing::Test;
using MemoryTest = ObjectsTest;

TEST(LayoutGridTest, CellsAndTheScratchCell) {
    // Three levels by two layers make six cells, stored layer after layer: level 2 of layer 1 is
    // cell 1 * 3 + 2 = 5, the last one.
    SubresourceLayoutGrid grid(3, 2, VK_IMAGE_LAYOUT_UNDEFINED);
    grid.At({VK_IMAGE_ASPECT_COLOR_BIT, 2, 1}) = VK_IMAGE_LAYOUT_GENERAL;
    std::vector<VkImageLayout> expected(6, VK_IMAGE_LAYOUT_UNDEFINED);
    expected[5] = VK_IMAGE_LAYOUT_GENERAL;
    EXPECT_EQ(grid.GetLayouts(), expected);

    // Each subresource is just one step outside, level 3 of 3 or layer 2 of 2. Without a bounds
    // check, level 3 of layer 0 would land on cell 3, which belongs to level 0 of layer 1, and
    // layer 2 would start at cell 6, past the end.
    for (const VkImageSubresource outside : {VkImageSubresource{0, 3, 0}, VkImageSubresource{0, 0, 2}}) {
        grid.At(outside) = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;  // lands in the scratch cell
        // The value just written must not be read back: an access outside the grid yields
        // UNDEFINED each time, whatever was stored there before. The const overload has to agree.
        EXPECT_EQ(grid.At(outside), VK_IMAGE_LAYOUT_UNDEFINED);
        EXPECT_EQ(std::as_const(grid).At(outside), VK_IMAGE_LAYOUT_UNDEFINED);
    }
    // None of the writes outside may have reached a real cell.
    EXPECT_EQ(grid.GetLayouts(), expected);

    // Zero levels times four layers leave no cells at all, whatever the initial layout.
    const SubresourceLayoutGrid empty(0, 4, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(empty.GetMipLevels(), 0u);
    EXPECT_TRUE(empty.GetLayouts().empty());
}

TEST(LayoutGridTest, SetRangeClipsToTheGrid) {
    struct Case {
        const char* what;
        VkImageSubresourceRange range;
        std::set<std::pair<uint32_t, uint32_t>> cells;  // (level, layer) set
    };
    // The grid has 4 levels and 5 layers, and a range reads aspect, base level, level count, base
    // layer, layer count. Base level 1 with count 10 clips to levels 1 to 3, and base layer 4 with
    // count 7 to layer 4. For the wrapping count, 3 + 0xffffffff is 2 in 32 bits, an end below the
    // base, yet level 3 must still be set.
    const Case cases[] = {
        {"remaining levels and layers",
         {0, 2, VK_REMAINING_MIP_LEVELS, 3, VK_REMAINING_ARRAY_LAYERS},
         {{2, 3}, {3, 3}, {2, 4}, {3, 4}}},
        {"counts past the end", {0, 1, 10, 4, 7}, {{1, 4}, {2, 4}, {3, 4}}},
        {"a count that would wrap", {0, 3, 0xffffffffu, 0, 1}, {{3, 0}}},
        {"an inner block", {0, 1, 2, 1, 2}, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
        {"no levels", {0, 0, 0, 0, 5}, {}},
        {"no layers", {0, 0, 4, 0, 0}, {}},
        {"base level beyond", {0, 4, 1, 0, 1}, {}},
        {"base layer beyond", {0, 0, 1, 5, VK_REMAINING_ARRAY_LAYERS}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new grid for each case, so that cells set by an earlier range cannot hide a missing
        // write.
        SubresourceLayoutGrid grid(4, 5, VK_IMAGE_LAYOUT_UNDEFINED);
        grid.SetRange(c.range, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        for (uint32_t layer = 0; layer < 5; ++layer) {
            for (uint32_t level = 0; level < 4; ++level) {
                // All 20 cells are compared, not just the expected ones, so a write outside the
                // clipped range fails as well. Level 1 of layer 4, for example, is cell 4 * 4 + 1
                // = 17.
                const bool set = c.cells.count({level, layer}) != 0;
                EXPECT_EQ(grid.GetLayouts()[layer * 4 + level],
                          set ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED)
                    << "level " << level << " layer " << layer;
            }
        }
    }
}

TEST_F(MemoryTest, ImageGridFollowsItsCreateInfoAndSubmissions) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.mipLevels = 1;
    info.arrayLayers = 6;
    // A layout other than UNDEFINED, so that the six cells checked below can only have it from the
    // create info.
    info.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
    Image* image = Make<Image>(0x10);
    EXPECT_EQ(image->GetLayoutGrid().GetLayouts().size(), 0u);  // empty until Init
    image->Init(As<VkDevice>(0x1), &info, nullptr);
    EXPECT_EQ(image->GetLayoutGrid().GetLayouts(), std::vector<VkImageLayout>(6, VK_IMAGE_LAYOUT_PREINITIALIZED));
    // The new grid replaces the old one as a whole, shape included: one level by six layers
    // becomes two levels by one layer. Level 2 is then outside and reads as UNDEFINED.
    image->SetLayoutGrid(SubresourceLayoutGrid(2, 1, VK_IMAGE_LAYOUT_GENERAL));
    EXPECT_EQ(image->GetLayoutGrid(), SubresourceLayoutGrid(2, 1, VK_IMAGE_LAYOUT_GENERAL));
    EXPECT_EQ(image->GetLayout({VK_IMAGE_ASPECT_COLOR_BIT, 1, 0}), VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(image->GetLayout({VK_IMAGE_ASPECT_COLOR_BIT, 2, 0}), VK_IMAGE_LAYOUT_UNDEFINED);
}

// Runs the same checks for buffers and images, which differ only in their object type, handle type
// and bind function.
template <typename Resource, typename VulkanHandle>
void CheckBinding(void (*bind)(VkDevice, VulkanHandle, VkDeviceMemory, VkDeviceSize)) {
    Resource* resource = Make<Resource>(0x10);
    DeviceMemory* first = Make<DeviceMemory>(0x20);
    DeviceMemory* second = Make<DeviceMemory>(0x21);
    bind(VK_NULL_HANDLE, As<VulkanHandle>(0x10), As<VkDeviceMemory>(0x99), 8);  // memory never seen
    EXPECT_EQ(resource->GetMemory(), nullptr);
    EXPECT_TRUE(resource->GetReferences().empty());
    bind(VK_NULL_HANDLE, As<VulkanHandle>(0x98), As<VkDeviceMemory>(0x20), 8);  // resource never seen
    // A use count still at 1 shows that a bind to an unknown resource takes no reference to the
    // memory.
    EXPECT_EQ(first->GetStatus().useCount, 1u);

    bind(VK_NULL_HANDLE, As<VulkanHandle>(0x10), As<VkDeviceMemory>(0x20), 256);
    EXPECT_EQ(resource->GetMemory(), first);
    EXPECT_EQ(resource->GetOffset(), 256u);
    // A second bind replaces the current memory and offset but only adds to the references, so the
    // resource now holds both memories.
    bind(VK_NULL_HANDLE, As<VulkanHandle>(0x10), As<VkDeviceMemory>(0x21), 512);
    EXPECT_EQ(resource->GetMemory(), second);
    EXPECT_EQ(resource->GetOffset(), 512u);
    EXPECT_EQ(Handles(resource->GetReferences()), (std::vector<uint64_t>{0x20, 0x21}));  // the earlier one stays

    // The bound memory outlives its destruction by the application.
    GetHandleRegistry().Unregister(0x21);
    // The resource's reference keeps the memory findable under its handle after it is
    // unregistered; only its state changes to destroyed.
    EXPECT_EQ(FindHandle(0x21), second);
    EXPECT_EQ(second->GetState(), kStateDestroyed);
}

TEST_F(MemoryTest, BufferBinding) { CheckBinding<Buffer, VkBuffer>(&BindBufferMemoryState); }
TEST_F(MemoryTest, ImageBinding) { CheckBinding<Image, VkImage>(&BindImageMemoryState); }

TEST_F(MemoryTest, MappingAndTheModifiedMark) {
    DeviceMemory* memory = Make<DeviceMemory>(0x20);
    const VkDeviceMemory handle = As<VkDeviceMemory>(0x20);
    // New memory starts out marked as modified, before any mapping.
    EXPECT_EQ(memory->GetModified(), 1u);

    int target = 0;
    void* data = &target;
    // The state takes the address of the pointer, as vkMapMemory does, and keeps the pointer found
    // there. VK_WHOLE_SIZE is stored as given and not turned into a byte count.
    MapMemoryState(VK_NULL_HANDLE, handle, 64, VK_WHOLE_SIZE, 0, &data);
    EXPECT_EQ(memory->GetMappedOffset(), 64u);
    EXPECT_EQ(memory->GetMappedSize(), VK_WHOLE_SIZE);
    EXPECT_EQ(memory->GetMappedData(), &target);
    // Resetting clears the mark only while the memory is mapped, which it is here.
    memory->ResetModified();
    EXPECT_EQ(memory->GetModified(), 0u);
    memory->MarkModified();
    EXPECT_EQ(memory->GetModified(), 1u);

    // The mark is cleared first, so that the 1 read after the unmap can only come from the unmap
    // itself.
    memory->ResetModified();
    UnmapMemoryState(VK_NULL_HANDLE, handle);
    EXPECT_EQ(memory->GetModified(), 1u);
    EXPECT_EQ(memory->GetMappedOffset(), 0u);
    EXPECT_EQ(memory->GetMappedSize(), 0u);
    EXPECT_EQ(memory->GetMappedData(), nullptr);
    memory->ResetModified();
    EXPECT_EQ(memory->GetModified(), 1u);  // memory that is not mapped stays marked

    MapMemoryState(VK_NULL_HANDLE, handle, 0, 128, 0, &data);
    memory->ResetModified();
    // With no pointer to read, the memory ends up without mapped data and is marked again,
    // although the mark was cleared just before.
    MapMemoryState(VK_NULL_HANDLE, handle, 0, 128, 0, nullptr);
    EXPECT_EQ(memory->GetMappedData(), nullptr);
    EXPECT_EQ(memory->GetModified(), 1u);
    MapMemoryState(VK_NULL_HANDLE, As<VkDeviceMemory>(0x99), 0, 1, 0, &data);  // unknown: nothing
    UnmapMemoryState(VK_NULL_HANDLE, As<VkDeviceMemory>(0x99));
}

}  // namespace
}  // namespace zuv::vulkan::test
