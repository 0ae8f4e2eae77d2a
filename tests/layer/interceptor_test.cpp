#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer/generated/interceptors.h"
#include "layer/generated/layer_overrides.h"
#include "tests/layer/layer_fixture.h"

namespace zuv::test {
namespace {

using namespace vulkan::layer;
using Log = std::vector<std::string>;

class Interceptors : public LayerTest {
protected:
    // TearDown undoes this in reverse, freeing the chain before the base fixture goes. A test that
    // frees the chain itself must make another, or TearDown would free it twice.
    void SetUp() override {
        LayerTest::SetUp();
        chain = MakeChain();
        GetLayerRegistry().GetLayers().Clear();  // drop the tracker instance creation added
    }
    void TearDown() override {
        FreeChain(chain);
        LayerTest::TearDown();
    }
    Chain chain;
};

TEST_F(Interceptors, WithoutLayersOnlyCallTheNextLayer) {
    InterceptCmdSetLineWidth(chain.commandBuffer, 1.0f);
    // The whole log is compared, so a second call to the next layer would fail as well.
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(), (Log{"next:vkCmdSetLineWidth"}));
}

TEST_F(Interceptors, PreCallsInListOrderPostCallsReversedAndAnswersIgnored) {
    RecordingLayer& a = AddLayer("A");
    AddLayer("B");
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    VkBuffer buffer = VK_NULL_HANDLE;
    // Both layers answer VK_ERROR_DEVICE_LOST from every operation.
    EXPECT_EQ(InterceptCreateBuffer(chain.device, &info, nullptr, &buffer), VK_SUCCESS);
    EXPECT_NE(buffer, VK_NULL_HANDLE);
    // B's PostCall ran before A's and answered an error, yet A still receives the next layer's
    // result, not B's answer.
    EXPECT_EQ(a.lastResult, VK_SUCCESS);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(),
              (Log{"A:pre:vkCreateBuffer", "B:pre:vkCreateBuffer", "next:vkCreateBuffer", "B:post:vkCreateBuffer",
                   "A:post:vkCreateBuffer"}));
}

TEST_F(Interceptors, DisabledLayerIsSkippedAndTheOthersStillRun) {
    RecordingLayer& a = AddLayer("A");
    AddLayer("B");
    a.enabled = false;
    InterceptCmdSetLineWidth(chain.commandBuffer, 2.0f);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(),
              (Log{"B:pre:vkCmdSetLineWidth", "next:vkCmdSetLineWidth", "B:post:vkCmdSetLineWidth"}));
    a.enabled = true;
    InterceptCmdSetLineWidth(chain.commandBuffer, 2.0f);
    // Five entries: two PreCalls, the next layer and two PostCalls. Switching `enabled` back on
    // takes effect at the next call, without adding the layer again.
    EXPECT_EQ(FakeNextLayer::Get().TakeLog().size(), 5u);
}

TEST_F(Interceptors, ResultsReachLayersAndCallerAtFullWidth) {
    RecordingLayer& a = AddLayer("A");
    // Covers success codes other than VK_SUCCESS as well as an error, so an interceptor that
    // reduced results to pass or fail would be caught.
    for (const VkResult result : {VK_INCOMPLETE, VK_SUBOPTIMAL_KHR, VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_SUCCESS}) {
        FakeNextLayer::Get().commandResult = result;
        EXPECT_EQ(InterceptQueueSubmit(chain.queue, 0, nullptr, VK_NULL_HANDLE), result);
        EXPECT_EQ(a.lastResult, result);
    }
    // Needs 45 bits; cut to 32 it would come back as 0x56789abc.
    FakeNextLayer::Get().bufferDeviceAddress = 0x123456789abcull;
    EXPECT_EQ(InterceptGetBufferDeviceAddress(chain.device, nullptr), 0x123456789abcull);
    EXPECT_EQ(a.lastAddress, 0x123456789abcull);
    EXPECT_EQ(InterceptGetImageViewHandleNVX(chain.device, nullptr), 0xfedcba98u);
    EXPECT_EQ(InterceptGetPhysicalDeviceWin32PresentationSupportKHR(chain.physicalDevice, 0), VK_TRUE);
}

// A call that reaches no layer below does nothing: no layer hears of it.
TEST_F(Interceptors, MissingNextEntryAnswersZeroAndWritesNothing) {
    RecordingLayer& a = AddLayer("A");
    // A core command the next layer did not supply when the device was made.
    FreeChain(chain);
    FakeNextLayer::Get().missing = {"vkCreateBuffer", "vkCmdSetLineWidth"};
    chain = MakeChain();
    GetLayerRegistry().GetLayers().Clear();
    RecordingLayer& b = AddLayer("B");
    VkBuffer buffer = reinterpret_cast<VkBuffer>(std::uintptr_t{0x55});
    EXPECT_EQ(InterceptCreateBuffer(chain.device, nullptr, nullptr, &buffer), VK_SUCCESS);
    EXPECT_EQ(buffer, reinterpret_cast<VkBuffer>(std::uintptr_t{0x55}));
    EXPECT_EQ(b.lastResult, VK_RESULT_MAX_ENUM);
    InterceptCmdSetLineWidth(chain.commandBuffer, 1.0f);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(), Log{});
    (void)a;
}

