// The query entries read through a filled table, against objects made and
// changed as the state tracker makes and changes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_buffer.h"
#include "layer/layer_registry.h"
#include "commands/generated/recorders.h"
#include "include/zuv/object_query.h"
#include "objects/descriptors.h"
#include "objects/memory.h"
#include "objects/physical_device_translation.h"
#include "objects/swapchains.h"
#include "tests/tracker/copy_buffer_record.h"
#include "tracker/object_query.h"
#include "tracker/state_tracker.h"

namespace zuv::vulkan::test {
namespace {

// The values are arbitrary but nonzero and 0x100 apart, so tests can use kBuffer + 1 or kDevice +
// 2 without running into another kind's handle. The physical device has two numbers, the layer's
// 0x200 and the client's 0x2c1, so a result shows which of them an entry gave back. No object is
// ever created under kUnknown.
constexpr uint64_t kInstance = 0x100, kPhysicalDevice = 0x200, kClientPhysicalDevice = 0x2c1, kDevice = 0x300,
                   kBuffer = 0x400, kImage = 0x500, kMemory = 0x600, kPool = 0x700, kPipeline = 0x800, kSurface = 0x900,
                   kSwapchain = 0xa00, kSemaphore = 0xb00, kSetLayout = 0xc00, kDescriptorPool = 0xd00, kSet = 0xe00,
                   kUnknown = 0xdead;

// The number alone decides the result and the handle type is not checked against any object, which
// lets the tests pass an image's number as a VkBuffer.
template <typename H>
H As(uint64_t value) {
    return HandleFromValue<H>(value);
}

// An all-zero status is how an entry says it found no object or refused its arguments. A found
// object has at least one flag set, so checking all three fields also catches a status that was
// only partly cleared.
bool IsZero(const ::ObjectStatus& status) { return status.flags == 0 && status.reserved == 0 && status.useCount == 0; }

// Fills every byte with 0xab, so a field that an entry forgets to write can't pass for a valid
// zero. Use it only on plain structures that can be overwritten byte by byte.
template <typename T>
void Poison(T& value) {
    std::memset(static_cast<void*>(&value), 0xab, sizeof(T));
}

// The handle registry is shared by the whole process, so each test starts and ends with it empty.
// The registry owns the objects; the fixture and the tests keep plain pointers, which are good
// only while the registry or another object still holds the target.
class QueryEntriesTest : public ::testing::Test {
protected:
    // Clearing comes first, because objects left by an earlier test would change use counts and
    // the number of objects enumerated. Each test then starts with exactly two tracked objects, an
    // instance and a device, and neither has been given create info.
    void SetUp() override {
        GetHandleRegistry().Clear();
        InitObjectQueryTable(&q);
        CreateHandle<Instance>(kInstance);
        device = CreateHandle<Device>(kDevice).get();
    }
    void TearDown() override { GetHandleRegistry().Clear(); }

    // Registers the handle first, then initializes the object from the fixture's bufferInfo. If
    // deviceHandle is tracked, the buffer ends up holding a reference to that device, which the
    // tests on references and destroyed objects rely on; an untracked one leaves the buffer
    // without a parent. The returned pointer belongs to the registry.
    Buffer* MakeBuffer(uint64_t handle, uint64_t deviceHandle = kDevice) {
        Buffer* buffer = CreateHandle<Buffer>(handle).get();
        buffer->Init(As<VkDevice>(deviceHandle), &bufferInfo, nullptr);
        return buffer;
    }

