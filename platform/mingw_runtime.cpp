// MinGW only: the C++ runtime's thread support linked into the library is
// winpthreads, which keeps per-thread records and a TLS index that nothing
// frees when the library unloads, and the runtime takes memory at load that it
// never gives back. The library's own code does not call winpthreads (slim
// locks, native TLS); this file replaces the runtime's guards of
// function-local statics, and frees the runtime's reserve at the unload.

#include <windows.h>

#include <cstdint>

// The C++ runtime's reserve for throwing without memory (some 70 KiB, taken
// when the library loads), which it never gives back otherwise.
namespace __gnu_cxx {
void __freeres();
}

namespace zuv::vulkan {
namespace {

// Set by the TLS callback below, before the library's destructors run; both
// run on the unloading thread, and no other touches it.
bool freeLibrary = false;

void NTAPI OnProcessDetach(PVOID, DWORD reason, PVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) freeLibrary = reserved == nullptr;
}

// Only when FreeLibrary unloads the library: at process exit other
// libraries' teardown may still throw through it.
__attribute__((destructor)) void FreeReserve() {
    if (freeLibrary) __gnu_cxx::__freeres();
}

}  // namespace
}  // namespace zuv::vulkan

extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK zuvProcessDetach =
    &zuv::vulkan::OnProcessDetach;

// The guards of function-local statics. The C++ runtime's own take a
// winpthreads once-flag and recursive mutex, which give the first thread that
// initialises a static a winpthreads record (a duplicated thread handle, an
// event and, once per load, a TLS index of its own) that nothing frees when
// the library unloads. These replace them in the library: byte 0 of a guard
// says the static is built (compilers read it inline), byte 1 that a thread
// is building it. One lock and condition guard every byte 1; a static whose
// constructor builds another waits on no lock meanwhile.
namespace {
SRWLOCK guardLock = SRWLOCK_INIT;
CONDITION_VARIABLE guardBuilt = CONDITION_VARIABLE_INIT;
}  // namespace

extern "C" int __cxa_guard_acquire(int64_t* guard) {
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) != 0) return 0;
    AcquireSRWLockExclusive(&guardLock);
    while (bytes[1] != 0) SleepConditionVariableSRW(&guardBuilt, &guardLock, INFINITE, 0);
    const bool build = __atomic_load_n(&bytes[0], __ATOMIC_RELAXED) == 0;
    if (build) bytes[1] = 1;
    ReleaseSRWLockExclusive(&guardLock);
    return build ? 1 : 0;
}

extern "C" void __cxa_guard_release(int64_t* guard) noexcept {
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    AcquireSRWLockExclusive(&guardLock);
    bytes[1] = 0;
    __atomic_store_n(&bytes[0], 1, __ATOMIC_RELEASE);
    ReleaseSRWLockExclusive(&guardLock);
    WakeAllConditionVariable(&guardBuilt);
}

extern "C" void __cxa_guard_abort(int64_t* guard) noexcept {
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    AcquireSRWLockExclusive(&guardLock);
    bytes[1] = 0;
    ReleaseSRWLockExclusive(&guardLock);
    WakeAllConditionVariable(&guardBuilt);
}
