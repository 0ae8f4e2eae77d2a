#include "objects/layout_grid.h"

#include <algorithm>

namespace zuv::vulkan {
namespace {

// Last index of [base, base + count) inside [0, size), or false when empty;
// the sum is taken in 64 bits so VK_REMAINING_* cannot wrap.
bool LastInside(uint32_t base, uint32_t count, uint32_t size, uint32_t& last) {
    if (count == 0 || base >= size) return false;
    // With base 2, the remaining count 0xFFFFFFFF and size 5, the sum is 4294967296, which 32 bits
    // would turn into 0; the minimum gives 4. Size is at least 1 here, so size - 1 cannot wrap.
    last = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + count - 1, size - 1));
    return true;
}

}  // namespace

SubresourceLayoutGrid::SubresourceLayoutGrid(uint32_t mipLevels, uint32_t arrayLayers, VkImageLayout layout) {
    const uint64_t cells = uint64_t{mipLevels} * arrayLayers;
    // Both sizes stay zero, so a grid of 0 levels and 6 layers equals a default one.
    if (cells == 0) return;
    layouts_.assign(static_cast<size_t>(cells), layout);
    mipLevels_ = mipLevels;
    arrayLayers_ = arrayLayers;
}

VkImageLayout& SubresourceLayoutGrid::At(const VkImageSubresource& subresource) {
    scratch_ = VK_IMAGE_LAYOUT_UNDEFINED;
    if (subresource.mipLevel < mipLevels_ && subresource.arrayLayer < arrayLayers_) {
        return layouts_[size_t{subresource.arrayLayer} * mipLevels_ + subresource.mipLevel];
    }
    return scratch_;
}

VkImageLayout SubresourceLayoutGrid::At(const VkImageSubresource& subresource) const {
    if (subresource.mipLevel < mipLevels_ && subresource.arrayLayer < arrayLayers_) {
        return layouts_[size_t{subresource.arrayLayer} * mipLevels_ + subresource.mipLevel];
    }
    return VK_IMAGE_LAYOUT_UNDEFINED;
}

void SubresourceLayoutGrid::SetRange(const VkImageSubresourceRange& range, VkImageLayout layout) {
    uint32_t lastLevel = 0;
    uint32_t lastLayer = 0;
    if (!LastInside(range.baseMipLevel, range.levelCount, mipLevels_, lastLevel) ||
        !LastInside(range.baseArrayLayer, range.layerCount, arrayLayers_, lastLayer)) {
        return;
    }
    for (uint32_t layer = range.baseArrayLayer; layer <= lastLayer; ++layer) {
        VkImageLayout* row = layouts_.data() + size_t{layer} * mipLevels_;
        // Levels of a layer are contiguous, so one fill per layer is enough: with 4 levels, layer
        // 2 and levels 1 to 3 it sets cells 9 to 11.
        std::fill(row + range.baseMipLevel, row + lastLevel + 1, layout);
    }
}

}  // namespace zuv::vulkan