    ObjectQueryTable q{};
    Device* device = nullptr;
    uint32_t queueFamilies[2] = {3, 5};
    // Concurrent sharing with two queue families gives the structure a nested array, so the tests
    // can tell a deep copy from a copied pointer.
    VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                  nullptr,
                                  0,
                                  256,
                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                  VK_SHARING_MODE_CONCURRENT,
                                  2,
                                  queueFamilies};
};

// Covers one successful read, then the ways an entry ends up with zeros: no such object, an object
// of another class, a type that isn't tracked, and an object created from a different kind of
// structure.
TEST_F(QueryEntriesTest, CreateInfoIsTheStoredTopLevelOrZerosForAnythingElse) {
    MakeBuffer(kBuffer);
    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    imageInfo.mipLevels = imageInfo.arrayLayers = 1;
    CreateHandle<Image>(kImage)->Init(As<VkDevice>(kDevice), &imageInfo, nullptr);
    VkComputePipelineCreateInfo compute{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    // The pipeline keeps only compute create info, so asking it for graphics create info finds the
    // object but no matching structure.
    CreatePipelineHandle(kPipeline)->InitCompute(As<VkDevice>(kDevice), VK_NULL_HANDLE, 1, &compute);

    VkBufferCreateInfo out;
    Poison(out);
    ::ObjectStatus status = q.QueryBufferCreateInfo(As<VkBuffer>(kBuffer), &out);
    // Exact equality also proves that the shared flag is clear, since the registry is the only
    // holder of this buffer.
    EXPECT_EQ(status.flags, ZUV_OBJECT_STATUS_LIVE);
    EXPECT_EQ(status.useCount, 1u);  // the registry only: the entry's own hold is not counted
    EXPECT_EQ(out.size, 256u);
    EXPECT_EQ(out.sharingMode, VK_SHARING_MODE_CONCURRENT);
    // This has to stop the test on failure, because the checks below index the array.
    ASSERT_EQ(out.queueFamilyIndexCount, 2u);
    EXPECT_NE(out.pQueueFamilyIndices, queueFamilies);  // into the layer's copy
    // Together with the pointer check this shows a deep copy: another address, but the same second
    // element, 5.
    EXPECT_EQ(out.pQueueFamilyIndices[1], 5u);

    // The output is passed as void* so that one loop can run entries with different structure
    // types; each lambda casts it back, and size must match the type it casts to.
    struct Row {
        const char* what;
        std::function<::ObjectStatus(void* out)> call;
        size_t size;
        bool known;  // the status is the object's, yet the structure is zeros
    };
    const Row rows[] = {
        {"unknown handle",
         [&](void* o) { return q.QueryBufferCreateInfo(As<VkBuffer>(kUnknown), static_cast<VkBufferCreateInfo*>(o)); },
         sizeof(VkBufferCreateInfo), false},
        {"an image's handle",
         [&](void* o) { return q.QueryBufferCreateInfo(As<VkBuffer>(kImage), static_cast<VkBufferCreateInfo*>(o)); },
         sizeof(VkBufferCreateInfo), false},
        {"a type without a shadow class",
         [&](void* o) {
             // 0x400 is a live buffer, so the zero status comes from the type having no shadow
             // class and not from an unused number.
             return q.QueryDebugUtilsMessengerCreateInfoEXT(As<VkDebugUtilsMessengerEXT>(kBuffer),
                                                            static_cast<VkDebugUtilsMessengerCreateInfoEXT*>(o));
         },
         sizeof(VkDebugUtilsMessengerCreateInfoEXT), false},
        {"graphics create info of a compute pipeline",
         [&](void* o) {
             return q.QueryGraphicsPipelineCreateInfo(As<VkPipeline>(kPipeline),
                                                      static_cast<VkGraphicsPipelineCreateInfo*>(o));
         },
         sizeof(VkGraphicsPipelineCreateInfo), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The buffer holds exactly one structure of 0xab bytes. Comparing it with all zeros
        // afterwards proves that the whole structure was cleared, sType, pNext and padding
        // included.
        std::vector<unsigned char> buffer(row.size, 0xab);
        status = row.call(buffer.data());
        // In the last row the status must be nonzero although the structure is empty, so a caller
        // can't take zeros in the structure to mean that the handle is unknown.
        EXPECT_EQ(IsZero(status), !row.known);
        EXPECT_EQ(buffer, std::vector<unsigned char>(row.size, 0));
    }
    // With nowhere to write, the entry gives a zero status even for a live buffer. The parent
    // entry for buffers differs: it still reports the status.
    EXPECT_TRUE(IsZero(q.QueryBufferCreateInfo(As<VkBuffer>(kBuffer), nullptr)));
}

// Checks two things at once: whether the object was found, and whether the parent was written. A
// found object without a tracked parent writes 0, while a failed lookup leaves the caller's value
// alone.
TEST_F(QueryEntriesTest, ParentsAreHandlesTheClientKnows) {
    MakeBuffer(kBuffer);
    MakeBuffer(kBuffer + 1, kUnknown);  // its device was never tracked
    PhysicalDevice* physical = CreateHandle<PhysicalDevice>(kPhysicalDevice).get();
    physical->SetParent(FindHandle(kInstance));
    // Links the layer's 0x200 to the client's 0x2c1. Without it the rows below could not find the
    // physical device by the client's handle, nor get that handle back as a device's parent.
    SetPhysicalDeviceTranslation(kPhysicalDevice, kClientPhysicalDevice);
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // This device is initialized with the layer's handle 0x200, yet its row expects 0x2c1, so the
    // parent entry has to translate on the way out.
    CreateHandle<Device>(kDevice + 1)->Init(As<VkPhysicalDevice>(kPhysicalDevice), &deviceInfo, nullptr);
    // Nothing is tracked under this parent, so its row expects a valid status with parent 0 and
    // not the raw number 0xdead.
    CreateHandle<Device>(kDevice + 2)->Init(As<VkPhysicalDevice>(kUnknown), &deviceInfo, nullptr);

    struct Row {
        const char* what;
        std::function<::ObjectStatus(uint64_t*)> call;
        bool known;
        uint64_t parent;  // what pParent holds afterwards; 0x77 is its value before
    };
    const Row rows[] = {
        {"buffer", [&](uint64_t* p) { return q.QueryBufferParent(As<VkBuffer>(kBuffer), p); }, true, kDevice},
        {"buffer of an untracked device",
         [&](uint64_t* p) { return q.QueryBufferParent(As<VkBuffer>(kBuffer + 1), p); }, true, 0},
        {"unknown buffer", [&](uint64_t* p) { return q.QueryBufferParent(As<VkBuffer>(kUnknown), p); }, false, 0x77},
        {"a device's handle as a buffer", [&](uint64_t* p) { return q.QueryBufferParent(As<VkBuffer>(kDevice), p); },
         false, 0x77},
        {"device: the client's physical device",
         [&](uint64_t* p) { return q.QueryDeviceParent(As<VkDevice>(kDevice + 1), p); }, true, kClientPhysicalDevice},
        {"device whose parent was not tracked",
         [&](uint64_t* p) { return q.QueryDeviceParent(As<VkDevice>(kDevice + 2), p); }, true, 0},
        {"physical device by the client's handle",
         [&](uint64_t* p) { return q.QueryPhysicalDeviceParent(As<VkPhysicalDevice>(kClientPhysicalDevice), p); }, true,
         kInstance},
        {"physical device by the layer's handle",
         [&](uint64_t* p) { return q.QueryPhysicalDeviceParent(As<VkPhysicalDevice>(kPhysicalDevice), p); }, false,
         0x77},
        {"display: no shadow class",
         [&](uint64_t* p) { return q.QueryDisplayKHRParent(As<VkDisplayKHR>(kPhysicalDevice), p); }, false, 0x77},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Reset for each row, so a 0 left by one row can't hide a missing write in the next. After
        // the call 0 means "found, no parent" and 0x77 means "not written".
        uint64_t parent = 0x77;
        EXPECT_EQ(IsZero(row.call(&parent)), !row.known);
        EXPECT_EQ(parent, row.parent);
    }
    // A null out pointer: the status alone, except for the physical-device entry.
    EXPECT_EQ(q.QueryBufferParent(As<VkBuffer>(kBuffer), nullptr).flags, ZUV_OBJECT_STATUS_LIVE);
    EXPECT_TRUE(IsZero(q.QueryPhysicalDeviceParent(As<VkPhysicalDevice>(kClientPhysicalDevice), nullptr)));
}

// Goes through three kinds of memory state: where a buffer is bound, what range is mapped, and
// whether memory counts as written since the last reset.
TEST_F(QueryEntriesTest, MemoryBindingMappingAndWrittenMark) {
    MakeBuffer(kBuffer);
    MakeBuffer(kBuffer + 1);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 1 << 20, 0};
    CreateHandle<DeviceMemory>(kMemory)->Init(As<VkDevice>(kDevice), &allocate, nullptr);
    CreateHandle<DeviceMemory>(kMemory + 1)->Init(As<VkDevice>(kDevice), &allocate, nullptr);
    // Binds only the first buffer, at offset 64 of a 1 MiB allocation; the second stays unbound to
    // show how a live buffer without memory answers.
    BindBufferMemoryState(As<VkDevice>(kDevice), As<VkBuffer>(kBuffer), As<VkDeviceMemory>(kMemory), 64);

    struct Row {
        uint64_t buffer;
        bool known;
        uint64_t memory;
        VkDeviceSize offset;
    };
    // The rows are a bound buffer, an unbound one, the null handle and an unknown handle. The last
    // three all write memory 0 and offset 0, so only the status separates a live unbound buffer
    // from a handle that names nothing.
    for (const Row& row : {Row{kBuffer, true, kMemory, 64}, Row{kBuffer + 1, true, 0, 0}, Row{0, false, 0, 0},
                           Row{kUnknown, false, 0, 0}}) {
        SCOPED_TRACE(row.buffer);
        // Both outputs start at 0x77, so the zeros expected in three of the rows must have been
        // written. Unlike the parent entries, this one clears its outputs on a failed lookup too.
        VkDeviceMemory memory = As<VkDeviceMemory>(0x77);
        VkDeviceSize offset = 0x77;
        EXPECT_EQ(IsZero(q.QueryBufferMemoryBinding(As<VkBuffer>(row.buffer), &memory, &offset)), !row.known);
        EXPECT_EQ(HandleValue(memory), row.memory);
        EXPECT_EQ(offset, row.offset);
    }

    char mapped[16];
    // Only the address of the array is compared later; its 16 bytes have nothing to do with the
    // size of the mapping.
    FindHandleAs<DeviceMemory>(kMemory)->Map(32, VK_WHOLE_SIZE, mapped);
    VkDeviceSize offset = 0, size = 0;
    void* data = nullptr;
    EXPECT_FALSE(IsZero(q.QueryMemoryMapping(As<VkDeviceMemory>(kMemory), &offset, &size, &data)));
    EXPECT_EQ(offset, 32u);
    // The size comes back as it was given to Map. It is not worked out to 1048576 - 32 = 1048544,
    // so callers must handle VK_WHOLE_SIZE themselves.
    EXPECT_EQ(size, VK_WHOLE_SIZE);
    EXPECT_EQ(data, mapped);
    // A buffer's handle is not accepted as memory, although an object is tracked under that
    // number.
    EXPECT_TRUE(IsZero(q.QueryMemoryMapping(As<VkDeviceMemory>(kBuffer), &offset, &size, &data)));

    // Reset: mapped memory counts as unwritten, unmapped memory as written.
    uint32_t modified = 7;
    q.ResetMemoryModified(As<VkDeviceMemory>(kMemory));
    // The status is zero here although the memory is live and the answer was written. For this
    // entry the result has to be judged by the value in modified, not by the status.
    EXPECT_TRUE(IsZero(q.QueryMemoryModified(As<VkDeviceMemory>(kMemory), &modified)));
    EXPECT_EQ(modified, 0u);
    // This allocation was never mapped, so the same reset leaves it at 1 where the mapped one
    // above gave 0.
    q.ResetMemoryModified(As<VkDeviceMemory>(kMemory + 1));
    q.QueryMemoryModified(As<VkDeviceMemory>(kMemory + 1), &modified);
    EXPECT_EQ(modified, 1u);
    // Set again to a value that is neither 0 nor 1, to show that an unknown handle leaves the
    // output untouched.
    modified = 7;
    q.QueryMemoryModified(As<VkDeviceMemory>(kUnknown), &modified);
    EXPECT_EQ(modified, 7u);
}

// Reads single cells of an image's level and layer grid, including cells just past both edges, and
// then the argument errors.
TEST_F(QueryEntriesTest, ImageLayoutOfOneSubresource) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // Two levels and three layers give levels 0 to 1 and layers 0 to 2, six color subresources in
    // all.
    info.mipLevels = 2;
    info.arrayLayers = 3;
    info.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
    Image* image = CreateHandle<Image>(kImage).get();
    image->Init(As<VkDevice>(kDevice), &info, nullptr);
    // The grid is changed locally and then stored back; without the SetLayoutGrid call below the
    // image would go on reporting its initial layout for this cell.
    SubresourceLayoutGrid grid = image->GetLayoutGrid();
    grid.At(VkImageSubresource{VK_IMAGE_ASPECT_COLOR_BIT, 1, 2}) = VK_IMAGE_LAYOUT_GENERAL;
    image->SetLayoutGrid(grid);

    struct Row {
        uint32_t level, layer;
        VkImageLayout layout;
    };
    // The first row is the changed cell and the second still has the initial layout. Level 2 and
    // layer 3 are each one past the end: the image is found, so the status is valid, but the
    // layout reads as undefined.
    for (const Row& row : {Row{1, 2, VK_IMAGE_LAYOUT_GENERAL}, Row{0, 0, VK_IMAGE_LAYOUT_PREINITIALIZED},
                           Row{2, 0, VK_IMAGE_LAYOUT_UNDEFINED}, Row{0, 3, VK_IMAGE_LAYOUT_UNDEFINED}}) {
        const VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, row.level, row.layer};
        // No image is ever in this layout, so finding it afterwards means that the entry wrote
        // nothing.
        VkImageLayout layout = VK_IMAGE_LAYOUT_MAX_ENUM;
        EXPECT_FALSE(IsZero(q.QueryImageLayout(As<VkImage>(kImage), &subresource, &layout)));
        EXPECT_EQ(layout, row.layout) << row.level << "/" << row.layer;
    }
    const VkImageSubresource subresource{};
    VkImageLayout layout = VK_IMAGE_LAYOUT_MAX_ENUM;
    // A null subresource, a null output and a buffer's handle are each refused. The check after
    // them relies on none of the three having touched layout.
    EXPECT_TRUE(IsZero(q.QueryImageLayout(As<VkImage>(kImage), nullptr, &layout)));
    EXPECT_TRUE(IsZero(q.QueryImageLayout(As<VkImage>(kImage), &subresource, nullptr)));
    EXPECT_TRUE(IsZero(q.QueryImageLayout(As<VkImage>(kBuffer), &subresource, &layout)));
    EXPECT_EQ(layout, VK_IMAGE_LAYOUT_MAX_ENUM);
}

