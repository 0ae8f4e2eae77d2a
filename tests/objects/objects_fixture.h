// Shared helpers of the object-model tests: every test starts and ends with an
// empty registry, and objects are made through create-and-register as the
// state tracker makes them.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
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

// Collects what an enumeration reports, with copies of the names: a record's
// name is valid only during its callback.
struct Reported {
    std::vector<ObjectInfo> infos;
    std::deque<std::string> names;  // a deque keeps its elements in place
    static void Callback(const ObjectInfo* info, uint64_t user) {
        Reported& reported = *reinterpret_cast<Reported*>(user);
        reported.infos.push_back(*info);
        if (info->name) reported.infos.back().name = reported.names.emplace_back(info->name).c_str();
    }
    uint64_t User() { return reinterpret_cast<uint64_t>(this); }
    std::vector<uint64_t> Handles() const {
        std::vector<uint64_t> handles;
        for (const ObjectInfo& info : infos) handles.push_back(info.handle);
        return handles;
    }
};

}  // namespace zuv::vulkan::test
