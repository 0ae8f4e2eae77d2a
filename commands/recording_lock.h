// The lock of one command buffer's recording, also taken for short sections
// of the registry's shards.
#pragma once

#include <atomic>

namespace zuv::vulkan {

// The thread that records takes it for every command and almost never finds
// it taken; the other takers (a submission on another queue, a pool's reset,
// a client's walk of the commands) come rarely. So taking it free is one
// atomic exchange and leaving it one store, with no call; a taker that finds
// it held spins a little, then yields, then sleeps in short steps. A lockable
// (std::unique_lock works with it); not recursive.
class RecordingLock {
public:
    RecordingLock() = default;
    RecordingLock(const RecordingLock&) = delete;
    RecordingLock& operator=(const RecordingLock&) = delete;

    void lock() noexcept {
        if (held_.exchange(true, std::memory_order_acquire)) WaitAndLock();
    }
    bool try_lock() noexcept {
        return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    void WaitAndLock() noexcept;

    std::atomic<bool> held_{false};
};

}  // namespace zuv::vulkan