// Follows a command pool from allocation through recording. Order matters: the pool must be
// tracked before buffers are allocated from it, and a buffer must have begun before commands are
// recorded into it.
TEST_F(QueryEntriesTest, CommandPoolBuffersCommandsAndState) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    CreateHandle<CommandPool>(kPool)->Init(As<VkDevice>(kDevice), &poolInfo, nullptr);
    // Allocated out of order: the pool lists them by handle value.
    const VkCommandBuffer buffers[5] = {As<VkCommandBuffer>(0x15), As<VkCommandBuffer>(0x11), As<VkCommandBuffer>(0x14),
                                        As<VkCommandBuffer>(0x12), As<VkCommandBuffer>(0x13)};
    const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                               As<VkCommandPool>(kPool), VK_COMMAND_BUFFER_LEVEL_PRIMARY, 5};
    AllocateCommandBuffersState(As<VkDevice>(kDevice), &allocate, buffers);

    // With a null array the entry only reports how many buffers there are, like Vulkan's own
    // two-call queries; with an array, count is the capacity on the way in.
    uint32_t count = 0;
    EXPECT_FALSE(IsZero(q.QueryCommandPoolBuffers(As<VkCommandPool>(kPool), &count, nullptr)));
    EXPECT_EQ(count, 5u);
    // Room for two of the five: the entry writes 0x11 and 0x12, the lowest handles, and keeps
    // count at 2. The third slot must stay null, which shows that nothing is written past the
    // given capacity.
    count = 2;
    VkCommandBuffer listed[5] = {};
    q.QueryCommandPoolBuffers(As<VkCommandPool>(kPool), &count, listed);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(HandleValue(listed[0]), 0x11u);
    EXPECT_EQ(HandleValue(listed[1]), 0x12u);
    EXPECT_EQ(listed[2], VK_NULL_HANDLE);
    // A null count is accepted here and still yields the pool's status. QueryDescriptorPoolSets
    // answers the same call with a zero status.
    EXPECT_FALSE(IsZero(q.QueryCommandPoolBuffers(As<VkCommandPool>(kPool), nullptr, listed)));
    EXPECT_TRUE(IsZero(q.QueryCommandPoolBuffers(As<VkCommandPool>(kUnknown), &count, listed)));

    uint64_t parent = 0;
    q.QueryCommandBufferParent(buffers[0], &parent);
    EXPECT_EQ(parent, kPool);
    std::vector<uint64_t> children;
    // The lambda captures nothing, so it converts to a plain function pointer. The vector travels
    // as an integer in the user argument, and only the handle is copied out of the record.
    auto collect = [](const ::ObjectInfo* info, uint64_t user) {
        reinterpret_cast<std::vector<uint64_t>*>(user)->push_back(info->handle);
    };
    EXPECT_FALSE(IsZero(
        q.QueryForEachChild(VK_OBJECT_TYPE_COMMAND_POOL, kPool, collect, reinterpret_cast<uint64_t>(&children))));
    EXPECT_EQ(children, (std::vector<uint64_t>{0x11, 0x12, 0x13, 0x14, 0x15}));

    // Recording state and begin info.
    const VkCommandBufferInheritanceInfo inheritance{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, &inheritance};
    // Only buffers[1], handle 0x11, is begun and recorded into; the other four stay as they were
    // allocated.
    BeginCommandBufferState(buffers[1], &begin);
    // The first arguments, 3 here and 4 in the dispatch below, differ so that the callback can
    // recognize each command by its first field.
    RecordCmdDraw(buffers[1], 3, 1, 0, 0);
    RecordCmdDispatch(buffers[1], 4, 5, 6);
    uint32_t state = 0;
    VkCommandBufferBeginInfo beginOut{};
    EXPECT_FALSE(IsZero(q.QueryCommandBufferState(buffers[1], &state, &beginOut)));
    EXPECT_EQ(state, ZUV_COMMAND_BUFFER_STATE_RECORDING);
    EXPECT_EQ(beginOut.flags, static_cast<VkCommandBufferUsageFlags>(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT));
    // A primary command buffer ignores its inheritance info: the copy leaves it out.
    EXPECT_EQ(beginOut.pInheritanceInfo, nullptr);
    // Both outputs are optional, so a caller can ask for the status alone.
    EXPECT_FALSE(IsZero(q.QueryCommandBufferState(buffers[1], nullptr, nullptr)));
    // 9 is a marker: the pool's handle is not a command buffer, so the entry must fail without
    // writing the state.
    state = 9;
    EXPECT_TRUE(IsZero(q.QueryCommandBufferState(As<VkCommandBuffer>(kPool), &state, &beginOut)));
    EXPECT_EQ(state, 9u);

    struct Seen {
        std::vector<uint32_t> kinds;
        std::vector<uint32_t> firstFields;
    } seen;
    // The fields arrive as raw memory whose layout depends on the command. memcpy reads the first
    // four bytes without assuming alignment or type, which is enough here because both commands
    // start with a 32-bit count.
    auto record = [](const ::CmdExportRecord* r, uint64_t user) {
        auto* s = reinterpret_cast<Seen*>(user);
        s->kinds.push_back(r->kind);
        uint32_t first = 0;
        std::memcpy(&first, r->fields, sizeof(first));
        s->firstFields.push_back(first);
    };
    EXPECT_FALSE(IsZero(q.QueryCommandBufferCommands(buffers[1], record, reinterpret_cast<uint64_t>(&seen))));
    ASSERT_EQ(seen.kinds.size(), 2u);
    // Kind values come from generated code, so the test fixes no numbers; it needs only that they
    // are nonzero and that draw and dispatch differ.
    EXPECT_NE(seen.kinds[0], 0u);
    EXPECT_NE(seen.kinds[0], seen.kinds[1]);
    EXPECT_EQ(seen.firstFields, (std::vector<uint32_t>{3, 4}));  // vertexCount, groupCountX
    // A null callback is allowed and turns the walk into a plain status query.
    EXPECT_FALSE(IsZero(q.QueryCommandBufferCommands(buffers[1], nullptr, 0)));

    // The command buffer's references include what its commands name.
    MakeBuffer(kBuffer);
    // Recorded after the walk above, so it doesn't disturb the count of two commands. What matters
    // here is that the command names a buffer, which must then show up as a reference.
    RecordCmdFillBuffer(buffers[1], As<VkBuffer>(kBuffer), 0, VK_WHOLE_SIZE, 0);
    std::vector<uint64_t> references;
    q.QueryForEachReference(VK_OBJECT_TYPE_COMMAND_BUFFER, HandleValue(buffers[1]), collect,
                            reinterpret_cast<uint64_t>(&references));
    // Looks for membership and not position, since the test fixes no order for references. The
    // pool is expected too, because a command buffer also refers to its parent.
    EXPECT_NE(std::find(references.begin(), references.end(), kBuffer), references.end());
    EXPECT_NE(std::find(references.begin(), references.end(), kPool), references.end());
    // The user value is 0, which the callback would turn into a null pointer and write through.
    // The call can pass only if an unknown handle never reaches the callback.
    EXPECT_TRUE(IsZero(q.QueryCommandBufferCommands(As<VkCommandBuffer>(kUnknown), record, 0)));
    EXPECT_EQ(seen.kinds.size(), 2u);
}

