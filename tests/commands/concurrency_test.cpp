// Two command buffers on two threads, as applications record them: one records
// barriers on an image (copying its layouts) while the other submits its own
// layouts for the same image (replacing them). And a client reading the
// commands of a command buffer that its thread resets and records again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/export_fields.h"
#include "commands/generated/recorders.h"
#include "commands/recording_lock.h"
#include "commands_fixture.h"

namespace zuv::vulkan::test {
namespace {

using CommandsConcurrencyTest = CommandsTest;

// Takers on four threads, one of which now and then holds the lock long
// enough that the others wait past spinning, yielding and sleeping: every
// increment of the unguarded counters lands, and try_lock never takes a held
// lock.
TEST(RecordingLockTest, KeepsItsTakersApartWhateverTheyWaitFor) {
    RecordingLock lock;
    uint64_t counter = 0;
    uint64_t sum = 0;
    int failedTries = 0;
    constexpr int kTakes = 20000;
    const auto take = [&](int thread) {
        for (int i = 0; i < kTakes; ++i) {
            const std::lock_guard<RecordingLock> held(lock);
            ++counter;
            sum += static_cast<uint64_t>(thread);
            if (thread == 0 && i % 2000 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (lock.try_lock())
                    lock.unlock();
                else
                    ++failedTries;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) threads.emplace_back(take, thread);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, 4u * kTakes);
    EXPECT_EQ(sum, (0u + 1u + 2u + 3u) * kTakes);
    EXPECT_EQ(failedTries, kTakes / 2000);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST_F(CommandsConcurrencyTest, RecordingReadsLayoutsWhileASubmissionReplacesThem) {
    constexpr uint64_t kImage = 0x300;
    MakeImage(kImage, 4, 4);
    CreateHandle<Pipeline>(0x200);
    ASSERT_NE(Allocate(0x100), nullptr);
    ASSERT_NE(Allocate(0x101), nullptr);

    const auto barrier = [](VkImageLayout layout) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.image = As<VkImage>(kImage);
        b.newLayout = layout;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 2, 0, 4};
        return b;
    };
    const auto work = [&](uint64_t handle, VkImageLayout layout, bool submit) {
        const VkCommandBuffer commandBuffer = As<VkCommandBuffer>(handle);
        const VkImageMemoryBarrier b = barrier(layout);
        for (int round = 0; round < 300; ++round) {
            BeginCommandBufferState(commandBuffer, nullptr);
            RecordCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, As<VkPipeline>(0x200));
            RecordCmdPipelineBarrier(commandBuffer, 0, 0, 0, 0, nullptr, 0, nullptr, 1, &b);
            EndCommandBufferState(commandBuffer);
            if (submit) FindHandleAs<CommandBuffer>(handle)->OnSubmit();
        }
    };
    std::thread recorder(work, 0x100, VK_IMAGE_LAYOUT_GENERAL, false);
    std::thread submitter(work, 0x101, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true);
    recorder.join();
    submitter.join();

    EXPECT_EQ(LayoutOf(kImage, 1, 3), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(LayoutOf(kImage, 2, 0), VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(FindHandleAs<CommandBuffer>(0x100)->imageLayouts.at(kImage).At({VK_IMAGE_ASPECT_COLOR_BIT, 0, 0}),
              VK_IMAGE_LAYOUT_GENERAL);
}

// Where a field of one kind of record lies.
uint32_t FieldOffset(uint32_t kind, std::string_view name) {
    for (size_t i = 0; i < detail::kCmdExportFieldCount; ++i) {
        const detail::CmdExportField& field = detail::kCmdExportFields[i];
        if (field.kind == kind && field.name == name) return field.offset;
    }
    ADD_FAILURE() << "no field " << name << " in kind " << kind;
    return 0;
}

template <typename T>
T Read(const CmdExportRecord* record, uint32_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// The commands and what they point to live in the command buffer's memory,
// which a reset gives back for the next recording: a client's walk must never
// see it change under it.
TEST_F(CommandsConcurrencyTest, ClientReadsCommandsWhileTheirMemoryIsResetAndReused) {
    constexpr uint64_t kCommandBuffer = 0x100;
    ASSERT_NE(Allocate(kCommandBuffer), nullptr);
    const VkCommandBuffer commandBuffer = As<VkCommandBuffer>(kCommandBuffer);
    uint8_t data[256];
    VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    const auto record = [&](uint8_t fill) {
        std::memset(data, fill, sizeof data);
        const std::string name(40, static_cast<char>('a' + fill % 26));
        label.pLabelName = name.c_str();
        for (int i = 0; i < 60; ++i) {
            RecordCmdBeginDebugUtilsLabelEXT(commandBuffer, &label);
            RecordCmdUpdateBuffer(commandBuffer, As<VkBuffer>(0x200), 0, sizeof data, data);
            RecordCmdEndDebugUtilsLabelEXT(commandBuffer);
        }
    };
    // The kinds, from one recording.
    record(0);
    uint32_t kinds[2];
    int seen = 0;
    struct Walk {
        uint32_t* kinds;
        int* seen;
    } first{kinds, &seen};
    FindHandleAs<CommandBuffer>(kCommandBuffer)
        ->ReportCommands(
            [](const CmdExportRecord* r, uint64_t user) {
                auto* walk = reinterpret_cast<Walk*>(user);
                if (*walk->seen < 2) walk->kinds[(*walk->seen)++] = r->kind;
            },
            reinterpret_cast<uint64_t>(&first));
    ASSERT_EQ(seen, 2);
    struct Check {
        uint32_t labelKind, labelInfo, updateKind, size, pointer;
        int torn = 0;
    } check{kinds[0], FieldOffset(kinds[0], "pLabelInfo"), kinds[1], FieldOffset(kinds[1], "dataSize"),
            FieldOffset(kinds[1], "pData")};

    std::atomic<bool> done{false};
    std::thread recorder([&] {
        for (int round = 1; round < 100; ++round) {
            ResetCommandBufferState(commandBuffer, 0);
            BeginCommandBufferState(commandBuffer, nullptr);
            record(static_cast<uint8_t>(round));
            EndCommandBufferState(commandBuffer);
        }
        done = true;
    });
    // Every command of one walk comes from one recording: same fill throughout.
    while (!done) {
        const HandleRegistry::ReadGuard guard;
        CommandBuffer* found = FindHandleAs<CommandBuffer>(kCommandBuffer);
        ASSERT_NE(found, nullptr);
        struct State {
            Check* check;
            int fill = -1;
        } state{&check};
        found->ReportCommands(
            [](const CmdExportRecord* r, uint64_t user) {
                auto& [check, fill] = *reinterpret_cast<State*>(user);
                int value;
                if (r->kind == check->labelKind) {
                    const auto* info = Read<const VkDebugUtilsLabelEXT*>(r, check->labelInfo);
                    if (std::strlen(info->pLabelName) != 40) ++check->torn;
                    value = info->pLabelName[39] - 'a';
                } else if (r->kind == check->updateKind) {
                    const auto* bytes = Read<const uint8_t*>(r, check->pointer);
                    if (Read<VkDeviceSize>(r, check->size) != 256) ++check->torn;
                    value = bytes[0] % 26;
                    if (bytes[255] != bytes[0]) ++check->torn;
                } else {
                    return;
                }
                if (fill == -1) fill = value;
                if (value != fill) ++check->torn;
            },
            reinterpret_cast<uint64_t>(&state));
    }
    recorder.join();
    EXPECT_EQ(check.torn, 0);
}

}  // namespace
}  // namespace zuv::vulkan::test
