// Windows only: the layer's locks on the system's slim locks, which hold no
// resource and need no cleanup, and its per-thread values on native TLS.

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/mutex.h"
#include "platform/thread_value.h"

namespace zuv::vulkan {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "a slim lock is one pointer, null at first");

SRWLOCK* Slim(void*& lock) { return reinterpret_cast<SRWLOCK*>(&lock); }

}  // namespace

void Mutex::lock() noexcept { AcquireSRWLockExclusive(Slim(lock_)); }
bool Mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(Slim(lock_)) != 0; }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(Slim(lock_)); }
void SharedMutex::lock_shared() noexcept { AcquireSRWLockShared(Slim(lock_)); }
bool SharedMutex::try_lock_shared() noexcept { return TryAcquireSRWLockShared(Slim(lock_)) != 0; }
void SharedMutex::unlock_shared() noexcept { ReleaseSRWLockShared(Slim(lock_)); }

namespace {

// Every live ThreadBlocks, for thread exits; guarded by allLock.
SRWLOCK allLock = SRWLOCK_INIT;
ThreadBlocks* all = nullptr;

}  // namespace

ThreadBlocks::ThreadBlocks(size_t size) noexcept : index_(TlsAlloc()), size_(size) {
    AcquireSRWLockExclusive(&allLock);
    next_ = all;
    all = this;
    ReleaseSRWLockExclusive(&allLock);
}

ThreadBlocks::~ThreadBlocks() {
    AcquireSRWLockExclusive(&allLock);
    ThreadBlocks** link = &all;
    while (*link != this) link = &(*link)->next_;
    *link = next_;
    ReleaseSRWLockExclusive(&allLock);
    AcquireSRWLockExclusive(Slim(lock_));
    for (void* block : blocks_) std::free(block);
    blocks_.clear();
    blocks_.shrink_to_fit();
    ReleaseSRWLockExclusive(Slim(lock_));
    if (index_ != TLS_OUT_OF_INDEXES) TlsFree(index_);
    index_ = TLS_OUT_OF_INDEXES;
}

void* ThreadBlocks::Get() noexcept {
    if (index_ == TLS_OUT_OF_INDEXES) return nullptr;
    const DWORD error = GetLastError();  // TlsGetValue clears it
    void* block = TlsGetValue(index_);
    if (!block) block = Make();
    SetLastError(error);
    return block;
}

void* ThreadBlocks::Make() noexcept {
    void* block = std::calloc(1, size_);
    if (!block) return nullptr;
    AcquireSRWLockExclusive(Slim(lock_));
    bool kept = true;
    try {
        blocks_.push_back(block);
    } catch (const std::bad_alloc&) {
        kept = false;
    }
    ReleaseSRWLockExclusive(Slim(lock_));
    if (!kept || !TlsSetValue(index_, block)) {
        if (kept) {
            AcquireSRWLockExclusive(Slim(lock_));
            blocks_.pop_back();
            ReleaseSRWLockExclusive(Slim(lock_));
        }
        std::free(block);
        return nullptr;
    }
    return block;
}

void ThreadBlocks::ThreadExit() noexcept {
    AcquireSRWLockShared(&allLock);
    for (ThreadBlocks* blocks = all; blocks; blocks = blocks->next_) {
        if (blocks->index_ == TLS_OUT_OF_INDEXES) continue;
        void* block = TlsGetValue(blocks->index_);
        if (!block) continue;
        TlsSetValue(blocks->index_, nullptr);
        AcquireSRWLockExclusive(Slim(blocks->lock_));
        blocks->blocks_.erase(std::find(blocks->blocks_.begin(), blocks->blocks_.end(), block));
        ReleaseSRWLockExclusive(Slim(blocks->lock_));
        std::free(block);
    }
    ReleaseSRWLockShared(&allLock);
}

namespace {

void NTAPI OnThreadExit(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_DETACH) ThreadBlocks::ThreadExit();
}

}  // namespace
}  // namespace zuv::vulkan

// Runs on each thread as it exits, as the one in read_epoch.cpp.
#if defined(_MSC_VER)
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:zuvThreadBlocksExit")
#pragma section(".CRT$XLF", long, read)
extern "C" __declspec(allocate(".CRT$XLF")) extern const PIMAGE_TLS_CALLBACK zuvThreadBlocksExit;
const PIMAGE_TLS_CALLBACK zuvThreadBlocksExit = &zuv::vulkan::OnThreadExit;
#else
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK zuvThreadBlocksExit =
    &zuv::vulkan::OnThreadExit;
#endif
