#pragma once

#include <string>

#include "layer/basic_layer.h"
#include "layer/layer_registry.h"
#include "tests/layer/fake_next_layer.h"

namespace zuv::test {

// A layer that writes "<tag>:pre:<command>" and "<tag>:post:<command>" into the
// fake's call log, and answers with errors to prove that answers are ignored.
class RecordingLayer : public vulkan::layer::BasicLayer {
public:
    explicit RecordingLayer(std::string tag) : tag_(std::move(tag)) {}

    // The create info and handle arguments are ignored in these hooks; only the fact and the order
    // of the call matter.
    VkResult PreCallCreateInstance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*, VkInstance*) override {
        return Note("pre:vkCreateInstance");
    }
    VkResult PostCallCreateInstance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*, VkInstance*,
                                    VkResult result) override {
        lastResult = result;
        return Note("post:vkCreateInstance");
    }
    VkResult PreCallCreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo*, const VkAllocationCallbacks*,
                                 VkDevice*) override {
        return Note("pre:vkCreateDevice");
    }
    VkResult PostCallCreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo*, const VkAllocationCallbacks*,
                                  VkDevice* pDevice, VkResult result) override {
        lastResult = result;
        return Note("post:vkCreateDevice");
    }
    void PreCallDestroyInstance(VkInstance, const VkAllocationCallbacks*) override { Note("pre:vkDestroyInstance"); }
    void PostCallDestroyInstance(VkInstance, const VkAllocationCallbacks*) override { Note("post:vkDestroyInstance"); }
    void PreCallDestroyDevice(VkDevice, const VkAllocationCallbacks*) override { Note("pre:vkDestroyDevice"); }
    // Samples the registry during the hook, because afterwards a test could not tell when the
    // record went. The count covers all devices, so the flag is true only if no other device is
    // alive at that moment.
    void PostCallDestroyDevice(VkDevice device, const VkAllocationCallbacks*) override {
        recordGoneAtPostDestroy = vulkan::layer::GetLayerRegistry().DeviceDispatchCount() == 0;
        Note("post:vkDestroyDevice");
    }
    void PreCallCmdSetLineWidth(VkCommandBuffer, float) override { Note("pre:vkCmdSetLineWidth"); }
    void PostCallCmdSetLineWidth(VkCommandBuffer, float) override { Note("post:vkCmdSetLineWidth"); }
    VkResult PreCallCreateBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                 VkBuffer*) override {
        return Note("pre:vkCreateBuffer");
    }
    VkResult PostCallCreateBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*, VkBuffer*,
                                  VkResult result) override {
        lastResult = result;
        return Note("post:vkCreateBuffer");
    }
    // There is no pre hook for this command here, so this layer adds only a post line to the log
    // for a submit.
    VkResult PostCallQueueSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence, VkResult result) override {
        lastResult = result;
        return Note("post:vkQueueSubmit");
    }
    // Returns 0 while keeping the real address in lastAddress. If the layer's answer were used,
    // the caller would see 0 in place of the address.
    VkDeviceAddress PostCallGetBufferDeviceAddress(VkDevice, const VkBufferDeviceAddressInfo*,
                                                   VkDeviceAddress result) override {
        lastAddress = result;
        Note("post:vkGetBufferDeviceAddress");
        return 0;
    }
    void PreCallGetPhysicalDeviceProperties(VkPhysicalDevice, VkPhysicalDeviceProperties*) override {
        Note("pre:vkGetPhysicalDeviceProperties");
    }
    void PostCallGetPhysicalDeviceProperties(VkPhysicalDevice, VkPhysicalDeviceProperties*) override {
        Note("post:vkGetPhysicalDeviceProperties");
    }

    void PreCallGetDeviceQueue(VkDevice, uint32_t, uint32_t, VkQueue*) override { Note("pre:vkGetDeviceQueue"); }
    void PostCallGetDeviceQueue(VkDevice, uint32_t, uint32_t, VkQueue*) override { Note("post:vkGetDeviceQueue"); }
    void PreCallGetDeviceQueue2(VkDevice, const VkDeviceQueueInfo2*, VkQueue*) override {
        Note("pre:vkGetDeviceQueue2");
    }
    void PostCallGetDeviceQueue2(VkDevice, const VkDeviceQueueInfo2*, VkQueue*) override {
        Note("post:vkGetDeviceQueue2");
    }

    // Starts at a value that no command returns, so a test can tell "no post hook ran" from
    // VK_SUCCESS. Later hooks overwrite it, so it holds the latest result only.
    VkResult lastResult = VK_RESULT_MAX_ENUM;
    VkDeviceAddress lastAddress = 0;
    bool recordGoneAtPostDestroy = false;

private:
    // Each hook with a VkResult returns this error, so a caller that still gets VK_SUCCESS shows
    // that the hook's answer was dropped. The void hooks discard it themselves.
    VkResult Note(const std::string& what) {
        FakeNextLayer::Get().Log(tag_ + ":" + what);
        return VK_ERROR_DEVICE_LOST;
    }
    std::string tag_;
};

}  // namespace zuv::test