// Writes both bindings of one set, then reads the set back through its layout, its pool and the
// binding walk. The second set is never written and serves the layout, parent and ordering checks.
TEST_F(QueryEntriesTest, DescriptorSetLayoutPoolSetsAndBindings) {
    // The binding numbers 0 and 3 leave a gap, so a walk that reported positions in place of
    // binding numbers would fail. For the inline uniform block the count of 16 is a size in bytes,
    // not a number of descriptors.
    const VkDescriptorSetLayoutBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
        {3, VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT, 16, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
    };
    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2,
                                                     bindings};
    CreateHandle<DescriptorSetLayout>(kSetLayout)->Init(As<VkDevice>(kDevice), &layoutInfo, nullptr);
    // maxSets stays 0 although two sets are allocated below; the test relies on the tracking
    // function recording sets without enforcing the pool's limits.
    const VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    CreateHandle<DescriptorPool>(kDescriptorPool)->Init(As<VkDevice>(kDevice), &poolInfo, nullptr);
    const VkDescriptorSetLayout layouts[2] = {As<VkDescriptorSetLayout>(kSetLayout),
                                              As<VkDescriptorSetLayout>(kSetLayout)};
    // The higher handle comes first so that the pool's list, sorted by value, can't match by
    // chance. This makes sets[1] the one with handle kSet, which is the set written below.
    const VkDescriptorSet sets[2] = {As<VkDescriptorSet>(kSet + 1), As<VkDescriptorSet>(kSet)};
    const VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                               As<VkDescriptorPool>(kDescriptorPool), 2, layouts};
    AllocateDescriptorSetsState(As<VkDevice>(kDevice), &allocate, sets);

    MakeBuffer(kBuffer);
    const VkDescriptorBufferInfo bufferInfo{As<VkBuffer>(kBuffer), 16, 32};
    // Writes only array element 1 of binding 0, which has two elements; element 0 stays unwritten.
    // The walk must still report both, with this data in second place.
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets[1],     0,      1, 1,
                               VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,      nullptr, &bufferInfo, nullptr};
    FindHandleAs<DescriptorSet>(kSet)->Write(write);
    const uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Inline data doesn't fit the usual info arrays and travels in a structure chained through
    // pNext. Its dataSize must match the descriptorCount of the write, 16 in both.
    const VkWriteDescriptorSetInlineUniformBlockEXT inlineWrite{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK_EXT, nullptr, 16, block};
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,      &inlineWrite, sets[1], 3,      0, 16,
             VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT, nullptr,      nullptr, nullptr};
    FindHandleAs<DescriptorSet>(kSet)->Write(write);

    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    EXPECT_FALSE(IsZero(q.QueryDescriptorSetLayout(sets[0], &layout)));
    EXPECT_EQ(HandleValue(layout), kSetLayout);
    uint64_t parent = 0;
    q.QueryDescriptorSetParent(sets[0], &parent);
    EXPECT_EQ(parent, kDescriptorPool);

    uint32_t count = 0;
    VkDescriptorSet listed[2] = {};
    EXPECT_FALSE(IsZero(q.QueryDescriptorPoolSets(As<VkDescriptorPool>(kDescriptorPool), &count, nullptr)));
    EXPECT_EQ(count, 2u);
    // count still holds 2 from the call above and now serves as the capacity of listed.
    q.QueryDescriptorPoolSets(As<VkDescriptorPool>(kDescriptorPool), &count, listed);
    EXPECT_EQ(HandleValue(listed[0]), kSet);
    EXPECT_EQ(HandleValue(listed[1]), kSet + 1);
    // Here a missing count is an error and gives a zero status, even though the pool is live and
    // an array was passed.
    EXPECT_TRUE(IsZero(q.QueryDescriptorPoolSets(As<VkDescriptorPool>(kDescriptorPool), nullptr, listed)));

    // Copies of one reported binding. inlineSize starts at ~0u, which no block in this test has,
    // so it can tell "no chained block" apart from a block of size 0.
    struct Seen {
        uint32_t binding, type, count, stages;
        bool image, texel;
        std::vector<VkDescriptorBufferInfo> buffers;
        std::vector<uint8_t> inlineData;
        uint32_t inlineSize = ~0u;
    };
    std::vector<Seen> seen;
    // Takes copies of the arrays and the inline bytes, so that the checks after the walk don't
    // depend on pointers that belong to the record.
    auto callback = [](const DescriptorBindingRecord* r, uint64_t user) {
        Seen s{r->binding,
               static_cast<uint32_t>(r->descriptorType),
               r->descriptorCount,
               r->stageFlags,
               r->pImageInfo != nullptr,
               r->pTexelBufferView != nullptr,
               {},
               {}};
        // The array spans the binding's full descriptorCount, 2 for binding 0, not just the one
        // element that was written.
        if (r->pBufferInfo) s.buffers.assign(r->pBufferInfo, r->pBufferInfo + r->descriptorCount);
        if (r->pNext) {
            const auto* block = static_cast<const VkWriteDescriptorSetInlineUniformBlockEXT*>(r->pNext);
            EXPECT_EQ(block->sType, VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_INLINE_UNIFORM_BLOCK_EXT);
            s.inlineSize = block->dataSize;
            const auto* bytes = static_cast<const uint8_t*>(block->pData);
            if (bytes) s.inlineData.assign(bytes, bytes + block->dataSize);
        }
        reinterpret_cast<std::vector<Seen>*>(user)->push_back(s);
    };
    EXPECT_FALSE(IsZero(q.QueryDescriptorSetBindings(sets[1], callback, reinterpret_cast<uint64_t>(&seen))));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].binding, 0u);
    EXPECT_EQ(seen[0].count, 2u);
    EXPECT_EQ(seen[0].stages, static_cast<uint32_t>(VK_SHADER_STAGE_VERTEX_BIT));
    ASSERT_EQ(seen[0].buffers.size(), 2u);
    // Index 1 is the element written above, with offset 16 and range 32; the content of the
    // unwritten element 0 is left unchecked.
    EXPECT_EQ(seen[0].buffers[1].offset, 16u);
    EXPECT_EQ(seen[0].buffers[1].range, 32u);
    EXPECT_EQ(seen[0].inlineSize, ~0u);
    EXPECT_EQ(seen[1].binding, 3u);
    EXPECT_EQ(seen[1].type, static_cast<uint32_t>(VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK_EXT));
    EXPECT_TRUE(seen[1].buffers.empty());
    // For the inline block the data comes only through pNext, so all three info arrays must be
    // absent.
    EXPECT_FALSE(seen[1].image || seen[1].texel);
    EXPECT_EQ(seen[1].inlineSize, 16u);
    EXPECT_EQ(seen[1].inlineData, std::vector<uint8_t>(block, block + 16));
    seen.clear();
    // A layout's handle is not a set. The list was cleared first, so staying empty proves that the
    // callback never ran.
    EXPECT_TRUE(IsZero(
        q.QueryDescriptorSetBindings(As<VkDescriptorSet>(kSetLayout), callback, reinterpret_cast<uint64_t>(&seen))));
    EXPECT_TRUE(seen.empty());
}

