// Read sections entered while no allocation succeeds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "objects/read_epoch.h"
#include "tests/copy/allocation_tracker.h"

namespace zuv::test {
namespace {

namespace epoch = vulkan::epoch;

// Each thread makes its first call with every allocation failing, and keeps
// its slot afterwards, so that the threads run out of slots: a thread that
// then finds no memory for more (on Windows, none for its own record either)
// still enters, and what is retired meanwhile waits for its section to end,
// and no longer than that.
TEST(ReadSectionsWithoutMemory, AThreadsFirstSectionStillHoldsBackWhatOthersRetire) {
    constexpr int kThreads = 2 * 64 + 2;  // past a chunk of slots, whatever earlier threads took
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    int mayExit = -1;
    int exited = 0;
    bool done = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        threads.emplace_back([&, t] {
            FailAllocationsFrom(1);
            epoch::Enter();
            FailAllocationsFrom(0);
            std::unique_lock<std::mutex> lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [&] { return mayExit == t; });
            epoch::Exit();
            ++exited;
            changed.notify_all();
            changed.wait(lock, [&] { return done; });
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered == t + 1; });
        auto owner = std::make_shared<int>(t);
        const std::weak_ptr<int> watched = owner;
        epoch::Retire(std::move(owner));
        epoch::ReleaseUnseen();
        EXPECT_FALSE(watched.expired()) << "released while the section was open";
        mayExit = t;
        changed.notify_all();
        changed.wait(lock, [&] { return exited == t + 1; });
        epoch::ReleaseUnseen();
        EXPECT_TRUE(watched.expired()) << "still kept after the section ended";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
}

// Retirements inside a section of a thread whose list of them cannot grow:
// each is released once no section can see it, none is kept for good.
TEST(ReadSectionsWithoutMemory, WhatFindsNoRoomIsStillReleasedLater) {
    constexpr int kOwners = 200;
    std::vector<std::weak_ptr<int>> watched;
    std::thread([&] {
        std::vector<std::shared_ptr<int>> owners;
        for (int i = 0; i < kOwners; ++i) owners.push_back(std::make_shared<int>(i));
        watched.assign(owners.begin(), owners.end());
        epoch::Enter();
        FailAllocationsFrom(1);
        for (std::shared_ptr<int>& owner : owners) epoch::Retire(std::move(owner));
        FailAllocationsFrom(0);
        epoch::Exit();
    }).join();
    epoch::ReleaseUnseen();
    int kept = 0;
    for (const std::weak_ptr<int>& owner : watched) kept += owner.expired() ? 0 : 1;
    EXPECT_EQ(kept, 0);
}

}  // namespace
}  // namespace zuv::test
