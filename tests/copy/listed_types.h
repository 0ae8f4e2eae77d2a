// The structure types of generator/data/copy, each with its DeepCopy
// operations behind plain function pointers, so that one table-driven test
// can reach all of them.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "copy/deep_copy.h"

namespace zuv::test {

struct ListedType {
    const char* name;
    size_t size;
    size_t alignment;
    void (*construct)(void* storage, const void* source);
    void (*destroy)(void* storage);
    void (*assign)(void* storage, const void* source);
    void (*visit)(const void* structure, const vulkan::HandleVisitor& visitor);
};

template <typename T>
ListedType Describe(const char* name) {
    using vulkan::DeepCopy;
    return {
        name,
        sizeof(DeepCopy<T>),
        alignof(DeepCopy<T>),
        [](void* storage, const void* source) { new (storage) DeepCopy<T>(static_cast<const T*>(source)); },
        [](void* storage) { static_cast<DeepCopy<T>*>(storage)->~DeepCopy<T>(); },
        [](void* storage, const void* source) { *static_cast<DeepCopy<T>*>(storage) = *static_cast<const T*>(source); },
        [](const void* structure, const vulkan::HandleVisitor& visitor) {
            DeepCopy<T>::VisitHandles(*static_cast<const T*>(structure), visitor);
        }};
}

// Every listed type, in the order of the lists.
std::vector<ListedType> ListedTypes();

}  // namespace zuv::test
