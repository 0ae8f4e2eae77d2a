// The layer's locks. On Windows they are slim reader/writer locks: MinGW's
// std::mutex and std::shared_mutex are winpthreads objects whose destructors
// do nothing, so every one that was locked leaves its record (and, once
// contended, an event or two semaphores) behind, for every object the layer
// tracked and at every unload of the library. A slim lock holds no resource.
// Elsewhere they are the standard ones.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace zuv::vulkan {

#if defined(_WIN32)

class Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

protected:
    void* lock_ = nullptr;  // an SRWLOCK, which is one pointer initialised to null
};

class SharedMutex : public Mutex {
public:
    void lock_shared() noexcept;
    bool try_lock_shared() noexcept;
    void unlock_shared() noexcept;
};

#else

using Mutex = std::mutex;
using SharedMutex = std::shared_mutex;

#endif

}  // namespace zuv::vulkan
