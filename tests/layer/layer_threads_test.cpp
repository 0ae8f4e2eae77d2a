#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "layer/generated/interceptors.h"
#include "tests/layer/layer_fixture.h"
#include "tracker/state_tracker.h"

namespace zuv::test {
namespace {

using namespace vulkan::layer;

class LayerThreads : public LayerTest {};

// Application threads call through their own devices while other threads create
// and destroy instances and devices (which grow the layer list and the maps;
// each creator keeps several alive, so the maps hold more keys than their first
// table and are replaced under the readers) and a client switches tracking.
TEST_F(LayerThreads, CallsThroughOwnDevicesWhileOthersCreateAndDestroy) {
    FakeNextLayer::Get().logCalls = false;
    constexpr int kCallers = 4;
    constexpr int kCreators = 3;
    constexpr int kRounds = 150;
    constexpr int kAlivePerCreator = 3;

    std::vector<Chain> chains(kCallers);
    for (Chain& chain : chains) {
        chain = MakeChain();
    }
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
            const Chain& chain = chains[i];
            do {  // at least once, however late the thread starts
                InterceptCmdSetLineWidth(chain.commandBuffer, 1.0f);
                VkBuffer buffer = VK_NULL_HANDLE;
                EXPECT_EQ(InterceptCreateBuffer(chain.device, nullptr, nullptr, &buffer), VK_SUCCESS);
                EXPECT_NE(buffer, VK_NULL_HANDLE);
                VkPhysicalDeviceProperties properties{};
                InterceptGetPhysicalDeviceProperties(chain.physicalDevice, &properties);
                EXPECT_EQ(properties.apiVersion, VK_API_VERSION_1_3);
                calls.fetch_add(1, std::memory_order_relaxed);
            } while (!stop.load());
        });
    }
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i) {
        creators.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                Chain alive[kAlivePerCreator];
                for (Chain& chain : alive) {
                    chain = MakeChain();
                    InterceptCmdSetLineWidth(chain.commandBuffer, 1.0f);
                }
                for (Chain& chain : alive) {
                    FreeChain(chain);
                }
            }
        });
    }
    std::thread client([&] {
        for (bool on = false; !stop.load(); on = !on) {
            vulkan::SetTracking(on);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        vulkan::SetTracking(true);
    });
    for (std::thread& creator : creators) {
        creator.join();
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    client.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(GetLayerRegistry().GetLayers().size(), 1u);  // one tracker serves every instance
    for (Chain& chain : chains) {
        FreeChain(chain);
    }
    EXPECT_EQ(GetLayerRegistry().DeviceDispatchCount(), 0u);
    EXPECT_EQ(GetLayerRegistry().InstanceDispatchCount(), 0u);
}

}  // namespace
}  // namespace zuv::test
