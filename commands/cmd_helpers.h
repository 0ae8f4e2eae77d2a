// How command objects copy their array arguments, and how their embedded
// copies are walked. Used by the generated command classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "copy/deep_copy.h"
#include "objects/handle_base.h"

namespace zuv::vulkan::detail {

// An array argument is kept only when both its count and its pointer are set.
template <typename T>
std::vector<T> CopyValues(uint64_t count, const T* values) {
  if (count == 0 || values == nullptr) return {};
  return std::vector<T>(values, values + count);
}

template <typename VulkanHandle>
std::vector<uint64_t> CopyHandles(uint32_t count, const VulkanHandle* handles) {
  std::vector<uint64_t> list;
  if (count == 0 || handles == nullptr) return list;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) list.push_back(HandleValue(handles[i]));
  return list;
}

// Room for exactly count copies, each built in its slot.
template <typename T>
std::vector<DeepCopy<T>> CopyStructs(uint32_t count, const T* structures) {
  std::vector<DeepCopy<T>> list;
  if (count == 0 || structures == nullptr) return list;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) list.emplace_back(&structures[i]);
  return list;
}

inline std::vector<uint8_t> CopyBytes(uint64_t size, const void* data) {
  return CopyValues(size, static_cast<const uint8_t*>(data));
}

// Pointer to one plain value: a copy of it, or all zero.
template <typename T>
T CopyValue(const T* value) {
  T copy;
  std::memset(static_cast<void*>(&copy), 0, sizeof copy);
  if (value) copy = *value;
  return copy;
}

template <typename T, size_t N>
void CopyFixed(T (&member)[N], const T* values) {
  for (size_t i = 0; i < N; ++i) member[i] = values ? values[i] : T{};
}

// Only structures that can name handles are walked; the rest report nothing.
template <typename T>
constexpr bool kMayNameHandles = Has<T>(kChain) || Has<T>(kWalks);

template <typename T>
void VisitCopy(const T& structure, const HandleVisitor& visitor) {
  if constexpr (kMayNameHandles<T>) DeepCopy<T>::VisitHandles(structure, visitor);
}

template <typename T>
void VisitCopies(const std::vector<DeepCopy<T>>& list, const HandleVisitor& visitor) {
  if constexpr (kMayNameHandles<T>) {
    for (const DeepCopy<T>& element : list) DeepCopy<T>::VisitHandles(element, visitor);
  }
}

inline void VisitHandleList(VkObjectType objectType, const std::vector<uint64_t>& list,
                            const HandleVisitor& visitor) {
  for (const uint64_t& handle : list) visitor(objectType, handle);
}

// Parts of a command that copy more than the general rule.
size_t TemplateDataSize(uint64_t descriptorUpdateTemplate);
std::vector<std::vector<uint32_t>> CopyCountsPerInfo(uint32_t infoCount,
                                                     const VkAccelerationStructureBuildGeometryInfoKHR* infos,
                                                     const uint32_t* const* counts);

}  // namespace zuv::vulkan::detail