TEST_F(QueryEntriesTest, SwapchainDeviceAcquisitionsAndSemaphores) {
    CreateSurfaceHandle(kSurface);
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = As<VkSurfaceKHR>(kSurface);
    SwapchainKHR* swapchain = CreateSwapchainHandle(kSwapchain).get();
    swapchain->Init(As<VkDevice>(kDevice), &info, nullptr);
    swapchain->GetDevice() = std::static_pointer_cast<Device>(device->shared_from_this());
    swapchain->GetAcquireRecords()[0] = {0, As<VkSemaphore>(kSemaphore), VK_NULL_HANDLE};
    swapchain->GetAcquireRecords()[2] = {2, VK_NULL_HANDLE, As<VkFence>(0xf2)};

    VkDevice owner = VK_NULL_HANDLE;
    EXPECT_FALSE(IsZero(q.QuerySwapchainDevice(As<VkSwapchainKHR>(kSwapchain), &owner)));
    EXPECT_EQ(HandleValue(owner), kDevice);
    EXPECT_TRUE(IsZero(q.QuerySwapchainDevice(As<VkSwapchainKHR>(kSwapchain), nullptr)));
    uint64_t parent = 0;
    q.QuerySwapchainKHRParent(As<VkSwapchainKHR>(kSwapchain), &parent);
    EXPECT_EQ(parent, kSurface);

    uint32_t count = 0;
    EXPECT_FALSE(
        IsZero(q.QuerySwapchainAcquireInfo(As<VkSwapchainKHR>(kSwapchain), &count, nullptr, nullptr, nullptr)));
    EXPECT_EQ(count, 2u);
    // The records in ascending image-index order; index 1 has none.
    uint32_t indices[3] = {9, 9, 9};
    VkSemaphore semaphores[3] = {};
    VkFence fences[3] = {};
    q.QuerySwapchainAcquireInfo(As<VkSwapchainKHR>(kSwapchain), &count, indices, semaphores, fences);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(indices[0], 0u);
    EXPECT_EQ(HandleValue(semaphores[0]), kSemaphore);
    EXPECT_EQ(fences[0], VK_NULL_HANDLE);
    EXPECT_EQ(indices[1], 2u);
    EXPECT_EQ(semaphores[1], VK_NULL_HANDLE);
    EXPECT_EQ(HandleValue(fences[1]), 0xf2u);
    EXPECT_EQ(indices[2], 9u);
    EXPECT_EQ(swapchain->GetAcquireRecords().size(), 2u);

    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    CreateHandle<Semaphore>(kSemaphore)->Init(As<VkDevice>(kDevice), &semaphoreInfo, nullptr);
    FindHandleAs<Semaphore>(kSemaphore)->SetSignaled(1);
    uint32_t signaled = 5;
    EXPECT_FALSE(IsZero(q.QuerySemaphoreSignaled(As<VkSemaphore>(kSemaphore), &signaled)));
    EXPECT_EQ(signaled, 1u);
    signaled = 5;
    EXPECT_TRUE(IsZero(q.QuerySemaphoreSignaled(As<VkSemaphore>(kSwapchain), &signaled)));
    EXPECT_EQ(signaled, 5u);
}

