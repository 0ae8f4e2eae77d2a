#include "commands/recording_lock.h"

#include <chrono>
#include <thread>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zuv::vulkan {

namespace {

void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace

void RecordingLock::WaitAndLock() noexcept {
    // The holder is mostly a short step (one command, a submission's hand-on),
    // so waiting first spins, then yields; a client's walk with its callbacks
    // may take longer, and then the waiter sleeps, in steps short enough to
    // catch the gap between two walks.
    constexpr int kSpins = 128;
    constexpr int kYields = 1024;
    constexpr auto kSleep = std::chrono::microseconds(20);
    for (int attempt = 0;; ++attempt) {
        if (try_lock()) return;
        if (attempt < kSpins) {
            Pause();
        } else if (attempt < kSpins + kYields) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kSleep);
        }
    }
}

}  // namespace zuv::vulkan
