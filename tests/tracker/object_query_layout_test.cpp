// The client interface's layout, its C view, the filled table and the
// handshake that hands the table to a requesting client.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "include/zuv/object_query.h"
#include "objects/classes.h"
#include "tracker/object_query.h"

extern "C" {
// Both functions are defined in a C source, so they need C linkage here; with C++ name mangling
// the linker would not find them. The signatures are repeated by hand, and C linkage carries no
// parameter types, so a changed parameter on one side would still link and must be changed on
// both.
ObjectStatus QueryBufferCreateInfoFromC(const ObjectQueryTable* table, VkBuffer buffer, VkBufferCreateInfo* pInfo);
ObjectStatus QueryBufferParentFromC(const ObjectQueryTable* table, VkBuffer buffer, uint64_t* pParent);
}

namespace zuv::vulkan::test {
namespace {

// Entry i at byte offset 8 * i; the boundaries of each group of entries.
static_assert(sizeof(ObjectQueryTable) == 784);
// Dividing an offset by 8 gives the entry's index: 104 is entry 13, 304 entry 38, 312 entry 39 and
// 776 entry 97, the last of 98. An entry added or dropped before one of these points moves it and
// stops the build, while two entries swapped between the same two points go unnoticed.
static_assert(offsetof(ObjectQueryTable, QueryAccelerationStructureCreateInfoKHR) == 0);
static_assert(offsetof(ObjectQueryTable, QueryMemoryAllocateInfo) == 104);
static_assert(offsetof(ObjectQueryTable, QueryValidationCacheCreateInfoEXT) == 304);
static_assert(offsetof(ObjectQueryTable, QueryAccelerationStructureKHRParent) == 312);
static_assert(offsetof(ObjectQueryTable, QueryPerformanceConfigurationINTELParent) == 488);
static_assert(offsetof(ObjectQueryTable, QueryValidationCacheEXTParent) == 600);
static_assert(offsetof(ObjectQueryTable, QuerySwapchainDevice) == 608);
static_assert(offsetof(ObjectQueryTable, QueryCommandBufferCommands) == 664);
static_assert(offsetof(ObjectQueryTable, QueryCorrelatePhysicalDevices) == 712);
static_assert(offsetof(ObjectQueryTable, QueryEnumerateObjects) == 720);
static_assert(offsetof(ObjectQueryTable, QueryResumeTracking) == 776);

// pNext at byte 8 is where Vulkan's own chained structures keep it on a 64-bit target, so code
// that walks a chain by its common header can step over or onto a request.
static_assert(sizeof(ObjectQueryRequest) == 24 && offsetof(ObjectQueryRequest, pNext) == 8 &&
              offsetof(ObjectQueryRequest, callback) == 16);
// The leading :: measures the client header's type even if an enclosing zuv namespace declares the
// same name.
static_assert(sizeof(::ObjectStatus) == 16 && offsetof(::ObjectStatus, useCount) == 8);
// The 16-byte status fills bytes 16 to 31, so name starts at 32 and its 8-byte pointer ends the
// record at 40. A larger ObjectStatus would therefore break this record as well.
static_assert(sizeof(::ObjectInfo) == 40 && offsetof(::ObjectInfo, handle) == 8 &&
              offsetof(::ObjectInfo, status) == 16 && offsetof(::ObjectInfo, name) == 32);
// From stageFlags on there is no padding: four 4-byte fields fill bytes 8 to 23 and three pointers
// fill bytes 24 to 47.
static_assert(sizeof(DescriptorBindingRecord) == 48 && offsetof(DescriptorBindingRecord, stageFlags) == 8 &&
              offsetof(DescriptorBindingRecord, binding) == 12 &&
              offsetof(DescriptorBindingRecord, descriptorCount) == 16 &&
              offsetof(DescriptorBindingRecord, descriptorType) == 20 &&
              offsetof(DescriptorBindingRecord, pImageInfo) == 24 &&
              offsetof(DescriptorBindingRecord, pBufferInfo) == 32 &&
              offsetof(DescriptorBindingRecord, pTexelBufferView) == 40);
// The size is a multiple of the alignment, 112 = 14 * 8, so records laid out in an array stay
// aligned.
static_assert(sizeof(::CmdExportRecord) == 112 && alignof(::CmdExportRecord) == 8 &&
              offsetof(::CmdExportRecord, fields) == 4);

TEST(ObjectQueryTableTest, EveryEntryIsFilledWithItsOwnFunction) {
    ObjectQueryTable table;
    // Zeroed first, so that a slot the fill leaves out shows up as null instead of as stack
    // garbage.
    std::memset(&table, 0, sizeof(table));
    InitObjectQueryTable(&table);
    void* slots[98];
    // Copying the bytes lets a loop visit the entries by index. This rests on function pointers
    // being as wide as void* and on the table being 98 * 8 = 784 bytes, as asserted above.
    std::memcpy(slots, &table, sizeof(slots));
    std::set<void*> distinct;
    for (int i = 0; i < 98; ++i) {
        EXPECT_NE(slots[i], nullptr) << "entry " << i;
        distinct.insert(slots[i]);
    }
    // One function stored in two slots would leave 97 values here though no slot is null. A linker
    // that folds identical functions into one address would make this fail too.
    EXPECT_EQ(distinct.size(), 98u);
    InitObjectQueryTable(nullptr);  // ignored
}

// Handshake cases: what the chain looks like, which callbacks run and where it is cut.
struct Chain {
    // Each structure names its sType and leaves the rest zero, so pNext starts out null and a row
    // sets just the links it is about. Rows link members by address, so a built Chain must not be
    // copied or moved.
    VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    VkInstanceCreateInfo createInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    VkDebugUtilsMessengerCreateInfoEXT first{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    VkValidationFeaturesEXT last{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    // Nothing but callback and pNext is set on a request later, so its sType stays zero, unlike
    // the structures above.
    ObjectQueryRequest request{};
    ObjectQueryRequest second{};
};

// The callback takes no user pointer, so what it saw has to go through these two globals; a test
// resets what it reads before making its offer.
std::vector<std::string> calls;
ObjectQueryTable copied;
void RequestCallback(const ObjectQueryTable* table) {
    calls.push_back("request");
    // The table is copied by value because a later test calls its entries after the callback has
    // returned; the pointer itself is not kept.
    copied = *table;
}
// No row expects "second", so a run of this callback makes the comparison of calls fail.
void SecondCallback(const ObjectQueryTable*) { calls.push_back("second"); }

struct HandshakeCase {
    const char* what;
    void (*build)(Chain& chain);
    std::vector<std::string> calls;
    // The expected links are functions, not pointers, because the addresses exist only once the
    // test has made its own Chain.
    const void* (*applicationNext)(const Chain& chain);  // expected pApplicationInfo->pNext afterwards
    const void* (*firstNext)(const Chain& chain);        // expected first.pNext afterwards
    const void* (*createNext)(const Chain& chain);       // expected createInfo.pNext afterwards
};

const void* Null(const Chain&) { return nullptr; }
const void* First(const Chain& c) { return &c.first; }
const void* Request(const Chain& c) { return &c.request; }
const void* Last(const Chain& c) { return &c.last; }

const HandshakeCase kHandshakeCases[] = {
    {"request first behind the application info",
     [](Chain& c) {
         // Cutting nulls the link that leads to the request, so application.pNext ends as null and
         // first, which sat behind the request, is no longer reachable from the application info.
         c.application.pNext = &c.request;
         c.request.pNext = &c.first;
     },
     {"request"},
     Null,
     Null,
     Null},
    {"request behind another structure",
     [](Chain& c) {
         // Here the link before the request belongs to first, so application.pNext survives and
         // first.pNext becomes null; last drops off the chain together with the request.
         c.application.pNext = &c.first;
         c.first.pNext = &c.request;
         c.request.pNext = &c.last;
     },
     {"request"},
     First,
     Null,
     Null},
    {"two requests: only the first is served",
     [](Chain& c) {
         // The second request hangs behind the first, so the cut takes it away before its callback
         // can run.
         c.application.pNext = &c.request;
         c.request.pNext = &c.second;
     },
     {"request"},
     Null,
     Null,
     Null},
    {"request with a null callback is still cut",
     [](Chain& c) {
         c.request.callback = nullptr;
         c.application.pNext = &c.first;
         c.first.pNext = &c.request;
     },
     {},
     First,
     Null,
     Null},
    {"request on the create info's own chain is left alone",
     [](Chain& c) {
         // The search starts at the application info's pNext, so a request linked here is neither
         // served nor cut, and both chains keep their links.
         c.createInfo.pNext = &c.request;
         c.application.pNext = &c.first;
         c.first.pNext = &c.last;
     },
     {},
     First,
     Last,
     Request},
    {"a chain that loops and holds no request is left as it is",
     [](Chain& c) {
         // The chain runs first, last, first and so on without a null; the walk has to notice the
         // loop, or this row would hang.
         c.application.pNext = &c.first;
         c.first.pNext = &c.last;
         c.last.pNext = &c.first;
     },
     {},
     First,
     Last,
     Null},
    {"a request inside a loop is served and cut",
     [](Chain& c) {
         c.application.pNext = &c.first;
         c.first.pNext = &c.request;
         c.request.pNext = &c.first;
     },
     {"request"},
     First,
     Null,
     Null},
    {"no application info",
     [](Chain& c) {
         c.createInfo.pApplicationInfo = nullptr;
         // Without pApplicationInfo there is no way from the create info to this chain, so the
         // link to the request stays.
         c.application.pNext = &c.request;
     },
     {},
     Request,
     Null,
     Null},
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, ServesTheFirstRequestAndCutsTheChainBeforeIt) {
    const HandshakeCase& row = GetParam();
    Chain chain;
    chain.createInfo.pApplicationInfo = &chain.application;
    // The callbacks are set before build runs, so that a row can replace them, as the null
    // callback row does.
    chain.request.callback = &RequestCallback;
    chain.second.callback = &SecondCallback;
    row.build(chain);
    calls.clear();

    OfferObjectQueryTable(&chain.createInfo);

    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(chain.application.pNext, row.applicationNext(chain));
    EXPECT_EQ(chain.first.pNext, row.firstNext(chain));
    EXPECT_EQ(chain.createInfo.pNext, row.createNext(chain));
}

// The generated names use the index because what holds spaces and punctuation, which googletest
// does not accept in test names.
INSTANTIATE_TEST_SUITE_P(Chains, HandshakeTest, ::testing::ValuesIn(kHandshakeCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(HandshakeEdgeTest, NullCreateInfoIsIgnored) {
    OfferObjectQueryTable(nullptr);
    CutChainAtZeroSType(nullptr);
}

// Entry points copied during the callback work after it, also from C.
TEST(HandshakeEdgeTest, CopiedEntriesWorkAfterTheCallbackAndFromC) {
    GetHandleRegistry().Clear();
    Chain chain;
    chain.createInfo.pApplicationInfo = &chain.application;
    chain.application.pNext = &chain.request;
    chain.request.callback = &RequestCallback;
    // An earlier test may have left a filled table here; zeroing it ties the assertion below to
    // this offer.
    std::memset(&copied, 0, sizeof(copied));
    OfferObjectQueryTable(&chain.createInfo);
    ASSERT_NE(copied.QueryBufferCreateInfo, nullptr);

    constexpr uint64_t kDevice = 0x10, kBuffer = 0x20;
    CreateHandle<Device>(kDevice);
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 4096;
    // Init receives the device's handle, which is why the device is registered first: the parent
    // query below has to lead back to 0x10.
    CreateHandle<Buffer>(kBuffer)->Init(HandleFromValue<VkDevice>(kDevice), &info, nullptr);

    VkBufferCreateInfo out{};
    const ::ObjectStatus status = QueryBufferCreateInfoFromC(&copied, HandleFromValue<VkBuffer>(kBuffer), &out);
    EXPECT_EQ(status.flags, ZUV_OBJECT_STATUS_LIVE);
    EXPECT_EQ(status.useCount, 1u);
    EXPECT_EQ(out.size, 4096u);
    uint64_t parent = 0;
    EXPECT_EQ(QueryBufferParentFromC(&copied, HandleFromValue<VkBuffer>(kBuffer), &parent).flags,
              ZUV_OBJECT_STATUS_LIVE);
    EXPECT_EQ(parent, kDevice);
    GetHandleRegistry().Clear();
}

}  // namespace
}  // namespace zuv::vulkan::test
