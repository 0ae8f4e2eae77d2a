/*
 * Gives layer tests a clean start and a ready set of handles. The process-wide layer registry and
 * the fake next layer are reset before and after each test, so nothing leaks between tests that
 * share them. A chain is built by calling the layer's own create functions over fake link
 * structures, and it is torn down through the matching destroy functions. The handles the layer
 * does not create itself borrow the dispatch key of their instance or device.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "layer/create_destroy.h"
#include "layer/layer_registry.h"
#include "tests/layer/fake_next_layer.h"
#include "tests/layer/recording_layer.h"

namespace zuv::test {

// Each test starts from an unloaded layer: no records, no layers.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vulkan::layer::GetLayerRegistry().Reset();
        FakeNextLayer::Get().Reset();
    }
    void TearDown() override {
        vulkan::layer::GetLayerRegistry().Reset();
        FakeNextLayer::Get().Reset();
    }

    // The reference is taken before the move, since the pointer is empty afterwards and the
    // registry's list owns the layer.
    RecordingLayer& AddLayer(const std::string& tag) {
        auto layer = std::make_unique<RecordingLayer>(tag);
        RecordingLayer& added = *layer;
        vulkan::layer::GetLayerRegistry().GetLayers().Append(std::move(layer));
        return added;
    }

    // A device made through the layer on a physical device of an instance made through it.
    struct Chain {
        VkInstance instance = VK_NULL_HANDLE;
        VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
        VkDevice device = VK_NULL_HANDLE;
        VkQueue queue = VK_NULL_HANDLE;
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    };

    Chain MakeChain() {
        Chain chain;
        InstanceLinks instanceLinks;
        EXPECT_EQ(vulkan::layer::InterceptCreateInstance(&instanceLinks.createInfo, nullptr, &chain.instance),
                  VK_SUCCESS);
        // A physical device carries its instance's dispatch key, so calls on it find the
        // instance's record.
        chain.physicalDevice = MakeHandle<VkPhysicalDevice>(reinterpret_cast<FakeDispatchable*>(chain.instance)->key);
        DeviceLinks deviceLinks;
        EXPECT_EQ(
            vulkan::layer::InterceptCreateDevice(chain.physicalDevice, &deviceLinks.createInfo, nullptr, &chain.device),
            VK_SUCCESS);
        const void* deviceKey = reinterpret_cast<FakeDispatchable*>(chain.device)->key;
        chain.queue = MakeHandle<VkQueue>(deviceKey);
        chain.commandBuffer = MakeHandle<VkCommandBuffer>(deviceKey);
        // Discards the log of the creation calls, so a test sees only what it calls itself.
        FakeNextLayer::Get().TakeLog();
        return chain;
    }

    void FreeChain(Chain& chain) {
        FreeHandle(chain.queue);
        FreeHandle(chain.commandBuffer);
        vulkan::layer::InterceptDestroyDevice(chain.device, nullptr);
        // A physical device lives as long as its instance.
        vulkan::layer::InterceptDestroyInstance(chain.instance, nullptr);
        FreeHandle(chain.physicalDevice);
        chain = Chain{};
    }
};

}  // namespace zuv::test
