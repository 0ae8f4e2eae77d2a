// The building blocks of the generated size, copy, release and walk functions.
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

// Every helper below comes as a pair: the size pass counts the pieces that
// the copy pass then takes, under the same tests and in the same order.
// Strings are byte-aligned, blobs are aligned as 64-bit values (they are
// read as anything), everything else as its element type.
inline constexpr size_t kBlobAlignment = alignof(uint64_t);

// -- plain elements --------------------------------------------------------------

template <typename E>
void SizeValues(Measure& measure, const E* source, uint64_t count) {
    if (count == 0 || source == nullptr) return;
    measure.Add(count, sizeof(E), alignof(E));
}
template <typename E>
void CopyValues(Carver& carver, E*& target, const NoDeduce<E>* source, uint64_t count) {
    if (count == 0 || source == nullptr) return;
    void* piece = carver.Take(count, sizeof(E), alignof(E));
    std::memcpy(piece, source, static_cast<size_t>(count) * sizeof(E));
    target = static_cast<E*>(piece);
}

// -- elements and pointed-to structures with pieces of their own -----------------

template <typename E>
void SizeStructs(Measure& measure, const E* source, uint64_t count, const CopyContext& context) {
    if (count == 0 || source == nullptr) return;
    measure.Add(count, sizeof(E), alignof(E));
    for (uint64_t i = 0; i < count; ++i) SizeStruct(source[i], context, measure);
}
template <typename E>
void CopyStructs(Carver& carver, E*& target, const NoDeduce<E>* source, uint64_t count, const CopyContext& context) {
    using T = std::remove_const_t<E>;
    if (count == 0 || source == nullptr) return;
    T* elements = static_cast<T*>(carver.TakeZeroed(count, sizeof(T), alignof(T)));
    target = elements;
    for (uint64_t i = 0; i < count; ++i) CopyStruct(elements[i], source[i], context, carver);
}

template <typename E>
void SizeOne(Measure& measure, const E* source, const CopyContext& context) {
    if (source == nullptr) return;
    measure.Add(1, sizeof(E), alignof(E));
    SizeStruct(*source, context, measure);
}
template <typename E>
void CopyOne(Carver& carver, E*& target, const NoDeduce<E>* source, const CopyContext& context) {
    using T = std::remove_const_t<E>;
    if (source == nullptr) return;
    T* piece = static_cast<T*>(carver.TakeZeroed(1, sizeof(T), alignof(T)));
    target = piece;
    CopyStruct(*piece, *source, context, carver);
}

// -- strings -----------------------------------------------------------------------

inline void SizeString(Measure& measure, const char* source) {
    if (source != nullptr) measure.Add(std::strlen(source) + 1, 1, 1);
}
inline void CopyString(Carver& carver, const char*& target, const char* source) {
    if (source == nullptr) return;
    const size_t size = std::strlen(source) + 1;
    void* piece = carver.Take(size, 1, 1);
    std::memcpy(piece, source, size);
    target = static_cast<const char*>(piece);
}

inline void SizeStrings(Measure& measure, const char* const* source, uint64_t count) {
    if (count == 0 || source == nullptr) return;
    measure.Add(count, sizeof(const char*), alignof(const char*));
    for (uint64_t i = 0; i < count; ++i) SizeString(measure, source[i]);
}
inline void CopyStrings(Carver& carver, const char* const*& target, const char* const* source, uint64_t count) {
    if (count == 0 || source == nullptr) return;
    auto** strings = static_cast<const char**>(carver.TakeZeroed(count, sizeof(const char*), alignof(const char*)));
    target = strings;
    for (uint64_t i = 0; i < count; ++i) CopyString(carver, strings[i], source[i]);
}

// -- byte blobs and implicit counts ------------------------------------------------

inline void SizeBlob(Measure& measure, const void* source, uint64_t size) {
    if (size != 0 && source != nullptr) measure.Add(size, 1, kBlobAlignment);
}
template <typename P>
void CopyBlob(Carver& carver, P& target, const void* source, uint64_t size) {
    if (size == 0 || source == nullptr) return;
    void* piece = carver.Take(size, 1, kBlobAlignment);
    std::memcpy(piece, source, static_cast<size_t>(size));
    target = static_cast<P>(piece);
}

// SPIR-V words: codeSize / 4, rounded down.
inline void SizeCode(Measure& measure, const uint32_t* source, size_t codeSize) {
    SizeValues(measure, source, codeSize / 4);
}
inline void CopyCode(Carver& carver, const uint32_t*& target, const uint32_t* source, size_t codeSize) {
    CopyValues(carver, target, source, codeSize / 4);
}

// (samples + 31) / 32 words, in signed 32-bit arithmetic as the definition has it.
inline uint64_t SampleMaskWords(VkSampleCountFlagBits samples) {
    const auto words = static_cast<int32_t>(static_cast<uint32_t>(samples) + 31u) / 32;
    return words > 0 ? static_cast<uint64_t>(words) : 0;
}
inline void SizeSampleMask(Measure& measure, const VkSampleMask* source, VkSampleCountFlagBits samples) {
    SizeValues(measure, source, SampleMaskWords(samples));
}
inline void CopySampleMask(Carver& carver, const VkSampleMask*& target, const VkSampleMask* source,
                           VkSampleCountFlagBits samples) {
    CopyValues(carver, target, source, SampleMaskWords(samples));
}

// -- releases ----------------------------------------------------------------------

// The first non-null piece among a structure's owning members, in declaration order.
template <typename... Later>
const void* FirstOf(const void* piece, Later... later) noexcept {
    if constexpr (sizeof...(later) == 0) {
        return piece;
    } else {
        return piece != nullptr ? piece : FirstOf(later...);
    }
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
