// A Windows program that creates and destroys its only instance again and
// again, so that the loader loads and unloads the layer's DLL each time, and
// checks that the process keeps its TLS slots, handles and memory as it does
// without the layer. It names the layer in vkCreateInstance; cycles without
// it first give the baseline, and with --without-layer every cycle runs
// without it. Exit 0 when every check passes.
//
//   unload_cycles_program.exe [--without-layer] [--cycles N] [--baseline-cycles N]
//
// Built with MinGW against the Windows loader's import library, with the
// C++ runtime linked in:
//   x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -I<folder with vulkan/ and vk_video/>
//       unload_cycles_program.cpp <loader>/libvulkan-1.dll.a -static -o unload_cycles_program.exe

#include <vulkan/vulkan.h>
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kLayerName = "VK_LAYER_ZUV_state_tracker";

int failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) ++failures;
}

// NtQuerySystemInformation's handle list: GetProcessHandleCount answers 0
// under Wine, this list does not.
struct HandleEntry {
    USHORT processId;
    USHORT creatorBackTraceIndex;
    UCHAR objectTypeIndex;
    UCHAR handleAttributes;
    USHORT handleValue;
    PVOID object;
    ULONG grantedAccess;
};
struct HandleList {
    ULONG count;
    HandleEntry handles[1];
};
using QuerySystemInformation = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct Counts {
    long handles = -1;
    // Handles per object type, for the report of what leaks.
    std::vector<long> byType = std::vector<long>(256, 0);
    DWORD nextTls = 0;  // the index a fresh TlsAlloc returns
    SIZE_T pagefile = 0;
};

Counts Measure() {
    Counts counts;
    static auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    static std::vector<unsigned char> buffer(1 << 16);
    if (query) {
        for (;;) {
            ULONG needed = 0;
            const LONG status =
                query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
            if (status == kInfoLengthMismatch) {
                buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
                continue;
            }
            if (status >= 0) {
                const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
                const auto self = static_cast<USHORT>(GetCurrentProcessId());
                counts.handles = 0;
                for (ULONG i = 0; i < list->count; ++i) {
                    if (list->handles[i].processId != self) continue;
                    ++counts.handles;
                    ++counts.byType[list->handles[i].objectTypeIndex];
                }
            }
            break;
        }
    }
    counts.nextTls = TlsAlloc();
    if (counts.nextTls != TLS_OUT_OF_INDEXES) TlsFree(counts.nextTls);
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof(memory);
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory))) counts.pagefile = memory.PagefileUsage;
    return counts;
}

void Print(const char* when, const Counts& counts) {
    std::printf("%s: handles %ld, next TLS index %lu, pagefile %.1f MiB\n", when, counts.handles,
                static_cast<unsigned long>(counts.nextTls), counts.pagefile / 1048576.0);
}

void PrintGrowth(const Counts& before, const Counts& after) {
    for (size_t type = 0; type < before.byType.size(); ++type) {
        if (after.byType[type] != before.byType[type])
            std::printf("  handles of type %zu: %ld -> %ld\n", type, before.byType[type], after.byType[type]);
    }
}

bool LayerPresent() {
    uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const VkLayerProperties& layer : layers) {
        if (std::strcmp(layer.layerName, kLayerName) == 0) return true;
    }
    return false;
}

// One load and unload of the layer: create the only instance and destroy it.
bool Cycle(bool withLayer) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    if (withLayer) {
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &kLayerName;
    }
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult created = vkCreateInstance(&info, nullptr, &instance);
    if (created != VK_SUCCESS) {
        std::printf("vkCreateInstance returned %d\n", static_cast<int>(created));
        return false;
    }
    vkDestroyInstance(instance, nullptr);
    return true;
}

// Cycles in steps of 100, printing the counts after each; false when a cycle
// failed. Stops early when the TLS slots are nearly gone: a process has
// 1,088 and ends when they are.
bool Cycles(int cycles, bool withLayer, Counts& after) {
    constexpr DWORD kTlsReserve = 64;
    for (int done = 0; done < cycles;) {
        const int step = cycles - done < 100 ? cycles - done : 100;
        for (int i = 0; i < step; ++i) {
            if (!Cycle(withLayer)) {
                std::printf("FAIL: cycle %d\n", done + i + 1);
                return false;
            }
        }
        done += step;
        after = Measure();
        char when[64];
        std::snprintf(when, sizeof(when), "after %d cycles", done);
        Print(when, after);
        if (after.nextTls == TLS_OUT_OF_INDEXES || after.nextTls + kTlsReserve > TLS_MINIMUM_AVAILABLE + 1024) {
            std::printf("the TLS slots are nearly gone: stopped\n");
            break;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool withLayer = true;
    int cycles = 1000;
    int baselineCycles = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without-layer") == 0) {
            withLayer = false;
        } else if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
            cycles = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--baseline-cycles") == 0 && i + 1 < argc) {
            baselineCycles = std::atoi(argv[++i]);
        }
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (withLayer && !LayerPresent()) {
        std::printf("FAIL: %s is not registered\n", kLayerName);
        return 1;
    }
    // The first cycles load what the loader, the driver and Wine keep for
    // the process's life.
    constexpr int kWarmUp = 10;
    for (int i = 0; i < kWarmUp; ++i) {
        if (!Cycle(false) || !Cycle(withLayer)) return 1;
    }
    // The loader and the driver keep some memory per instance of their own:
    // cycles without the layer measure how much.
    const Counts start = Measure();
    Print("after the warm-up", start);
    if (start.handles < 0) std::printf("note: NtQuerySystemInformation gave no handle list\n");
    std::printf("%d cycles without the layer\n", baselineCycles);
    Counts before = start;
    if (!Cycles(baselineCycles, false, before)) return 1;
    const double baselinePerCycle =
        baselineCycles > 0 ? (static_cast<double>(before.pagefile) - start.pagefile) / baselineCycles : 0;
    std::printf("%d cycles %s the layer\n", cycles, withLayer ? "with" : "without");
    Counts after = before;
    if (!Cycles(cycles, withLayer, after)) return 1;
    PrintGrowth(before, after);

    // What a process may lose over all the cycles beyond that: a few slots,
    // handles and pages of noise, far less than one per cycle.
    constexpr DWORD kTlsNoise = 4;
    constexpr long kHandleNoise = 16;
    constexpr double kMemoryNoise = 16.0 * 1048576;
    const double memoryGrowth = static_cast<double>(after.pagefile) - before.pagefile;
    const double memoryAllowed = (baselinePerCycle > 0 ? baselinePerCycle * cycles : 0) + kMemoryNoise;
    std::printf("pagefile growth %.1f MiB, allowed %.1f MiB (%.1f KiB per cycle without the layer)\n",
                memoryGrowth / 1048576, memoryAllowed / 1048576, baselinePerCycle / 1024);
    Check(after.nextTls <= before.nextTls + kTlsNoise, "the TLS slots stay free");
    Check(after.handles <= before.handles + kHandleNoise, "the handle count stays flat");
    Check(memoryGrowth <= memoryAllowed, "the pagefile use grows no more than without the layer");
    std::printf("%s\n", failures == 0 ? "PASS" : "FAIL");
    return failures == 0 ? 0 : 1;
}