// Whatever indices are held, the count and the elements agree: element i is
// the i-th held index in ascending order, a query changes nothing, and an
// index acquired after a query keeps its own semaphore and fence.
TEST_F(QueryEntriesTest, SwapchainAcquisitionsListTheHeldIndicesInOrder) {
    const VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    const VkSwapchainKHR swapchain = As<VkSwapchainKHR>(kSwapchain);
    const auto semaphoreOf = [](uint32_t index) { return As<VkSemaphore>(0x5000 + index); };
    const auto fenceOf = [](uint32_t index) { return As<VkFence>(0xf000 + index); };
    const auto acquire = [&](uint32_t index) {
        AcquireNextImageState(As<VkDevice>(kDevice), swapchain, 0, semaphoreOf(index), fenceOf(index), &index);
    };
    struct Held {
        uint32_t index;
        VkSemaphore semaphore;
        VkFence fence;
        bool operator==(const Held& other) const {
            return index == other.index && semaphore == other.semaphore && fence == other.fence;
        }
    };
    // Every record as the entry lists it; room for more than there are.
    const auto list = [&] {
        uint32_t count = 0;
        q.QuerySwapchainAcquireInfo(swapchain, &count, nullptr, nullptr, nullptr);
        const uint32_t asked = count + 2;
        std::vector<uint32_t> indices(asked, 99);
        std::vector<VkSemaphore> semaphores(asked, As<VkSemaphore>(0x99));
        std::vector<VkFence> fences(asked, As<VkFence>(0x99));
        uint32_t given = asked;
        q.QuerySwapchainAcquireInfo(swapchain, &given, indices.data(), semaphores.data(), fences.data());
        EXPECT_EQ(given, asked);
        EXPECT_EQ(indices[count], 99u) << "written past the records";
        std::vector<Held> held;
        for (uint32_t i = 0; i < count; ++i) held.push_back({indices[i], semaphores[i], fences[i]});
        return held;
    };
    const auto expected = [&](std::vector<uint32_t> indices) {
        std::sort(indices.begin(), indices.end());
        std::vector<Held> held;
        for (uint32_t index : indices) held.push_back({index, semaphoreOf(index), fenceOf(index)});
        return held;
    };
    const std::vector<uint32_t> cases[] = {{1}, {2, 0}, {3, 1}, {0, 1, 2}, {3, 0, 2}, {}};
    for (const std::vector<uint32_t>& acquired : cases) {
        SCOPED_TRACE(::testing::PrintToString(acquired));
        GetHandleRegistry().Unregister(kSwapchain);
        CreateSwapchainHandle(kSwapchain)->Init(As<VkDevice>(kDevice), &info, nullptr);
        for (uint32_t index : acquired) acquire(index);
        EXPECT_EQ(list(), expected(acquired));
        EXPECT_EQ(list(), expected(acquired)) << "a query changed what it read";

        // Fewer asked for than held: the first ones in order.
        if (acquired.size() > 1) {
            uint32_t first = 9;
            uint32_t count = 1;
            q.QuerySwapchainAcquireInfo(swapchain, &count, &first, nullptr, nullptr);
            EXPECT_EQ(first, *std::min_element(acquired.begin(), acquired.end()));
        }
        // Each index not held, acquired now, is listed with its own semaphore and fence.
        std::vector<uint32_t> all = acquired;
        for (uint32_t index = 0; index < 4; ++index) {
            if (std::find(acquired.begin(), acquired.end(), index) != acquired.end()) continue;
            acquire(index);
            all.push_back(index);
        }
        EXPECT_EQ(list(), expected(all));
    }
}

