// Small helpers shared by the copy subsystem's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "copy/deep_copy.h"

namespace zuv::test {

// A pointer that must never be read: following it crashes the test.
template <typename T>
const T* Dangling() {
    return reinterpret_cast<const T*>(uintptr_t{0x10});
}

// A pointer to a block already freed: AddressSanitizer reports any read through it.
template <typename T>
const T* Freed() {
    void* block = ::operator new(sizeof(T));
    uintptr_t address = reinterpret_cast<uintptr_t>(block);
    ::operator delete(block);
    // Hidden from the compiler, which would warn of the freed block handed on.
    asm volatile("" : "+r"(address));
    return reinterpret_cast<const T*>(address);
}

template <typename T>
bool AllZeroBytes(const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

template <typename Handle>
Handle FakeHandle(uint64_t value) {
    Handle handle;
    std::memcpy(&handle, &value, sizeof handle);
    return handle;
}

struct Reported {
    VkObjectType type;
    uint64_t handle;
    bool operator==(const Reported& other) const { return type == other.type && handle == other.handle; }
};

// Everything a walk of the structure reports, in order.
template <typename T>
std::vector<Reported> Walk(const T& structure, const vulkan::CopyContext& context = {}) {
    std::vector<Reported> reports;
    vulkan::DeepCopy<T>::VisitHandles(
        structure,
        [&](VkObjectType type, const uint64_t& handle) {
            reports.push_back({type, handle});
        },
        context);
    return reports;
}

inline std::vector<Reported> WalkChain(const void* node) {
    std::vector<Reported> reports;
    vulkan::VisitTaggedStructHandles(node, [&](VkObjectType type, const uint64_t& handle) {
        reports.push_back({type, handle});
    });
    return reports;
}

// The nodes of a chain, in order.
inline std::vector<const VkBaseInStructure*> Nodes(const void* chain) {
    std::vector<const VkBaseInStructure*> nodes;
    for (auto* node = static_cast<const VkBaseInStructure*>(chain); node != nullptr; node = node->pNext) {
        nodes.push_back(node);
    }
    return nodes;
}

}  // namespace zuv::test
