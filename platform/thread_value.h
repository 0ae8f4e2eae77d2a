// A value per thread behind a native TLS index, for Windows, where MinGW's
// thread_local goes through winpthreads: it gives every thread that touches
// one a record of its own (a duplicated thread handle and an event) and takes
// a TLS index, none of which it frees when the library unloads.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#if defined(_WIN32)

namespace zuv::vulkan {

// Zero-filled blocks of one size, one per thread, made at a thread's first
// Get and freed at its exit or when this dies (at the library's unload).
class ThreadBlocks {
public:
    explicit ThreadBlocks(size_t size) noexcept;
    ~ThreadBlocks();
    ThreadBlocks(const ThreadBlocks&) = delete;
    ThreadBlocks& operator=(const ThreadBlocks&) = delete;

    // The calling thread's block; null without memory or a TLS index, and
    // once this is destroyed. Leaves the thread's last error as it was.
    void* Get() noexcept;

    // On each thread as it exits: frees its blocks.
    static void ThreadExit() noexcept;

private:
    void* Make() noexcept;

    unsigned long index_;  // the TLS index; TLS_OUT_OF_INDEXES when none
    size_t size_;
    // Every thread's block, for the destructor; guarded by lock_.
    void* lock_ = nullptr;
    std::vector<void*> blocks_;
    ThreadBlocks* next_ = nullptr;  // in the list of all, guarded by that list's lock
};

// T is trivially copyable; a thread's value starts as all zero bytes.
template <typename T>
class ThreadValue {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    // Null when no storage can be had for the calling thread.
    T* Get() noexcept { return static_cast<T*>(blocks_.Get()); }

private:
    ThreadBlocks blocks_{sizeof(T)};
};

}  // namespace zuv::vulkan

#endif
