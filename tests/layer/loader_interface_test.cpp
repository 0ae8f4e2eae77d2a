/*
 * Checks how a loader reaches the layer: the version negotiation, the table from names to entry
 * points, and the three lookup functions built on that table. The negotiation and table tests need
 * no device, and the first lookup test passes null handles to show which answers come from the
 * table alone. The forwarding tests then build a chain through the fixture, so that a lookup can
 * also ask the fake next layer. Their expected answers depend on three things: whether the name is
 * mapped, whether the handle has a dispatch record, and whether the next layer has the command.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "layer/generated/interceptors.h"
#include "layer/loader_interface.h"
#include "layer/name_map.h"
#include "tests/layer/layer_fixture.h"

namespace zuv::test {
namespace {

using namespace vulkan::layer;

// Brings entry points of different signatures to the one pointer type that the lookups return, so
// they can sit in a table and be compared. The const_cast is needed because reinterpret_cast may
// not drop const.
PFN_vkVoidFunction Entry(const void* function) {
    return reinterpret_cast<PFN_vkVoidFunction>(const_cast<void*>(function));
}

TEST(Negotiation, WritesEntryPointsFromVersionTwoAndNeverTheVersion) {
    // A marker that is only compared, never called. It shows whether the negotiation wrote to the
    // field, which a null start value could not tell apart from a written null.
    const PFN_GetPhysicalDeviceProcAddr untouched = reinterpret_cast<PFN_GetPhysicalDeviceProcAddr>(std::uintptr_t{8});
    // Versions 0 and 1 must leave the pointers alone, while 2, 5 and the largest value must all
    // get them. There is no upper limit, and the version field keeps what the caller put in.
    for (const uint32_t version : {0u, 1u, 2u, 5u, 0xffffffffu}) {
        VkNegotiateLayerInterface negotiate{};
        negotiate.sType = LAYER_NEGOTIATE_INTERFACE_STRUCT;
        negotiate.loaderLayerInterfaceVersion = version;
        negotiate.pfnGetPhysicalDeviceProcAddr = untouched;
        EXPECT_EQ(vkNegotiateLoaderLayerInterfaceVersion(&negotiate), VK_SUCCESS) << version;
        EXPECT_EQ(negotiate.loaderLayerInterfaceVersion, version);
        if (version >= 2) {
            EXPECT_EQ(negotiate.pfnGetInstanceProcAddr, &vkGetInstanceProcAddr);
            EXPECT_EQ(negotiate.pfnGetDeviceProcAddr, &vkGetDeviceProcAddr);
            EXPECT_EQ(negotiate.pfnGetPhysicalDeviceProcAddr, &GetPhysicalDeviceProcAddr);
        } else {
            EXPECT_EQ(negotiate.pfnGetInstanceProcAddr, nullptr);
            EXPECT_EQ(negotiate.pfnGetDeviceProcAddr, nullptr);
            EXPECT_EQ(negotiate.pfnGetPhysicalDeviceProcAddr, untouched);
        }
    }
}

TEST(Negotiation, RejectsNullAndWronglyTypedStructures) {
    EXPECT_EQ(vkNegotiateLoaderLayerInterfaceVersion(nullptr), VK_ERROR_LAYER_NOT_PRESENT);
    VkNegotiateLayerInterface negotiate{};
    // Version 2 with the right type would have its pointers filled in, so the error and the three
    // null pointers below come from the type alone.
    negotiate.sType = static_cast<VkNegotiateLayerStructType>(0);
    negotiate.loaderLayerInterfaceVersion = 2;
    EXPECT_EQ(vkNegotiateLoaderLayerInterfaceVersion(&negotiate), VK_ERROR_LAYER_NOT_PRESENT);
    EXPECT_EQ(negotiate.pfnGetInstanceProcAddr, nullptr);
    EXPECT_EQ(negotiate.pfnGetDeviceProcAddr, nullptr);
    EXPECT_EQ(negotiate.pfnGetPhysicalDeviceProcAddr, nullptr);
}

// Sets drop duplicates, and the lookup in the loop ties each name to one entry point. With 429
// distinct names and 429 distinct entry points, no two names can share a function. The interceptor
// count is 6 lower, so 6 of the named entries are not counted as interceptors.
TEST(NameMap, HoldsEveryNamedEntryPointOnceWithDistinctEntryPoints) {
    std::set<std::string> names;
    std::set<PFN_vkVoidFunction> entryPoints;
    for (const NamedEntryPoint& entry : kNamedEntryPoints) {
        names.insert(entry.name);
        entryPoints.insert(entry.entryPoint);
        EXPECT_EQ(FindInterceptor(entry.name), entry.entryPoint) << entry.name;
    }
    EXPECT_EQ(names.size(), 429u);
    EXPECT_EQ(entryPoints.size(), 429u);
    EXPECT_EQ(kInterceptorCount, 423u);
}

// Lookups that need no dispatch record: the map answers at either level, and
// with a null handle nothing else is asked.
TEST(GetProcAddr, AnswersMappedNamesAtBothLevelsWithoutAnyRecord) {
    struct Case {
        const char* name;
        PFN_vkVoidFunction expected;
    };
    // The match is exact: a name in the wrong case or with a trailing space finds nothing. Device
    // commands are also answered at instance level, and instance commands at device level.
    const Case cases[] = {
        {"vkCreateInstance", Entry(reinterpret_cast<const void*>(&InterceptCreateInstance))},
        {"vkGetInstanceProcAddr", Entry(reinterpret_cast<const void*>(&vkGetInstanceProcAddr))},
        {"vkGetDeviceProcAddr", Entry(reinterpret_cast<const void*>(&vkGetDeviceProcAddr))},
        {"vkCmdDraw", Entry(reinterpret_cast<const void*>(&InterceptCmdDraw))},
        {"vkDestroyDevice", Entry(reinterpret_cast<const void*>(&InterceptDestroyDevice))},
        {"vkCreateWin32SurfaceKHR", Entry(reinterpret_cast<const void*>(&InterceptCreateWin32SurfaceKHR))},
        {"vkEnumerateInstanceVersion", nullptr},
        {"vkEnumerateInstanceExtensionProperties", nullptr},
        {"vkcreatebuffer", nullptr},
        {"vkCreateBuffer ", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vkGetInstanceProcAddr(VK_NULL_HANDLE, c.name), c.expected) << c.name;
        EXPECT_EQ(vkGetDeviceProcAddr(VK_NULL_HANDLE, c.name), c.expected) << c.name;
    }
    EXPECT_EQ(GetPhysicalDeviceProcAddr(VK_NULL_HANDLE, "vkGetPhysicalDeviceProperties"), nullptr);
    EXPECT_EQ(GetPhysicalDeviceProcAddr(VK_NULL_HANDLE, "vkCreateDevice"), nullptr);
}

class ForwardedNames : public LayerTest {};

TEST_F(ForwardedNames, GoToTheNextLayerExactlyAsItAnswers) {
    Chain chain = MakeChain();
    // Names with device-table slots but no interceptor, and names the layer does not know.
    EXPECT_EQ(vkGetDeviceProcAddr(chain.device, "vkCmdDrawIndirectCountAMD"),
              FakeNextLayer::GetDeviceProcAddr(chain.device, "vkCmdDrawIndirectCountAMD"));
    // Rules out that the comparison above passed merely because both sides were null.
    EXPECT_NE(vkGetDeviceProcAddr(chain.device, "vkCmdDrawIndirectCountAMD"), nullptr);
    EXPECT_EQ(vkGetDeviceProcAddr(chain.device, "vkGetBufferDeviceAddressEXT"), nullptr);
    EXPECT_EQ(vkGetInstanceProcAddr(chain.instance, "vkcmdsetlinewidth"), nullptr);
    EXPECT_EQ(vkGetInstanceProcAddr(chain.instance, "vkEnumerateInstanceVersion"), nullptr);
    // A mapped name is ours where the device has the command, and null where
    // the next layer has nothing, as the application sees without the layer;
    // without a device every mapped name is ours.
    EXPECT_EQ(vkGetDeviceProcAddr(chain.device, "vkCmdSetLineWidth"),
              reinterpret_cast<PFN_vkVoidFunction>(&InterceptCmdSetLineWidth));
    // From here the fake has no such command. The lookup with the real device turns null, while
    // the null device and the instance lookup still return the interceptor.
    FakeNextLayer::Get().missing.insert("vkCmdSetLineWidth");
    EXPECT_EQ(vkGetDeviceProcAddr(chain.device, "vkCmdSetLineWidth"), nullptr);
    EXPECT_EQ(vkGetDeviceProcAddr(chain.device, "vkCmdDrawMeshTasksNV"), nullptr);
    EXPECT_EQ(vkGetDeviceProcAddr(VK_NULL_HANDLE, "vkCmdSetLineWidth"),
              reinterpret_cast<PFN_vkVoidFunction>(&InterceptCmdSetLineWidth));
    EXPECT_EQ(vkGetInstanceProcAddr(chain.instance, "vkCmdSetLineWidth"),
              reinterpret_cast<PFN_vkVoidFunction>(&InterceptCmdSetLineWidth));
    FreeChain(chain);
}

TEST_F(ForwardedNames, HandleWithoutRecordAnswersNull) {
    // The address of this local serves as a dispatch key under which nothing was registered. The
    // handles were not created through the layer, so they are freed directly and not through the
    // destroy functions.
    const int key = 0;
    VkDevice unknown = MakeHandle<VkDevice>(&key);
    VkInstance unknownInstance = MakeHandle<VkInstance>(&key);
    EXPECT_EQ(vkGetDeviceProcAddr(unknown, "vkCmdDrawIndirectCountAMD"), nullptr);
    EXPECT_EQ(vkGetInstanceProcAddr(unknownInstance, "vkSomethingElse"), nullptr);
    FreeHandle(unknown);
    FreeHandle(unknownInstance);
}

}  // namespace
}  // namespace zuv::test
