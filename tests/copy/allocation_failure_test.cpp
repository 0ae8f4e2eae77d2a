// Failing the n-th allocation of a copy, for every n, leaves nothing behind:
// no block leaks, an assigned copy is left all zero, and a chain copy is gone.
#include <gtest/gtest.h>

#include <new>

#include "copy/deep_copy.h"
#include "tests/copy/allocation_tracker.h"
#include "tests/copy/registry.h"
#include "tests/copy/structures.h"

namespace zuv::test {
namespace {

using vulkan::DeepCopy;

// Compares the raw bytes of the structure, so padding, pointers and sType count as well as the
// named members.
template <typename T>
bool AllZero(const DeepCopy<T>& copy) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&copy.Get());
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Counts the allocations a copy needs, then fails each of them in turn during construction,
// assignment and chain copying. The name has to denote the type T, since Build's result is cast
// without a check.
template <typename T>
void SweepFailures(const char* name) {
    SCOPED_TRACE(name);
    StructureBuilder builder(InstalledRegistry());
    const auto* source = static_cast<const T*>(builder.Build(name));
    // Taken after the source is built, so its blocks are part of the baseline.
    const size_t live = LiveBlocks();

    const size_t start = AllocationCount();
    { DeepCopy<T> copy(source); }
    const size_t needed = AllocationCount() - start;
    // Everything a copy holds lies in one block, and so does a chain copy.
    ASSERT_EQ(needed, 1u);
    const size_t chainStart = AllocationCount();
    vulkan::DestroyTaggedStruct(vulkan::CloneTaggedStruct(source));
    ASSERT_EQ(AllocationCount() - chainStart, needed);

    for (size_t n = 1; n <= needed; ++n) {
        // Arms a single failure, counted from here; it disarms itself when it strikes, so the
        // checks below can allocate again.
        FailAllocation(n);
        EXPECT_THROW(DeepCopy<T> copy(source), std::bad_alloc) << "allocation " << n;
        EXPECT_EQ(LiveBlocks(), live) << "construction failing at allocation " << n;

        // Created before the failure is armed, so that the assignment starts from a filled copy.
        DeepCopy<T> held(source);
        FailAllocation(n);
        EXPECT_THROW(held = *source, std::bad_alloc) << "allocation " << n;
        EXPECT_TRUE(AllZero(held)) << "assignment failing at allocation " << n;
        // held is still in scope, so an unchanged count shows that its former block was released
        // too.
        EXPECT_EQ(LiveBlocks(), live);

        FailAllocation(n);
        EXPECT_THROW(vulkan::CloneTaggedStruct(source), std::bad_alloc) << "allocation " << n;
        EXPECT_EQ(LiveBlocks(), live) << "chain copy failing at allocation " << n;
    }
    // Disarms a failure that never struck, which would otherwise hit some later allocation.
    FailAllocation(0);
}

TEST(AllocationFailure, LargeCreateInfosLeakNothingWhereverTheyFail) {
    SweepFailures<VkGraphicsPipelineCreateInfo>("VkGraphicsPipelineCreateInfo");
    SweepFailures<VkDeviceCreateInfo>("VkDeviceCreateInfo");
    SweepFailures<VkInstanceCreateInfo>("VkInstanceCreateInfo");
    SweepFailures<VkRenderPassCreateInfo2>("VkRenderPassCreateInfo2");
    SweepFailures<VkRayTracingPipelineCreateInfoKHR>("VkRayTracingPipelineCreateInfoKHR");
    SweepFailures<VkAccelerationStructureCreateInfoNV>("VkAccelerationStructureCreateInfoNV");
    SweepFailures<VkDebugUtilsMessengerCallbackDataEXT>("VkDebugUtilsMessengerCallbackDataEXT");
}

}  // namespace
}  // namespace zuv::test
