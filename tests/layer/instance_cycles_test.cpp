// Instances that come and go while another lives on: the layer keeps nothing
// of them afterwards, and the tracker that acts stays the same.
#include <gtest/gtest.h>

#include "tests/copy/allocation_tracker.h"
#include "tests/layer/layer_fixture.h"
#include "tracker/state_tracker.h"

namespace zuv::test {
namespace {

using namespace vulkan::layer;

class InstanceCycles : public LayerTest {};

TEST_F(InstanceCycles, LeaveNothingBehindWhileAnotherInstanceLives) {
    InstanceLinks keptLinks;
    VkInstance kept = VK_NULL_HANDLE;
    ASSERT_EQ(InterceptCreateInstance(&keptLinks.createInfo, nullptr, &kept), VK_SUCCESS);
    vulkan::StateTracker* const acting = vulkan::CurrentStateTracker();

    auto cycle = [] {
        InstanceLinks links;
        VkInstance instance = VK_NULL_HANDLE;
        ASSERT_EQ(InterceptCreateInstance(&links.createInfo, nullptr, &instance), VK_SUCCESS);
        InterceptDestroyInstance(instance, nullptr);
        FakeNextLayer::Get().TakeLog();
    };
    // The first cycles may grow what is kept for reuse (map buckets and the like).
    for (int i = 0; i < 8; ++i) cycle();
    const size_t before = LiveBlocks();
    for (int i = 0; i < 800; ++i) cycle();
    EXPECT_EQ(LiveBlocks(), before) << "blocks kept by 800 instance cycles";

    EXPECT_EQ(GetLayerRegistry().GetLayers().size(), 1u);
    EXPECT_EQ(vulkan::CurrentStateTracker(), acting);
    EXPECT_EQ(&GetLayerRegistry().GetLayers()[0], acting);
    EXPECT_TRUE(acting->IsTracking());
    InterceptDestroyInstance(kept, nullptr);
}

}  // namespace
}  // namespace zuv::test