// The reference walk takes a physical device by the client's handle and refuses the layer's, while
// other types are looked up by the handle as given.
TEST_F(QueryEntriesTest, ReferencesByTheClientsPhysicalDeviceHandle) {
    PhysicalDevice* physical = CreateHandle<PhysicalDevice>(kPhysicalDevice).get();
    // This physical device is never initialized, so its one reference, to the instance, is added
    // by hand.
    physical->AddReference(FindHandle(kInstance));
    physical->SetClientHandle(kClientPhysicalDevice);
    SetPhysicalDeviceTranslation(kPhysicalDevice, kClientPhysicalDevice);
    MakeBuffer(kBuffer);

    struct Row {
        const char* what;
        VkObjectType type;
        uint64_t handle;
        bool known;
        std::vector<uint64_t> references;
    };
    const Row rows[] = {
        {"buffer", VK_OBJECT_TYPE_BUFFER, kBuffer, true, {kDevice}},
        {"physical device, client's handle", VK_OBJECT_TYPE_PHYSICAL_DEVICE, kClientPhysicalDevice, true, {kInstance}},
        {"physical device, layer's handle", VK_OBJECT_TYPE_PHYSICAL_DEVICE, kPhysicalDevice, false, {}},
        {"unknown", VK_OBJECT_TYPE_BUFFER, kUnknown, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint64_t> seen;
        const ::ObjectStatus status = q.QueryForEachReference(
            row.type, row.handle,
            [](const ::ObjectInfo* info, uint64_t user) {
                reinterpret_cast<std::vector<uint64_t>*>(user)->push_back(info->handle);
            },
            reinterpret_cast<uint64_t>(&seen));
        EXPECT_EQ(IsZero(status), !row.known);
        // The lists are compared whole, so an extra reference fails too; for the two failing rows
        // the empty list shows that the callback was never called.
        EXPECT_EQ(seen, row.references);
    }
    EXPECT_FALSE(IsZero(q.QueryForEachReference(VK_OBJECT_TYPE_BUFFER, kBuffer, nullptr, 0)));
    // Children are looked up unchanged, so the client's handle finds nothing.
    EXPECT_TRUE(IsZero(q.QueryForEachChild(VK_OBJECT_TYPE_PHYSICAL_DEVICE, kClientPhysicalDevice, nullptr, 0)));
}

// Unregistering drops the registry's hold, but an object that something else still references
// stays alive and can be queried by its old handle.
TEST_F(QueryEntriesTest, DestroyedButReferencedObjectsStillAnswer) {
    MakeBuffer(kBuffer);
    GetHandleRegistry().Unregister(kDevice);  // the buffer still references it
    // The buffer's reference alone keeps the device alive now, so the plain pointer is cleared to
    // keep it from being used.
    device = nullptr;
    VkDeviceCreateInfo out;
    const ::ObjectStatus status = q.QueryDeviceCreateInfo(As<VkDevice>(kDevice), &out);
    // The shared flag depends on who holds the object, not only on how many do. A live buffer held
    // once by the registry isn't shared, while this device, also held once but by another object,
    // is.
    EXPECT_EQ(status.flags, ZUV_OBJECT_STATUS_DESTROYED | ZUV_OBJECT_STATUS_SHARED);
    EXPECT_EQ(status.useCount, 1u);  // the buffer's reference
}

// Every live object first, then the destroyed ones still referenced, each with
// a use count that leaves out the walk's own reference.
TEST_F(QueryEntriesTest, EnumerateObjectsReportsLiveThenDestroyed) {
    MakeBuffer(kBuffer);
    Image* image = CreateHandle<Image>(kImage).get();
    // This reference must be taken before the image is unregistered; otherwise nothing would hold
    // the image and it would be gone before the walk.
    MakeBuffer(kBuffer + 1)->AddReference(image);
    GetHandleRegistry().Unregister(kImage);  // a zombie while the second buffer holds it
    struct Seen {
        uint64_t handle;
        uint32_t flags;
        uint64_t useCount;
    };
    std::vector<Seen> seen;
    q.QueryEnumerateObjects(
        [](const ::ObjectInfo* info, uint64_t user) {
            reinterpret_cast<std::vector<Seen>*>(user)->push_back(
                {info->handle, info->status.flags, info->status.useCount});
        },
        reinterpret_cast<uint64_t>(&seen));
    // SetUp's instance and device plus two buffers make four live objects, and the image makes
    // five. Stopping on failure also protects the call to back() from an empty list.
    ASSERT_EQ(seen.size(), 5u);  // instance, device, two buffers, then the image
    EXPECT_EQ(seen.back().handle, kImage);
    EXPECT_EQ(seen.back().flags, ZUV_OBJECT_STATUS_DESTROYED | ZUV_OBJECT_STATUS_SHARED);
    EXPECT_EQ(seen.back().useCount, 1u);
    const auto buffer = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.handle == kBuffer; });
    ASSERT_NE(buffer, seen.end());
    EXPECT_EQ(buffer->flags & ~ZUV_OBJECT_STATUS_SHARED, 1u);
    EXPECT_EQ(buffer->useCount, 1u);  // the registry's own
    // A null callback must be tolerated; the call only has to return.
    q.QueryEnumerateObjects(nullptr, 0);
}

// Every walk reports each object as it is without the walk's own references:
// count and shared flag both, whatever holds the walked object.
TEST_F(QueryEntriesTest, WalksLeaveTheirOwnReferencesOutOfStatuses) {
    MakeBuffer(kBuffer);      // the registry's only
    MakeBuffer(kBuffer + 1);  // also named by a command and a descriptor
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    CreateHandle<CommandPool>(kPool)->Init(As<VkDevice>(kDevice), &poolInfo, nullptr);
    const VkCommandBuffer commandBuffer = As<VkCommandBuffer>(0x11);
    const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                               As<VkCommandPool>(kPool), VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    AllocateCommandBuffersState(As<VkDevice>(kDevice), &allocate, &commandBuffer);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    BeginCommandBufferState(commandBuffer, &begin);
    // Gives the second buffer a holder besides the registry; the descriptor write below adds a
    // third. The first buffer is left alone, for contrast.
    RecordCmdFillBuffer(commandBuffer, As<VkBuffer>(kBuffer + 1), 0, VK_WHOLE_SIZE, 0);
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr};
    const VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                     &binding};
    CreateHandle<DescriptorSetLayout>(kSetLayout)->Init(As<VkDevice>(kDevice), &layoutInfo, nullptr);
    const VkDescriptorPoolCreateInfo descriptorPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    CreateHandle<DescriptorPool>(kDescriptorPool)->Init(As<VkDevice>(kDevice), &descriptorPoolInfo, nullptr);
    const VkDescriptorSetLayout layout = As<VkDescriptorSetLayout>(kSetLayout);
    const VkDescriptorSet set = As<VkDescriptorSet>(kSet);
    const VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                              As<VkDescriptorPool>(kDescriptorPool), 1, &layout};
    AllocateDescriptorSetsState(As<VkDevice>(kDevice), &setInfo, &set);
    const VkDescriptorBufferInfo written{As<VkBuffer>(kBuffer + 1), 0, 16};
    const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set,      0,      0, 1,
                                     VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,      nullptr, &written, nullptr};
    FindHandleAs<DescriptorSet>(kSet)->Write(write);

    using Records = std::vector<::ObjectInfo>;
    // Copies the whole record, so the statuses can be compared after the walk has ended and let go
    // of its own references.
    auto collect = [](const ::ObjectInfo* info, uint64_t user) { reinterpret_cast<Records*>(user)->push_back(*info); };
    const std::pair<const char*, std::function<void(Records&)>> walks[] = {
        {"every object", [&](Records& r) { q.QueryEnumerateObjects(collect, reinterpret_cast<uint64_t>(&r)); }},
        {"a command buffer's references",
         [&](Records& r) {
             q.QueryForEachReference(VK_OBJECT_TYPE_COMMAND_BUFFER, 0x11, collect, reinterpret_cast<uint64_t>(&r));
         }},
        {"a set's references",
         [&](Records& r) {
             q.QueryForEachReference(VK_OBJECT_TYPE_DESCRIPTOR_SET, kSet, collect, reinterpret_cast<uint64_t>(&r));
         }},
        {"a pool's children",
         [&](Records& r) {
             q.QueryForEachChild(VK_OBJECT_TYPE_COMMAND_POOL, kPool, collect, reinterpret_cast<uint64_t>(&r));
         }},
    };
    // Each walk finishes before any status is read again. The values in the records were taken
    // while the walk held objects, and they must equal those found once it no longer does.
    for (const auto& [what, walk] : walks) {
        SCOPED_TRACE(what);
        Records records;
        walk(records);
        // Without this an empty walk would skip the inner loop and pass without checking anything.
        ASSERT_FALSE(records.empty());
        for (const ::ObjectInfo& record : records) {
            SCOPED_TRACE(record.handle);
            const ObjectStatus now = FindHandle(record.handle)->GetStatus();
            EXPECT_EQ(record.status.useCount, now.useCount);
            EXPECT_EQ(record.status.flags, now.flags);
        }
    }
    EXPECT_EQ(FindHandle(kBuffer)->GetStatus().flags, kStatusLive);
    // The three holders are the registry, the recorded fill command and the written descriptor.
    EXPECT_EQ(FindHandle(kBuffer + 1)->GetStatus().useCount, 3u);
}

