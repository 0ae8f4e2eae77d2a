// Windows: calls through the layer, with the state tracker observing them,
// leave the thread's last error as the application set it, on a thread's
// first calls and on later ones alike.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "layer/generated/interceptors.h"
#include "objects/handle_registry.h"
#include "tests/layer/layer_fixture.h"

namespace zuv::test {
namespace {

using vulkan::layer::InterceptCmdSetLineWidth;
using vulkan::layer::InterceptCreateBuffer;
using vulkan::layer::InterceptDestroyBuffer;

constexpr DWORD kAppError = 4242;

class LastError : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        vulkan::GetHandleRegistry().Clear();
    }
    void TearDown() override {
        LayerTest::TearDown();
        vulkan::GetHandleRegistry().Clear();
    }

    // Runs each call with the application's last error set and names those
    // that changed it.
    static std::vector<std::string> Changers(const std::vector<std::pair<const char*, std::function<void()>>>& calls) {
        std::vector<std::string> changed;
        for (const auto& [name, call] : calls) {
            SetLastError(kAppError);
            call();
            const DWORD after = GetLastError();
            if (after != kAppError) changed.push_back(std::string(name) + " left " + std::to_string(after));
        }
        return changed;
    }
};

TEST_F(LastError, CallsThroughTheLayerKeepTheApplicationsLastError) {
    Chain chain;
    InstanceLinks instanceLinks;
    DeviceLinks deviceLinks;
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bufferInfo.size = 64;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    const auto bufferCalls = [&] {
        VkBuffer buffer = VK_NULL_HANDLE;
        return std::vector<std::pair<const char*, std::function<void()>>>{
            {"vkCreateBuffer",
             [&, buffer]() mutable {
                 InterceptCreateBuffer(chain.device, &bufferInfo, nullptr, &buffer);
                 InterceptDestroyBuffer(chain.device, buffer, nullptr);
             }},
            {"vkCmdSetLineWidth", [&] { InterceptCmdSetLineWidth(chain.commandBuffer, 1.0f); }},
        };
    };

    EXPECT_EQ(Changers({{"vkCreateInstance",
                         [&] {
                             vulkan::layer::InterceptCreateInstance(&instanceLinks.createInfo, nullptr,
                                                                    &chain.instance);
                             chain.physicalDevice =
                                 MakeHandle<VkPhysicalDevice>(reinterpret_cast<FakeDispatchable*>(chain.instance)->key);
                         }},
                        {"vkCreateDevice",
                         [&] {
                             vulkan::layer::InterceptCreateDevice(chain.physicalDevice, &deviceLinks.createInfo,
                                                                  nullptr, &chain.device);
                             const void* key = reinterpret_cast<FakeDispatchable*>(chain.device)->key;
                             chain.queue = MakeHandle<VkQueue>(key);
                             chain.commandBuffer = MakeHandle<VkCommandBuffer>(key);
                         }}}),
              std::vector<std::string>{});
    ASSERT_NE(chain.device, VK_NULL_HANDLE);
    // The first calls of this thread and the later ones, then the first
    // ones of new threads, which make their per-thread state.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(Changers(bufferCalls()), std::vector<std::string>{});
    for (int thread = 0; thread < 2; ++thread) {
        std::vector<std::string> changed;
        std::thread([&] { changed = Changers(bufferCalls()); }).join();
        EXPECT_EQ(changed, std::vector<std::string>{});
    }
    EXPECT_EQ(
        Changers({{"vkDestroyDevice", [&] { vulkan::layer::InterceptDestroyDevice(chain.device, nullptr); }},
                  {"vkDestroyInstance", [&] { vulkan::layer::InterceptDestroyInstance(chain.instance, nullptr); }}}),
        std::vector<std::string>{});
    FreeHandle(chain.queue);
    FreeHandle(chain.commandBuffer);
    FreeHandle(chain.physicalDevice);
}

}  // namespace
}  // namespace zuv::test
