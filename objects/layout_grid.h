// One VkImageLayout per mip level and array layer of an image.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vulkan.h"

namespace zuv::vulkan {

class SubresourceLayoutGrid {
public:
    SubresourceLayoutGrid() = default;
    // A zero product gives an empty grid.
    SubresourceLayoutGrid(uint32_t mipLevels, uint32_t arrayLayers, VkImageLayout layout);

    // The cell of the subresource; outside the grid, the grid's scratch cell
    // (reads UNDEFINED, writes go nowhere), which its callers' lock guards as
    // it guards the cells. The aspect is not used.
    VkImageLayout& At(const VkImageSubresource& subresource);
    VkImageLayout At(const VkImageSubresource& subresource) const;

    // Every cell of the range inside the grid, VK_REMAINING_* and over-long
    // counts clipped to the grid's end.
    void SetRange(const VkImageSubresourceRange& range, VkImageLayout layout);

    uint32_t GetMipLevels() const { return mipLevels_; }
    uint32_t GetArrayLayers() const { return arrayLayers_; }
    // Layer-major: the cell of level m, layer l is element l * mipLevels + m.
    const std::vector<VkImageLayout>& GetLayouts() const { return layouts_; }

    bool operator==(const SubresourceLayoutGrid& other) const {
        return mipLevels_ == other.mipLevels_ && arrayLayers_ == other.arrayLayers_ && layouts_ == other.layouts_;
    }

private:
    uint32_t mipLevels_ = 0;
    uint32_t arrayLayers_ = 0;
    std::vector<VkImageLayout> layouts_;
    // Not a thread_local: under MinGW those hold winpthreads records that
    // outlive the library.
    VkImageLayout scratch_ = VK_IMAGE_LAYOUT_UNDEFINED;
};

}  // namespace zuv::vulkan
