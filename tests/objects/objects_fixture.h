// Shared helpers of the object-model tests: every test starts and ends with an
// empty registry, and objects are made through create-and-register as the
// state tracker makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "objects/handle_registry.h"

namespace zuv::vulkan::test {

using Object = detail::TypelessBasicHandleEx;

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override { GetHandleRegistry().Clear(); }
    void TearDown() override { GetHandleRegistry().Clear(); }
};

template <typename T>
T* Make(uint64_t handle) {
    return CreateHandle<T>(handle).get();
}

template <typename VulkanHandle>
VulkanHandle As(uint64_t value) {
    return HandleFromValue<VulkanHandle>(value);
}

// A weak reference that tells whether an object is still alive.
inline std::weak_ptr<Object> Watch(Object* object) { return object->weak_from_this(); }

inline std::vector<uint64_t> Handles(const HandleReferenceSet& set) {
    std::vector<uint64_t> handles;
    for (const auto& element : set) handles.push_back(element ? element->GetHandle() : 0);
    return handles;
}

// Collects what an enumeration reports.
struct Reported {
    std::vector<ObjectInfo> infos;
    static void Callback(const ObjectInfo* info, uint64_t user) {
        reinterpret_cast<Reported*>(user)->infos.push_back(*info);
    }
    uint64_t User() { return reinterpret_cast<uint64_t>(this); }
    std::vector<uint64_t> Handles() const {
        std::vector<uint64_t> handles;
        for (const ObjectInfo& info : infos) handles.push_back(info.handle);
        return handles;
    }
};

}  // namespace zuv::vulkan::test