// Runs a walk on a thread of its own: one that does not finish within a
// generous bound waits for itself, and ends the program rather than hang it.
void FinishesOrEnd(const char* what, const std::function<void()>& walk) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread thread([&] {
        walk();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "%s does not finish: a callback waits for what its own walk holds\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    thread.join();
}

// What the callbacks below share: the table, how deep they are in walks
// started from callbacks, and what they saw.
struct Walker {
    const ObjectQueryTable* q;
    uint64_t commandBuffer;
    int depth = 0;
    size_t infos = 0;
    size_t commands = 0;
    size_t copiesRead = 0;
    bool rerecord = false;
    uint64_t User() { return reinterpret_cast<uint64_t>(this); }
    static Walker& Of(uint64_t user) { return *reinterpret_cast<Walker*>(user); }
};

void OnCommand(const ::CmdExportRecord* record, uint64_t user);

// Every walk the table offers about one object, and its state when it is a
// command buffer; each callback of these walks asks in turn, to a depth.
void AskAbout(Walker& walker, uint32_t objectType, uint64_t handle) {
    if (walker.depth >= 3) return;
    ++walker.depth;
    auto onInfo = [](const ::ObjectInfo* info, uint64_t user) {
        Walker& w = Walker::Of(user);
        ++w.infos;
        if (info->name) {
            EXPECT_GT(std::strlen(info->name), 0u);
        }
        AskAbout(w, info->objectType, info->handle);
    };
    const auto type = static_cast<VkObjectType>(objectType);
    walker.q->QueryForEachReference(type, handle, onInfo, walker.User());
    walker.q->QueryForEachChild(type, handle, onInfo, walker.User());
    if (type == VK_OBJECT_TYPE_COMMAND_BUFFER) {
        uint32_t state = 0;
        EXPECT_FALSE(IsZero(walker.q->QueryCommandBufferState(As<VkCommandBuffer>(handle), &state, nullptr)));
        EXPECT_EQ(state, ZUV_COMMAND_BUFFER_STATE_RECORDING);
        walker.q->QueryCommandBufferCommands(As<VkCommandBuffer>(handle), &OnCommand, walker.User());
    }
    if (walker.depth == 1) walker.q->QueryEnumerateObjects(onInfo, walker.User());
    --walker.depth;
}

void OnCommand(const ::CmdExportRecord* record, uint64_t user) {
    Walker& walker = Walker::Of(user);
    ++walker.commands;
    if (walker.rerecord) {
        // The application's own calls, from inside the walk of the same command buffer.
        walker.rerecord = false;
        const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        BeginCommandBufferState(As<VkCommandBuffer>(walker.commandBuffer), &begin);
        RecordCmdFillBuffer(As<VkCommandBuffer>(walker.commandBuffer), As<VkBuffer>(kBuffer), 0, 4, 0);
    }
    uint32_t count = 0;
    if (const VkBufferCopy* regions = CopyRegionsOf(record, &count)) {
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(regions[1].size, 6u);
        ++walker.copiesRead;
    }
    AskAbout(walker, VK_OBJECT_TYPE_COMMAND_BUFFER, walker.commandBuffer);
}

// A callback may call any entry about the object its walk is at, the walked
// object included, and the application may reset and record again the command
// buffer whose commands a callback is handed: what it holds stays valid.
TEST_F(QueryEntriesTest, CallbacksMayCallAnyEntryAboutWhatIsBeingWalked) {
    const VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    CreateHandle<CommandPool>(kPool)->Init(As<VkDevice>(kDevice), &poolInfo, nullptr);
    constexpr uint64_t kCommandBuffer = 0x11;
    VkCommandBuffer commandBuffer = As<VkCommandBuffer>(kCommandBuffer);
    const VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                                   As<VkCommandPool>(kPool), VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    AllocateCommandBuffersState(As<VkDevice>(kDevice), &allocateInfo, &commandBuffer);
    MakeBuffer(kBuffer)->SetName(std::string("a buffer whose name is the object's own"));
    MakeBuffer(kBuffer + 1);
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    BeginCommandBufferState(commandBuffer, &begin);
    RecordCmdCopyBuffer(commandBuffer, As<VkBuffer>(kBuffer), As<VkBuffer>(kBuffer + 1), 2, kCopyRegions);
    RecordCmdFillBuffer(commandBuffer, As<VkBuffer>(kBuffer + 1), 0, VK_WHOLE_SIZE, 7);

    const std::pair<const char*, std::function<void(Walker&)>> walks[] = {
        {"the enumeration", [](Walker& w) { AskAbout(w, VK_OBJECT_TYPE_UNKNOWN, 0); }},
        {"a command buffer's references and commands",
         [](Walker& w) { AskAbout(w, VK_OBJECT_TYPE_COMMAND_BUFFER, w.commandBuffer); }},
        {"a pool's children", [](Walker& w) { AskAbout(w, VK_OBJECT_TYPE_COMMAND_POOL, kPool); }},
        {"commands that the callback records again",
         [](Walker& w) {
             w.rerecord = true;
             w.q->QueryCommandBufferCommands(As<VkCommandBuffer>(w.commandBuffer), &OnCommand, w.User());
         }},
    };
    for (const auto& [what, walk] : walks) {
        SCOPED_TRACE(what);
        Walker walker{&q, kCommandBuffer};
        FinishesOrEnd(what, [&] { walk(walker); });
        EXPECT_GT(walker.infos, 0u);
        EXPECT_GT(walker.commands, 0u);
        EXPECT_GT(walker.copiesRead, 0u);
    }
}

// The switch governs every registered tracker, older and newer alike.
TEST_F(QueryEntriesTest, StopAndResumeSwitchAllTracking) {
    layer::LayerList& layers = layer::GetLayerRegistry().GetLayers();
    CreateStateTracker(layers);
    // The reference is taken before the second tracker is created, because CurrentStateTracker
    // then returns the newer one.
    StateTracker& older = *CurrentStateTracker();
    CreateStateTracker(layers);
    StateTracker& newest = *CurrentStateTracker();
    q.QueryStopTracking();
    EXPECT_FALSE(newest.IsTracking());
    EXPECT_FALSE(older.IsTracking());
    q.QueryResumeTracking();
    EXPECT_TRUE(newest.IsTracking());
    EXPECT_TRUE(older.IsTracking());
    // A null first argument must be accepted; the call only has to return.
    q.QueryIgnoredStrings(nullptr, "ignored");
    // TearDown clears only the handle registry, so the trackers are removed here to keep them out
    // of later tests. It comes last because older and newest refer to trackers in this list.
    layers.Clear();
}

}  // namespace
}  // namespace zuv::vulkan::test
