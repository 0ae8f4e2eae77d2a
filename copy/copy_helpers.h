// The building blocks of the generated copy, release and walk functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "copy/struct_operations.h"

namespace zuv::vulkan::detail {

template <typename T>
struct Identity {
    using Type = T;
};
// Keeps a parameter out of template argument deduction.
template <typename T>
using NoDeduce = typename Identity<T>::Type;

// Blocks. Chain nodes and pointed-to structures are single objects; strings,
// arrays and blobs are arrays. Sizes are 64-bit; a size that does not fit
// fails as out of memory.
void* NewObjectBlock(size_t size);                        // zero-filled
void* NewArrayBlock(uint64_t count, size_t elementSize);  // zero-filled
void* AllocateArray(uint64_t count, size_t elementSize);  // left as it is
inline void DeleteObjectBlock(const void* block) noexcept {
    ::operator delete(const_cast<void*>(block));
}
inline void DeleteArrayBlock(const void* block) noexcept {
    ::operator delete[](const_cast<void*>(block));
}

// -- copies ----------------------------------------------------------------------

template <typename E>
void CopyValues(E*& target, const NoDeduce<E>* source, uint64_t count) {
    if (count == 0 || source == nullptr) return;
    void* block = AllocateArray(count, sizeof(E));
    std::memcpy(block, source, static_cast<size_t>(count) * sizeof(E));
    target = static_cast<E*>(block);
}

template <typename E>
void CopyStructs(E*& target, const NoDeduce<E>* source, uint64_t count, const CopyContext& context) {
    using T = std::remove_const_t<E>;
    if (count == 0 || source == nullptr) return;
    T* elements = static_cast<T*>(NewArrayBlock(count, sizeof(T)));
    target = elements;  // owned from here on, so a failure below releases it
    for (uint64_t i = 0; i < count; ++i) CopyStruct(elements[i], source[i], context);
}

template <typename E>
void CopyOne(E*& target, const NoDeduce<E>* source, const CopyContext& context) {
    using T = std::remove_const_t<E>;
    if (source == nullptr) return;
    T* block = static_cast<T*>(NewObjectBlock(sizeof(T)));
    target = block;
    CopyStruct(*block, *source, context);
}

inline void CopyString(const char*& target, const char* source) {
    if (source == nullptr) return;
    const size_t size = std::strlen(source) + 1;
    void* block = AllocateArray(size, 1);
    std::memcpy(block, source, size);
    target = static_cast<const char*>(block);
}

inline void CopyStrings(const char* const*& target, const char* const* source, uint64_t count) {
    if (count == 0 || source == nullptr) return;
    auto** strings = static_cast<const char**>(NewArrayBlock(count, sizeof(const char*)));
    target = strings;
    for (uint64_t i = 0; i < count; ++i) CopyString(strings[i], source[i]);
}

template <typename P>
void CopyBlob(P& target, const void* source, uint64_t size) {
    if (size == 0 || source == nullptr) return;
    void* block = AllocateArray(size, 1);
    std::memcpy(block, source, static_cast<size_t>(size));
    target = static_cast<P>(block);
}

// SPIR-V words: codeSize / 4, rounded down.
inline void CopyCode(const uint32_t*& target, const uint32_t* source, size_t codeSize) {
    CopyValues(target, source, codeSize / 4);
}

// (samples + 31) / 32 words, in signed 32-bit arithmetic as the definition has it.
inline void CopySampleMask(const VkSampleMask*& target, const VkSampleMask* source, VkSampleCountFlagBits samples) {
    const auto words = static_cast<int32_t>(static_cast<uint32_t>(samples) + 31u) / 32;
    if (words > 0) CopyValues(target, source, static_cast<uint64_t>(words));
}

// -- releases --------------------------------------------------------------------

template <typename E>
void ReleaseValues(E* block) noexcept {
    DeleteArrayBlock(block);
}

inline void ReleaseString(const char* string) noexcept {
    DeleteArrayBlock(string);
}

inline void ReleaseStrings(const char* const* strings, uint64_t count) noexcept {
    if (strings == nullptr) return;
    for (uint64_t i = 0; i < count; ++i) DeleteArrayBlock(strings[i]);
    DeleteArrayBlock(strings);
}

template <typename E>
void ReleaseStructs(E* elements, uint64_t count) noexcept {
    using T = std::remove_const_t<E>;
    if (elements == nullptr) return;
    for (uint64_t i = 0; i < count; ++i) ReleaseStruct(const_cast<T&>(elements[i]));
    DeleteArrayBlock(elements);
}

template <typename E>
void ReleaseOne(E* block) noexcept {
    using T = std::remove_const_t<E>;
    if (block == nullptr) return;
    ReleaseStruct(const_cast<T&>(*block));
    DeleteObjectBlock(block);
}

// -- walks -----------------------------------------------------------------------

template <typename H>
void ReportHandle(const HandleVisitor& visitor, VkObjectType type, const H& handle) {
    static_assert(sizeof(H) == sizeof(uint64_t), "handles are reported as 64-bit values");
    visitor(type, reinterpret_cast<const uint64_t&>(handle));
}

template <typename H>
void ReportHandles(const HandleVisitor& visitor, VkObjectType type, const H* handles, uint64_t count) {
    if (count == 0 || handles == nullptr) return;
    for (uint64_t i = 0; i < count; ++i) ReportHandle(visitor, type, handles[i]);
}

// Every element of a fixed array, whatever count a member beside it gives.
template <typename H, size_t N>
void ReportFixedHandles(const HandleVisitor& visitor, VkObjectType type, const H (&handles)[N]) {
    for (size_t i = 0; i < N; ++i) ReportHandle(visitor, type, handles[i]);
}

template <typename E>
void VisitStructs(const E* elements, uint64_t count, const HandleVisitor& visitor, const CopyContext& context) {
    if (count == 0 || elements == nullptr) return;
    for (uint64_t i = 0; i < count; ++i) VisitStruct(elements[i], visitor, context);
}

template <typename E>
void VisitOne(const E* structure, const HandleVisitor& visitor, const CopyContext& context) {
    if (structure != nullptr) VisitStruct(*structure, visitor, context);
}

// -- members that other members make ignored ---------------------------------------

template <typename V, typename... Values>
constexpr bool IsOneOf(V value, Values... values) {
    return ((value == values) || ...);
}

bool HasTessellationStages(const VkPipelineShaderStageCreateInfo* stages, uint32_t count);
bool HasMeshStages(const VkPipelineShaderStageCreateInfo* stages, uint32_t count);

// False when a mesh stage or dynamic vertex input makes the vertex input state ignored.
bool ReadsVertexInput(const VkGraphicsPipelineCreateInfo& pipeline);

// False when the pipeline discards rasterization for good: the state that
// only rasterization uses is then ignored.
bool Rasterizes(const VkGraphicsPipelineCreateInfo& pipeline);

// Whether the pipeline renders to a depth or stencil attachment, or to colour
// attachments: by the subpass of its render pass as the context knows it (all
// taken as used when it does not), or without a render pass by the formats of
// the VkPipelineRenderingCreateInfo on its chain (none without one).
bool UsesDepthStencil(const VkGraphicsPipelineCreateInfo& pipeline, const CopyContext& context);
bool UsesColor(const VkGraphicsPipelineCreateInfo& pipeline, const CopyContext& context);

}  // namespace zuv::vulkan::detail