TEST_F(Interceptors, HandleWithoutRecordAnswersZero) {
    AddLayer("A");
    // The address of a local that was never registered, so the registry has no device for this
    // handle.
    const int key = 0;
    VkDevice stranger = MakeHandle<VkDevice>(&key);
    // Were the call to reach the fake, it would answer 99 instead of the expected 0.
    FakeNextLayer::Get().bufferDeviceAddress = 99;
    EXPECT_EQ(InterceptGetBufferDeviceAddress(stranger, nullptr), 0u);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(), Log{});
    // Erased before FreeHandle, since the key is read through the handle, and before `key` goes
    // out of scope, since a later object could take its address.
    GetLayerRegistry().EraseDeviceDispatch(stranger);
    FreeHandle(stranger);
}

TEST_F(Interceptors, InstanceLevelCommandsFindTheInstanceRecordThroughThePhysicalDevice) {
    AddLayer("A");
    VkPhysicalDeviceProperties properties{};
    InterceptGetPhysicalDeviceProperties(chain.physicalDevice, &properties);
    // The value comes from the fake, so the caller's pointer was passed down to it.
    EXPECT_EQ(properties.apiVersion, VK_API_VERSION_1_3);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(),
              (Log{"A:pre:vkGetPhysicalDeviceProperties", "next:vkGetPhysicalDeviceProperties",
                   "A:post:vkGetPhysicalDeviceProperties"}));
}

// Default bodies change nothing and answer as documented.
TEST(BasicLayerDefaults, AnswerZeroOrTheResultGiven) {
    BasicLayer layer;
    EXPECT_EQ(layer.PostCallQueueSubmit(VK_NULL_HANDLE, 0, nullptr, VK_NULL_HANDLE, VK_INCOMPLETE), VK_INCOMPLETE);
    EXPECT_EQ(layer.PreCallQueueSubmit(VK_NULL_HANDLE, 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
    // Only a VkResult is handed back as given; a non-zero address or function pointer is answered
    // with zero or null.
    EXPECT_EQ(layer.PostCallGetBufferDeviceAddress(VK_NULL_HANDLE, nullptr, 0x1000000000ull), 0u);
    EXPECT_EQ(layer.PostCallGetDeviceProcAddr(VK_NULL_HANDLE, "x", reinterpret_cast<PFN_vkVoidFunction>(&layer)),
              nullptr);
    EXPECT_TRUE(layer.enabled);
}

}  // namespace
}  // namespace zuv::test

namespace zuv::test {
namespace {

// A layer that names its overrides is called for those and spared the rest.
class DeclaringLayer : public RecordingLayer {
public:
    DeclaringLayer() : RecordingLayer("D") { SetCalledOperations(&Overridden()); }
    // The set is static because the layer is given its address, and it must outlive every
    // DeclaringLayer. It is computed in a member function body, where the class is already
    // complete.
    static const vulkan::layer::LayerOperationSet& Overridden() {
        static const auto set = vulkan::layer::OverriddenOperations<DeclaringLayer>();
        return set;
    }
};

TEST(OverriddenOperations, FindExactlyTheOperationsALayerDeclares) {
    using namespace vulkan::layer;
    const LayerOperationSet& set = DeclaringLayer::Overridden();
    EXPECT_TRUE(set[kPreCallCmdSetLineWidth]);
    EXPECT_TRUE(set[kPostCallCreateBuffer]);
    EXPECT_TRUE(set[kPostCallGetBufferDeviceAddress]);
    EXPECT_FALSE(set[kPreCallGetBufferDeviceAddress]);
    EXPECT_FALSE(set[kPreCallCmdDraw]);
    EXPECT_FALSE(set[kPreCallBindBufferMemory2KHR]);
    EXPECT_EQ(set.count(), 20u);  // the operations RecordingLayer overrides
    EXPECT_EQ(OverriddenOperations<BasicLayer>().count(), 0u);
    EXPECT_TRUE(BasicLayer().Calls(kPreCallCmdDraw));  // undeclared: every operation is called
}

TEST_F(Interceptors, DeclaringLayerStillReceivesItsOverrides) {
    // Both vkCmdSetLineWidth operations are in the declared set, so filtering must not drop either
    // one.
    GetLayerRegistry().GetLayers().Append(std::make_unique<DeclaringLayer>());
    InterceptCmdSetLineWidth(chain.commandBuffer, 1.0f);
    EXPECT_EQ(FakeNextLayer::Get().TakeLog(),
              (Log{"D:pre:vkCmdSetLineWidth", "next:vkCmdSetLineWidth", "D:post:vkCmdSetLineWidth"}));
}

}  // namespace
}  // namespace zuv::test
