// The storage of one descriptor-set binding: what the application last wrote
// into it, with shared references to the objects the descriptors name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "objects/object_records.h"
#include "platform/vulkan.h"

namespace zuv::vulkan {

class Buffer;
class BufferView;
class ImageView;
class Sampler;

enum class DescriptorGroup { Image, Texel, Buffer, Inline, Other };

DescriptorGroup GetDescriptorGroup(VkDescriptorType type);

class DescriptorBinding {
public:
    explicit DescriptorBinding(const VkDescriptorSetLayoutBinding* binding);

    // Applies the write from write.dstArrayElement on; returns the descriptors
    // (inline blocks: bytes) it consumed.
    uint32_t Write(const VkWriteDescriptorSet& write);
    // Back to the state right after construction, immutable samplers included.
    void Reset();
    void ForEachReference(ObjectInfoCallback callback, uint64_t userData) const;
    // Visits the object of every filled descriptor, in report order.
    template <typename Visit>
    void ForEachReferenced(Visit&& visit) const {
        auto each = [&](const auto& references) {
            for (const auto& reference : references) {
                if (reference) visit(reference);
            }
        };
        switch (GetDescriptorGroup(GetType())) {
            case DescriptorGroup::Texel:
                each(texelBufferViewRefs);
                break;
            case DescriptorGroup::Buffer:
                each(bufferRefs);
                break;
            case DescriptorGroup::Image:
                each(imageViewRefs);
                each(samplerRefs);
                break;
            default:
                break;
        }
    }

    VkDescriptorSetLayoutBinding GetLayoutBinding() const;
    const VkDescriptorSetLayoutBinding* GetLayoutBindingPointer() const { return layoutBinding; }
    // Descriptors of the group (bytes of an inline block); 0 without a layout.
    uint32_t GetCount() const { return layoutBinding ? layoutBinding->descriptorCount : 0; }
    VkDescriptorType GetType() const {
        return layoutBinding ? layoutBinding->descriptorType : VK_DESCRIPTOR_TYPE_MAX_ENUM;
    }
    bool HasImmutableSamplers() const { return layoutBinding && layoutBinding->pImmutableSamplers; }

    const std::vector<VkDescriptorBufferInfo>& GetBufferInfos() const { return bufferInfos; }
    const std::vector<VkDescriptorImageInfo>& GetImageInfos() const { return imageInfos; }
    const std::vector<VkBufferView>& GetTexelBufferViews() const { return texelBufferViews; }
    const std::vector<uint8_t>& GetInlineUniformBlockData() const { return inlineData; }
    const std::vector<std::shared_ptr<Buffer>>& GetBufferRefs() const { return bufferRefs; }
    const std::vector<std::shared_ptr<ImageView>>& GetImageViewRefs() const { return imageViewRefs; }
    const std::vector<std::shared_ptr<Sampler>>& GetSamplerRefs() const { return samplerRefs; }
    const std::vector<std::shared_ptr<BufferView>>& GetTexelBufferViewRefs() const { return texelBufferViewRefs; }

    // Copies element `from` of source into element `to` of this binding (the
    // two bindings are of one group); references stay as they are.
    void CopyElement(const DescriptorBinding& source, uint32_t from, uint32_t to);

private:
    void ApplyImmutableSamplers();

    std::vector<VkDescriptorBufferInfo> bufferInfos;
    std::vector<std::shared_ptr<Buffer>> bufferRefs;
    std::vector<VkDescriptorImageInfo> imageInfos;
    std::vector<std::shared_ptr<ImageView>> imageViewRefs;
    std::vector<std::shared_ptr<Sampler>> samplerRefs;
    std::vector<VkBufferView> texelBufferViews;
    std::vector<std::shared_ptr<BufferView>> texelBufferViewRefs;
    const VkDescriptorSetLayoutBinding* layoutBinding = nullptr;  // inside the layout's stored create info
    std::vector<uint8_t> inlineData;
};

// A set's bindings by binding number, ascending.
using DescriptorBindingMap = std::map<uint32_t, DescriptorBinding>;

}  // namespace zuv::vulkan
