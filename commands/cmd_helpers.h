// How command objects copy their array arguments, and how their embedded
// copies are walked. Used by the generated command classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "commands/command_memory.h"
#include "copy/deep_copy.h"
#include "objects/handle_base.h"

namespace zuv::vulkan::detail {

// An array argument is kept only when both its count and its pointer are set.
// Lists are taken from memory: the command buffer's, or the heap for null.
template <typename T>
CmdList<T> CopyValues(CommandMemory* memory, uint64_t count, const T* values) {
    if (count == 0 || values == nullptr) return CmdList<T>(CmdAllocator<T>(memory));
    return CmdList<T>(values, values + count, CmdAllocator<T>(memory));
}

template <typename VulkanHandle>
CmdList<uint64_t> CopyHandles(CommandMemory* memory, uint32_t count, const VulkanHandle* handles) {
    CmdList<uint64_t> list{CmdAllocator<uint64_t>(memory)};
    if (count == 0 || handles == nullptr) return list;
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) list.push_back(HandleValue(handles[i]));
    return list;
}

// Room for exactly count copies, each built in its slot with its block from
// the same memory.
template <typename T>
CmdList<DeepCopy<T>> CopyStructs(CommandMemory* memory, uint32_t count, const T* structures) {
    CmdList<DeepCopy<T>> list{CmdAllocator<DeepCopy<T>>(memory)};
    if (count == 0 || structures == nullptr) return list;
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) list.emplace_back(&structures[i], CopyContext{}, CopyAllocatorOf(memory));
    return list;
}

inline CmdList<uint8_t> CopyBytes(CommandMemory* memory, uint64_t size, const void* data) {
    return CopyValues(memory, size, static_cast<const uint8_t*>(data));
}

// Builds a command's embedded copies, in its constructor's body, from memory.
// A copy in a command buffer's memory is never destroyed, so when one fails
// the copies built before it are left all zero for the unwinding to pass over.
class CopyBuilder {
public:
    explicit CopyBuilder(CommandMemory* memory) : memory_(memory), exceptions_(std::uncaught_exceptions()) {}
    CopyBuilder(const CopyBuilder&) = delete;
    CopyBuilder& operator=(const CopyBuilder&) = delete;
    ~CopyBuilder() {
        if (!memory_ || std::uncaught_exceptions() == exceptions_) return;
        for (size_t i = 0; i < count_; ++i) std::memset(built_[i].copy, 0, built_[i].size);
    }

    // member is still all zero: it owns nothing to release.
    template <typename T>
    void operator()(DeepCopy<T>& member, const T* source) {
        new (&member) DeepCopy<T>(source, CopyContext{}, CopyAllocatorOf(memory_));
        if (count_ < kMaxCopies) built_[count_++] = {static_cast<void*>(&member), sizeof member};
    }

private:
    static constexpr size_t kMaxCopies = 4;  // the command generator holds every command to it
    struct Built {
        void* copy;
        size_t size;
    };
    CommandMemory* memory_;
    int exceptions_;
    Built built_[kMaxCopies] = {};
    size_t count_ = 0;
};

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
void VisitCopies(const CmdList<DeepCopy<T>>& list, const HandleVisitor& visitor) {
    if constexpr (kMayNameHandles<T>) {
        for (const DeepCopy<T>& element : list) DeepCopy<T>::VisitHandles(element, visitor);
    }
}

inline void VisitHandleList(VkObjectType objectType, const CmdList<uint64_t>& list, const HandleVisitor& visitor) {
    for (const uint64_t& handle : list) visitor(objectType, handle);
}

// Parts of a command that copy more than the general rule.
size_t TemplateDataSize(uint64_t descriptorUpdateTemplate);
std::vector<std::vector<uint32_t>> CopyCountsPerInfo(uint32_t infoCount,
                                                     const VkAccelerationStructureBuildGeometryInfoKHR* infos,
                                                     const uint32_t* const* counts);

}  // namespace zuv::vulkan::detail
