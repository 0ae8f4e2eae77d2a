// Four threads work through the layer while a random share of the layer's own
// allocations fails. The program replaces every form of the global operator
// new and delete, which the layer's allocations reach; an allocation counts as
// the layer's when the first caller on its stack outside this allocator and
// the C++ runtime (libstdc++) lies in the layer's library, so the driver, the
// loader and this program allocate as usual. Each thread creates, names,
// binds, maps, records, submits, frees and destroys objects and walks the
// model through the query table meanwhile. Checked: no hang (a watchdog), no
// exception reaches the program, every call answers what the driver answers
// (here always VK_SUCCESS, as nothing fails in the driver), every object a
// thread keeps is whole in the model or reads through every entry as one made
// while tracking was off, destroyed objects leave the listing once nothing
// references them, and the model holds nothing of an instance once it is
// destroyed. The pairing of physical devices runs before the threads, with
// nothing failing; a test of its own fails its allocations.
//
// usage: memory_pressure_program [--iterations N] [--rate N] [--seed N] [--stall SECONDS]
//   --iterations: rounds per thread (default 40); --rate: one in N of the
//   layer's allocations fails (default 50, 0 fails none); --seed: printed,
//   from the clock when not given; --stall: the watchdog's bound in seconds.

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "zuv/object_query.h"

// The allocator. Its functions lie in a section of their own, so that a stack
// walk can step over them whatever the compiler inlined.
#define ZUV_ALLOCATOR __attribute__((noinline, section("zuv_allocator_text")))

extern "C" const char __start_zuv_allocator_text[];
extern "C" const char __stop_zuv_allocator_text[];

namespace {

struct Range {
    uintptr_t begin = 0, end = 0;
    bool Holds(uintptr_t address) const { return address >= begin && address < end; }
};

// Set before injection starts, read only afterwards.
Range layerRange;
Range runtimeRange;
std::atomic<uint32_t> rate{0};  // 0: nothing fails
std::atomic<bool> injecting{false};
uint64_t seed = 1;
std::atomic<uint64_t> layerAllocations{0};
std::atomic<uint64_t> injected{0};
std::atomic<uint32_t> threadNumbers{0};
// A thread that sets it fails nothing: around the paths whose faults the
// program leaves to other tests.
thread_local int sparing = 0;
thread_local uint64_t randomState = 0;

ZUV_ALLOCATOR uint64_t NextRandom() {
    if (randomState == 0)
        randomState = (seed * 0x9E3779B97F4A7C15ull) ^ (0xD1B54A32D192ED03ull * (1 + threadNumbers++));
    randomState ^= randomState << 13;
    randomState ^= randomState >> 7;
    randomState ^= randomState << 17;
    return randomState;
}

ZUV_ALLOCATOR bool IsLayersCaller() {
    void* frames[16];
    const int depth = backtrace(frames, 16);
    const auto inAllocator = [](uintptr_t address) {
        return address >= reinterpret_cast<uintptr_t>(__start_zuv_allocator_text) &&
               address < reinterpret_cast<uintptr_t>(__stop_zuv_allocator_text);
    };
    // From the frame past the allocator's own (a sanitizer's interceptor of
    // backtrace may come before them).
    int caller = 0;
    for (int i = 0; i < depth; ++i) {
        if (inAllocator(reinterpret_cast<uintptr_t>(frames[i]))) caller = i + 1;
    }
    for (int i = caller; i < depth; ++i) {
        const auto address = reinterpret_cast<uintptr_t>(frames[i]);
        if (runtimeRange.Holds(address)) continue;
        return layerRange.Holds(address);
    }
    return false;
}

ZUV_ALLOCATOR bool Fails() {
    if (!injecting.load(std::memory_order_relaxed) || sparing > 0) return false;
    const uint32_t every = rate.load(std::memory_order_relaxed);
    if (every == 0 || !IsLayersCaller()) return false;
    layerAllocations.fetch_add(1, std::memory_order_relaxed);
    if (NextRandom() % every != 0) return false;
    injected.fetch_add(1, std::memory_order_relaxed);
    return true;
}

ZUV_ALLOCATOR void* AllocateBlock(size_t size, size_t alignment) {
    if (Fails()) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

}  // namespace

ZUV_ALLOCATOR void* operator new(size_t size) {
    if (void* block = AllocateBlock(size, 0)) return block;
    throw std::bad_alloc();
}
ZUV_ALLOCATOR void* operator new[](size_t size) {
    if (void* block = AllocateBlock(size, 0)) return block;
    throw std::bad_alloc();
}
ZUV_ALLOCATOR void* operator new(size_t size, std::align_val_t alignment) {
    if (void* block = AllocateBlock(size, static_cast<size_t>(alignment))) return block;
    throw std::bad_alloc();
}
ZUV_ALLOCATOR void* operator new[](size_t size, std::align_val_t alignment) {
    if (void* block = AllocateBlock(size, static_cast<size_t>(alignment))) return block;
    throw std::bad_alloc();
}
ZUV_ALLOCATOR void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateBlock(size, 0); }
ZUV_ALLOCATOR void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateBlock(size, 0); }
ZUV_ALLOCATOR void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateBlock(size, static_cast<size_t>(alignment));
}
ZUV_ALLOCATOR void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateBlock(size, static_cast<size_t>(alignment));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

constexpr int kThreads = 4;

struct Spare {
    Spare() { ++sparing; }
    ~Spare() { --sparing; }
};

// The mapped extent of the first loaded object whose path contains `name`.
Range RangeOf(const char* name) {
    struct Search {
        const char* name;
        Range range;
    } search{name, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& search = *static_cast<Search*>(data);
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, search.name)) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD) continue;
                const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                const uintptr_t end = begin + header.p_memsz;
                if (search.range.begin == 0 || begin < search.range.begin) search.range.begin = begin;
                if (end > search.range.end) search.range.end = end;
            }
            return 1;
        },
        &search);
    return search.range;
}

std::mutex reportMutex;
std::atomic<int> failures{0};
std::atomic<int> printedFailures{0};

void Fail(const std::string& what) {
    failures.fetch_add(1);
    if (printedFailures.fetch_add(1) < 40) {
        const Spare spare;
        std::lock_guard<std::mutex> lock(reportMutex);
        std::printf("FAIL: %s\n", what.c_str());
    }
}

// What each thread is doing, for the watchdog.
struct alignas(64) Progress {
    std::atomic<uint64_t> steps{0};
    std::atomic<const char*> step{"starting"};
    std::atomic<int> iteration{0};
};
Progress progress[kThreads];

void Step(int thread, const char* what) {
    progress[thread].step.store(what, std::memory_order_relaxed);
    progress[thread].steps.fetch_add(1, std::memory_order_relaxed);
}

// Every call answers VK_SUCCESS without the layer here: lavapipe is not short
// of memory.
bool Driver(VkResult result, const char* call) {
    if (result == VK_SUCCESS) return true;
    Fail(std::string(call) + " answered " + std::to_string(result) + ", not the driver's VK_SUCCESS");
    return false;
}
#define CALL(call) Driver((call), #call)

ObjectQueryTable table;
int tableCalls = 0;
void OnTable(const ObjectQueryTable* offered) {
    ++tableCalls;
    table = *offered;
}

VkInstance instance = VK_NULL_HANDLE;
VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
VkDevice device = VK_NULL_HANDLE;
VkQueue queue = VK_NULL_HANDLE;
std::mutex queueMutex;  // the one queue is externally synchronised
PFN_vkSetDebugUtilsObjectNameEXT setName = nullptr;
VkPhysicalDeviceMemoryProperties memoryProperties;

template <typename H>
uint64_t Value(H handle) {
    return (uint64_t)handle;
}

// ---- Reading the model ----

struct Listed {
    uint32_t type;
    uint64_t handle;
    uint32_t flags;
    std::string name;
};

std::vector<Listed> Enumerate() {
    std::vector<Listed> listed;
    table.QueryEnumerateObjects(
        [](const ObjectInfo* info, uint64_t user) {
            reinterpret_cast<std::vector<Listed>*>(user)->push_back(
                {info->objectType, info->handle, info->status.flags, info->name ? info->name : ""});
        },
        reinterpret_cast<uint64_t>(&listed));
    return listed;
}

struct Walk {
    int count = 0;
    bool sawDevice = false;
};

void CountWalked(const ObjectInfo* info, uint64_t user) {
    auto& walk = *reinterpret_cast<Walk*>(user);
    ++walk.count;
    if (info->objectType == VK_OBJECT_TYPE_DEVICE && info->handle == Value(device)) walk.sawDevice = true;
}

// Each kept object's typed entries: the create-info entry (its key member
// compared), the parent entry, and the entries of its own kind.
struct Typed {
    ObjectStatus createInfo{};
    uint64_t key = 0;
    ObjectStatus parent{};
    uint64_t parentValue = 0;
    std::vector<std::pair<const char*, ObjectStatus>> own;  // the kind's own entries
};

Typed ReadTyped(VkObjectType type, uint64_t handle) {
    Typed typed;
    switch (type) {
        case VK_OBJECT_TYPE_BUFFER: {
            VkBufferCreateInfo info;
            typed.createInfo = table.QueryBufferCreateInfo((VkBuffer)handle, &info);
            typed.key = info.size;
            typed.parent = table.QueryBufferParent((VkBuffer)handle, &typed.parentValue);
            VkDeviceMemory memory;
            VkDeviceSize offset;
            typed.own.push_back({"memory binding", table.QueryBufferMemoryBinding((VkBuffer)handle, &memory, &offset)});
            break;
        }
        case VK_OBJECT_TYPE_IMAGE: {
            VkImageCreateInfo info;
            typed.createInfo = table.QueryImageCreateInfo((VkImage)handle, &info);
            typed.key = info.extent.width;
            typed.parent = table.QueryImageParent((VkImage)handle, &typed.parentValue);
            VkDeviceMemory memory;
            VkDeviceSize offset;
            typed.own.push_back({"memory binding", table.QueryImageMemoryBinding((VkImage)handle, &memory, &offset)});
            const VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
            VkImageLayout layout;
            typed.own.push_back({"layout", table.QueryImageLayout((VkImage)handle, &subresource, &layout)});
            break;
        }
        case VK_OBJECT_TYPE_DEVICE_MEMORY: {
            VkMemoryAllocateInfo info;
            typed.createInfo = table.QueryMemoryAllocateInfo((VkDeviceMemory)handle, &info);
            typed.key = info.allocationSize;
            typed.parent = table.QueryDeviceMemoryParent((VkDeviceMemory)handle, &typed.parentValue);
            VkDeviceSize offset, size;
            void* data;
            typed.own.push_back({"mapping", table.QueryMemoryMapping((VkDeviceMemory)handle, &offset, &size, &data)});
            break;
        }
        case VK_OBJECT_TYPE_COMMAND_POOL: {
            VkCommandPoolCreateInfo info;
            typed.createInfo = table.QueryCommandPoolCreateInfo((VkCommandPool)handle, &info);
            typed.key = info.flags;
            typed.parent = table.QueryCommandPoolParent((VkCommandPool)handle, &typed.parentValue);
            uint32_t count = 0;
            typed.own.push_back({"buffers", table.QueryCommandPoolBuffers((VkCommandPool)handle, &count, nullptr)});
            break;
        }
        case VK_OBJECT_TYPE_COMMAND_BUFFER: {
            VkCommandBufferAllocateInfo info;
            typed.createInfo = table.QueryCommandBufferAllocateInfo((VkCommandBuffer)handle, &info);
            typed.key = info.level;
            typed.parent = table.QueryCommandBufferParent((VkCommandBuffer)handle, &typed.parentValue);
            uint32_t state;
            typed.own.push_back({"state", table.QueryCommandBufferState((VkCommandBuffer)handle, &state, nullptr)});
            typed.own.push_back({"commands", table.QueryCommandBufferCommands(
                                                 (VkCommandBuffer)handle, [](const CmdExportRecord*, uint64_t) {}, 0)});
            break;
        }
        case VK_OBJECT_TYPE_FENCE: {
            VkFenceCreateInfo info;
            typed.createInfo = table.QueryFenceCreateInfo((VkFence)handle, &info);
            typed.key = info.flags;
            typed.parent = table.QueryFenceParent((VkFence)handle, &typed.parentValue);
            break;
        }
        case VK_OBJECT_TYPE_SEMAPHORE: {
            VkSemaphoreCreateInfo info;
            typed.createInfo = table.QuerySemaphoreCreateInfo((VkSemaphore)handle, &info);
            typed.key = info.flags;
            typed.parent = table.QuerySemaphoreParent((VkSemaphore)handle, &typed.parentValue);
            uint32_t signaled;
            typed.own.push_back({"signaled", table.QuerySemaphoreSignaled((VkSemaphore)handle, &signaled)});
            break;
        }
        case VK_OBJECT_TYPE_EVENT: {
            VkEventCreateInfo info;
            typed.createInfo = table.QueryEventCreateInfo((VkEvent)handle, &info);
            typed.key = info.flags;
            typed.parent = table.QueryEventParent((VkEvent)handle, &typed.parentValue);
            break;
        }
        case VK_OBJECT_TYPE_SAMPLER: {
            VkSamplerCreateInfo info;
            typed.createInfo = table.QuerySamplerCreateInfo((VkSampler)handle, &info);
            typed.key = info.magFilter;
            typed.parent = table.QuerySamplerParent((VkSampler)handle, &typed.parentValue);
            break;
        }
        case VK_OBJECT_TYPE_QUERY_POOL: {
            VkQueryPoolCreateInfo info;
            typed.createInfo = table.QueryQueryPoolCreateInfo((VkQueryPool)handle, &info);
            typed.key = info.queryCount;
            typed.parent = table.QueryQueryPoolParent((VkQueryPool)handle, &typed.parentValue);
            break;
        }
        case VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT: {
            VkDescriptorSetLayoutCreateInfo info;
            typed.createInfo = table.QueryDescriptorSetLayoutCreateInfo((VkDescriptorSetLayout)handle, &info);
            typed.key = info.bindingCount;
            typed.parent = table.QueryDescriptorSetLayoutParent((VkDescriptorSetLayout)handle, &typed.parentValue);
            break;
        }
        case VK_OBJECT_TYPE_DESCRIPTOR_POOL: {
            VkDescriptorPoolCreateInfo info;
            typed.createInfo = table.QueryDescriptorPoolCreateInfo((VkDescriptorPool)handle, &info);
            typed.key = info.maxSets;
            typed.parent = table.QueryDescriptorPoolParent((VkDescriptorPool)handle, &typed.parentValue);
            uint32_t count = 0;
            typed.own.push_back({"sets", table.QueryDescriptorPoolSets((VkDescriptorPool)handle, &count, nullptr)});
            break;
        }
        case VK_OBJECT_TYPE_DESCRIPTOR_SET: {
            VkDescriptorSetAllocateInfo info;
            typed.createInfo = table.QueryDescriptorSetAllocateInfo((VkDescriptorSet)handle, &info);
            typed.key = info.descriptorSetCount;
            typed.parent = table.QueryDescriptorSetParent((VkDescriptorSet)handle, &typed.parentValue);
            VkDescriptorSetLayout layout;
            typed.own.push_back({"layout", table.QueryDescriptorSetLayout((VkDescriptorSet)handle, &layout)});
            typed.own.push_back(
                {"bindings", table.QueryDescriptorSetBindings((VkDescriptorSet)handle,
                                                              [](const DescriptorBindingRecord*, uint64_t) {}, 0)});
            break;
        }
        default:
            break;
    }
    return typed;
}

const char* Known(const ObjectStatus& status) {
    if (status.flags & ZUV_OBJECT_STATUS_LIVE) return "live";
    if (status.flags & ZUV_OBJECT_STATUS_DESTROYED) return "destroyed";
    return status.flags == 0 && status.useCount == 0 ? "unknown" : "odd";
}

// One object a thread keeps, as it made it.
struct Kept {
    VkObjectType type;
    uint64_t handle;
    uint64_t key;     // the create info's member ReadTyped compares
    uint64_t parent;  // the parent entry's answer for a whole object
    const char* kind;
};

struct Tally {
    std::atomic<uint64_t> whole{0}, absent{0}, probes{0}, namesKept{0}, namesLeftOut{0};
    // Absent ones whose value still names a destroyed object, which the
    // entries report: of the same type (the typed entries too) or of another
    // (the references and children entries only, which look up any type).
    std::atomic<uint64_t> behindSameType{0}, behindOtherType{0};
} tally;

// Whole: every entry knows the object live, with what it was made with.
// Absent: every typed entry answers the zero status and the enumeration does
// not list it; the untyped entries (references, children) find nothing, or
// at most a destroyed object of another type that had the same value.
// The probe's own entries fail nothing: an entry that fails answers as for an
// unknown handle, and the probe reads what the model holds.
void Probe(const Kept& kept, const std::string& name) {
    const Spare spare;
    tally.probes.fetch_add(1, std::memory_order_relaxed);
    const Typed typed = ReadTyped(kept.type, kept.handle);
    Walk references, children;
    const ObjectStatus referenceStatus =
        table.QueryForEachReference(kept.type, kept.handle, &CountWalked, reinterpret_cast<uint64_t>(&references));
    const ObjectStatus childStatus =
        table.QueryForEachChild(kept.type, kept.handle, &CountWalked, reinterpret_cast<uint64_t>(&children));
    const std::vector<Listed> listed = Enumerate();
    const Listed* own = nullptr;
    bool destroyedListed = false;  // a destroyed object of this value, of any type, still referenced
    for (const Listed& record : listed) {
        if (record.handle != kept.handle) continue;
        if (record.flags & ZUV_OBJECT_STATUS_LIVE) {
            if (record.type == static_cast<uint32_t>(kept.type)) own = &record;
        } else if (record.flags & ZUV_OBJECT_STATUS_DESTROYED) {
            destroyedListed = true;
        }
    }
    std::vector<std::pair<const char*, ObjectStatus>> typedEntries = {{"create info", typed.createInfo},
                                                                      {"parent", typed.parent}};
    typedEntries.insert(typedEntries.end(), typed.own.begin(), typed.own.end());
    bool allLive =
        own && (referenceStatus.flags & ZUV_OBJECT_STATUS_LIVE) && (childStatus.flags & ZUV_OBJECT_STATUS_LIVE);
    // As for an object made while tracking was off: nothing known, or at most
    // the destroyed object that had the value before.
    // (That one may die between two reads, so the listing need not show it.)
    const auto absent = [&](const ObjectStatus& status) {
        if (status.flags == 0 && status.useCount == 0) return true;
        return (status.flags & ZUV_OBJECT_STATUS_DESTROYED) != 0;
    };
    bool allUnknown = !own && absent(referenceStatus) && absent(childStatus) &&
                      (references.count == 0 || (referenceStatus.flags & ZUV_OBJECT_STATUS_DESTROYED));
    for (const auto& [entry, status] : typedEntries) {
        allLive = allLive && (status.flags & ZUV_OBJECT_STATUS_LIVE);
        allUnknown = allUnknown && absent(status);
    }
    if (allLive) {
        std::string wrong;
        if (typed.key != kept.key)
            wrong += " create info " + std::to_string(typed.key) + " for " + std::to_string(kept.key);
        if (typed.parentValue != kept.parent) wrong += " parent " + std::to_string(typed.parentValue);
        if (!references.sawDevice) wrong += " references without the device";
        if (!wrong.empty()) {
            Fail(std::string("a kept ") + kept.kind + " is listed live but reads wrong:" + wrong);
            return;
        }
        // A name the model could not store is left out: the earlier one stays.
        if (own->name == name) {
            tally.namesKept.fetch_add(1, std::memory_order_relaxed);
        } else {
            tally.namesLeftOut.fetch_add(1, std::memory_order_relaxed);
        }
        tally.whole.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (allUnknown) {
        tally.absent.fetch_add(1, std::memory_order_relaxed);
        bool typedDestroyed = false;
        for (const auto& [entry, status] : typedEntries) typedDestroyed = typedDestroyed || status.flags != 0;
        if (typedDestroyed) {
            tally.behindSameType.fetch_add(1, std::memory_order_relaxed);
        } else if (referenceStatus.flags != 0 || childStatus.flags != 0) {
            tally.behindOtherType.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    std::string what = std::string("a kept ") + kept.kind + " is half in the model: enumeration " +
                       (own ? std::to_string(own->flags) : std::string("absent"));
    for (const auto& [entry, status] : typedEntries) what += std::string(", ") + entry + " " + Known(status);
    what += std::string(", references ") + Known(referenceStatus) + " (" + std::to_string(references.count) +
            " walked" + (references.sawDevice ? ", the device among them" : "") + ")";
    what += std::string(", children ") + Known(childStatus);
    if (destroyedListed) what += ", a destroyed object of its value is listed";
    Fail(what);
}

// ---- Walking the model: every kind of entry, on whatever is listed ----

void TouchEntries(const ObjectInfo* info, uint64_t& state);

// Called by the layer: an exception of an entry called here would end in the
// enumeration's own catch, unseen by the thread's.
void TouchListed(const ObjectInfo* info, uint64_t user) {
    try {
        TouchEntries(info, *reinterpret_cast<uint64_t*>(user));
    } catch (...) {
        Fail("an exception reached the program from an entry called in an enumeration's callback");
    }
}

void TouchEntries(const ObjectInfo* info, uint64_t& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    if ((state >> 60) > 4) return;  // about a third of the records
    const auto type = static_cast<VkObjectType>(info->objectType);
    const uint64_t handle = info->handle;
    ReadTyped(type, handle);
    Walk walk;
    table.QueryForEachReference(type, handle, &CountWalked, reinterpret_cast<uint64_t>(&walk));
    table.QueryForEachChild(type, handle, &CountWalked, reinterpret_cast<uint64_t>(&walk));
    uint64_t parent;
    switch (type) {
        case VK_OBJECT_TYPE_DEVICE_MEMORY: {
            uint32_t modified = 0;
            table.QueryMemoryModified((VkDeviceMemory)handle, &modified);
            table.ResetMemoryModified((VkDeviceMemory)handle);
            break;
        }
        case VK_OBJECT_TYPE_DEVICE: {
            VkDeviceCreateInfo info;
            table.QueryDeviceCreateInfo((VkDevice)handle, &info);
            table.QueryDeviceParent((VkDevice)handle, &parent);
            break;
        }
        case VK_OBJECT_TYPE_INSTANCE: {
            VkInstanceCreateInfo info;
            table.QueryInstanceCreateInfo((VkInstance)handle, &info);
            break;
        }
        case VK_OBJECT_TYPE_QUEUE:
            table.QueryQueueParent((VkQueue)handle, &parent);
            break;
        case VK_OBJECT_TYPE_PHYSICAL_DEVICE:
            table.QueryPhysicalDeviceParent((VkPhysicalDevice)handle, &parent);
            break;
        default: {
            // Entries of kinds the program makes none of: the value reads as unknown there.
            VkDevice swapchainDevice;
            uint32_t count = 0;
            table.QuerySwapchainDevice((VkSwapchainKHR)handle, &swapchainDevice);
            table.QuerySwapchainAcquireInfo((VkSwapchainKHR)handle, &count, nullptr, nullptr, nullptr);
            VkSwapchainCreateInfoKHR swapchainInfo;
            table.QuerySwapchainCreateInfoKHR((VkSwapchainKHR)handle, &swapchainInfo);
            table.QuerySwapchainKHRParent((VkSwapchainKHR)handle, &parent);
            table.QueryIgnoredStrings("memory pressure", "walk");
            break;
        }
    }
}

void WalkModel(uint64_t& state) { table.QueryEnumerateObjects(&TouchListed, reinterpret_cast<uint64_t>(&state)); }

// ---- The work ----

class Barrier {
public:
    explicit Barrier(int count) : count_(count) {}
    // True on the one thread that arrives last; it runs `leader` before the others go on.
    template <typename Leader>
    void Arrive(Leader&& leader) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t generation = generation_;
        if (++arrived_ == count_) {
            leader();
            arrived_ = 0;
            ++generation_;
            changed_.notify_all();
            return;
        }
        changed_.wait(lock, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_;
    int arrived_ = 0;
    uint64_t generation_ = 0;
};

uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags wanted) {
    for (uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (memoryProperties.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    return 0;
}

void Name(VkObjectType type, uint64_t handle, const std::string& name) {
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = name.c_str();
    CALL(setName(device, &info));
}

// Objects destroyed in the current round, for the check at its end.
std::mutex destroyedMutex;
std::vector<std::pair<uint32_t, uint64_t>> destroyed;

void Destroyed(VkObjectType type, uint64_t handle) {
    const Spare spare;
    std::lock_guard<std::mutex> lock(destroyedMutex);
    destroyed.push_back({static_cast<uint32_t>(type), handle});
}

// What a thread keeps from one round to the next.
struct LongLived {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::string bufferName, memoryName;
};
LongLived longLived[kThreads];

VkBuffer MakeBuffer(VkDeviceSize size) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage =
        VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    CALL(vkCreateBuffer(device, &info, nullptr, &buffer));
    return buffer;
}

VkDeviceMemory BindNewMemory(VkBuffer buffer, VkDeviceSize* size) {
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = MemoryType(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    CALL(vkAllocateMemory(device, &info, nullptr, &memory));
    CALL(vkBindBufferMemory(device, buffer, memory, 0));
    *size = requirements.size;
    return memory;
}

void Round(int thread, int iteration, uint64_t& walkState) {
    const std::string tag = "t" + std::to_string(thread) + "-" + std::to_string(iteration) + "-";
    std::vector<std::pair<Kept, std::string>> kept;
    const auto keep = [&](VkObjectType type, uint64_t handle, uint64_t key, uint64_t parent, const char* kind) {
        const std::string name = tag + kind;
        Name(type, handle, name);
        kept.push_back({{type, handle, key, parent, kind}, name});
    };
    const auto walk = [&] { WalkModel(walkState); };
    const uint64_t deviceValue = Value(device);

    Step(thread, "buffers");
    VkBuffer source = MakeBuffer(4096), target = MakeBuffer(4096);
    VkDeviceSize sourceSize = 0, targetSize = 0;
    VkDeviceMemory sourceMemory = BindNewMemory(source, &sourceSize);
    VkDeviceMemory targetMemory = BindNewMemory(target, &targetSize);
    keep(VK_OBJECT_TYPE_BUFFER, Value(source), 4096, deviceValue, "buffer");
    keep(VK_OBJECT_TYPE_BUFFER, Value(target), 4096, deviceValue, "buffer");
    keep(VK_OBJECT_TYPE_DEVICE_MEMORY, Value(sourceMemory), sourceSize, deviceValue, "memory");
    keep(VK_OBJECT_TYPE_DEVICE_MEMORY, Value(targetMemory), targetSize, deviceValue, "memory");
    Step(thread, "map");
    void* data = nullptr;
    if (CALL(vkMapMemory(device, sourceMemory, 0, VK_WHOLE_SIZE, 0, &data)) && data) std::memset(data, 7, 4096);
    walk();
    vkUnmapMemory(device, sourceMemory);

    Step(thread, "image");
    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {16, 16, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image = VK_NULL_HANDLE;
    CALL(vkCreateImage(device, &imageInfo, nullptr, &image));
    VkMemoryRequirements imageRequirements;
    vkGetImageMemoryRequirements(device, image, &imageRequirements);
    VkMemoryAllocateInfo imageMemoryInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    imageMemoryInfo.allocationSize = imageRequirements.size;
    imageMemoryInfo.memoryTypeIndex = MemoryType(imageRequirements.memoryTypeBits, 0);
    VkDeviceMemory imageMemory = VK_NULL_HANDLE;
    CALL(vkAllocateMemory(device, &imageMemoryInfo, nullptr, &imageMemory));
    CALL(vkBindImageMemory(device, image, imageMemory, 0));
    keep(VK_OBJECT_TYPE_IMAGE, Value(image), 16, deviceValue, "image");
    keep(VK_OBJECT_TYPE_DEVICE_MEMORY, Value(imageMemory), imageRequirements.size, deviceValue, "memory");

    Step(thread, "sync objects");
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    CALL(vkCreateFence(device, &fenceInfo, nullptr, &fence));
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    CALL(vkCreateSemaphore(device, &semaphoreInfo, nullptr, &semaphore));
    VkEventCreateInfo eventInfo{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    VkEvent event = VK_NULL_HANDLE;
    CALL(vkCreateEvent(device, &eventInfo, nullptr, &event));
    CALL(vkSetEvent(device, event));
    keep(VK_OBJECT_TYPE_FENCE, Value(fence), 0, deviceValue, "fence");
    keep(VK_OBJECT_TYPE_SEMAPHORE, Value(semaphore), 0, deviceValue, "semaphore");
    keep(VK_OBJECT_TYPE_EVENT, Value(event), 0, deviceValue, "event");

    Step(thread, "sampler and query pool");
    VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    samplerInfo.magFilter = VK_FILTER_LINEAR;
    VkSampler sampler = VK_NULL_HANDLE;
    CALL(vkCreateSampler(device, &samplerInfo, nullptr, &sampler));
    VkQueryPoolCreateInfo queryPoolInfo{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    queryPoolInfo.queryType = VK_QUERY_TYPE_OCCLUSION;
    queryPoolInfo.queryCount = 4;
    VkQueryPool queryPool = VK_NULL_HANDLE;
    CALL(vkCreateQueryPool(device, &queryPoolInfo, nullptr, &queryPool));
    keep(VK_OBJECT_TYPE_SAMPLER, Value(sampler), VK_FILTER_LINEAR, deviceValue, "sampler");
    keep(VK_OBJECT_TYPE_QUERY_POOL, Value(queryPool), 4, deviceValue, "query pool");
    walk();

    Step(thread, "descriptors");
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT};
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = 1;
    layoutInfo.pBindings = &binding;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    CALL(vkCreateDescriptorSetLayout(device, &layoutInfo, nullptr, &setLayout));
    VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
    VkDescriptorPoolCreateInfo descriptorPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    descriptorPoolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    descriptorPoolInfo.maxSets = 2;
    descriptorPoolInfo.poolSizeCount = 1;
    descriptorPoolInfo.pPoolSizes = &poolSize;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    CALL(vkCreateDescriptorPool(device, &descriptorPoolInfo, nullptr, &descriptorPool));
    VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    setInfo.descriptorPool = descriptorPool;
    setInfo.descriptorSetCount = 1;
    setInfo.pSetLayouts = &setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    CALL(vkAllocateDescriptorSets(device, &setInfo, &set));
    const VkDescriptorBufferInfo bufferInfo{source, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &bufferInfo;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    keep(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, Value(setLayout), 1, deviceValue, "set layout");
    keep(VK_OBJECT_TYPE_DESCRIPTOR_POOL, Value(descriptorPool), 2, deviceValue, "descriptor pool");
    keep(VK_OBJECT_TYPE_DESCRIPTOR_SET, Value(set), 1, Value(descriptorPool), "descriptor set");

    Step(thread, "record");
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkCommandPool pool = VK_NULL_HANDLE;
    CALL(vkCreateCommandPool(device, &poolInfo, nullptr, &pool));
    VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandInfo.commandPool = pool;
    commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    commandInfo.commandBufferCount = 2;
    VkCommandBuffer commandBuffers[2] = {};
    CALL(vkAllocateCommandBuffers(device, &commandInfo, commandBuffers));
    keep(VK_OBJECT_TYPE_COMMAND_POOL, Value(pool), poolInfo.flags, deviceValue, "command pool");
    keep(VK_OBJECT_TYPE_COMMAND_BUFFER, Value(commandBuffers[0]), VK_COMMAND_BUFFER_LEVEL_PRIMARY, Value(pool),
         "command buffer");
    keep(VK_OBJECT_TYPE_COMMAND_BUFFER, Value(commandBuffers[1]), VK_COMMAND_BUFFER_LEVEL_PRIMARY, Value(pool),
         "command buffer");
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    CALL(vkBeginCommandBuffer(commandBuffers[0], &begin));
    vkCmdFillBuffer(commandBuffers[0], source, 0, VK_WHOLE_SIZE, 0x01020304);
    const VkBufferCopy region{0, 0, 1024};
    vkCmdCopyBuffer(commandBuffers[0], source, target, 1, &region);
    VkImageMemoryBarrier toTransfer{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    toTransfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toTransfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toTransfer.srcQueueFamilyIndex = toTransfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toTransfer.image = image;
    toTransfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commandBuffers[0], VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &toTransfer);
    const VkClearColorValue color{{0.25f, 0.5f, 0.75f, 1.0f}};
    vkCmdClearColorImage(commandBuffers[0], image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1,
                         &toTransfer.subresourceRange);
    vkCmdResetQueryPool(commandBuffers[0], queryPool, 0, 4);
    CALL(vkEndCommandBuffer(commandBuffers[0]));
    CALL(vkBeginCommandBuffer(commandBuffers[1], &begin));
    vkCmdCopyBuffer(commandBuffers[1], target, source, 1, &region);
    vkCmdResetEvent(commandBuffers[1], event, VK_PIPELINE_STAGE_TRANSFER_BIT);
    CALL(vkEndCommandBuffer(commandBuffers[1]));
    walk();

    Step(thread, "submit");
    VkSubmitInfo first{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    first.commandBufferCount = 1;
    first.pCommandBuffers = &commandBuffers[0];
    first.signalSemaphoreCount = 1;
    first.pSignalSemaphores = &semaphore;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo second{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    second.waitSemaphoreCount = 1;
    second.pWaitSemaphores = &semaphore;
    second.pWaitDstStageMask = &waitStage;
    second.commandBufferCount = 1;
    second.pCommandBuffers = &commandBuffers[1];
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        CALL(vkQueueSubmit(queue, 1, &first, VK_NULL_HANDLE));
        CALL(vkQueueSubmit(queue, 1, &second, fence));
    }
    Step(thread, "wait");
    CALL(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX));

    Step(thread, "probe");
    for (const auto& [object, name] : kept) Probe(object, name);
    walk();

    Step(thread, "free and destroy");
    CALL(vkResetCommandBuffer(commandBuffers[0], 0));
    vkFreeCommandBuffers(device, pool, 1, &commandBuffers[1]);
    Destroyed(VK_OBJECT_TYPE_COMMAND_BUFFER, Value(commandBuffers[1]));
    vkDestroyCommandPool(device, pool, nullptr);
    Destroyed(VK_OBJECT_TYPE_COMMAND_BUFFER, Value(commandBuffers[0]));
    Destroyed(VK_OBJECT_TYPE_COMMAND_POOL, Value(pool));
    CALL(vkFreeDescriptorSets(device, descriptorPool, 1, &set));
    Destroyed(VK_OBJECT_TYPE_DESCRIPTOR_SET, Value(set));
    vkDestroyDescriptorPool(device, descriptorPool, nullptr);
    Destroyed(VK_OBJECT_TYPE_DESCRIPTOR_POOL, Value(descriptorPool));
    vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    Destroyed(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, Value(setLayout));
    vkDestroySampler(device, sampler, nullptr);
    Destroyed(VK_OBJECT_TYPE_SAMPLER, Value(sampler));
    vkDestroyQueryPool(device, queryPool, nullptr);
    Destroyed(VK_OBJECT_TYPE_QUERY_POOL, Value(queryPool));
    vkDestroyEvent(device, event, nullptr);
    Destroyed(VK_OBJECT_TYPE_EVENT, Value(event));
    vkDestroySemaphore(device, semaphore, nullptr);
    Destroyed(VK_OBJECT_TYPE_SEMAPHORE, Value(semaphore));
    vkDestroyFence(device, fence, nullptr);
    Destroyed(VK_OBJECT_TYPE_FENCE, Value(fence));
    // Memory freed before the buffer bound to it: destroyed, still referenced.
    vkFreeMemory(device, sourceMemory, nullptr);
    Destroyed(VK_OBJECT_TYPE_DEVICE_MEMORY, Value(sourceMemory));
    walk();
    vkDestroyBuffer(device, source, nullptr);
    Destroyed(VK_OBJECT_TYPE_BUFFER, Value(source));
    vkDestroyBuffer(device, target, nullptr);
    Destroyed(VK_OBJECT_TYPE_BUFFER, Value(target));
    vkFreeMemory(device, targetMemory, nullptr);
    Destroyed(VK_OBJECT_TYPE_DEVICE_MEMORY, Value(targetMemory));
    vkDestroyImage(device, image, nullptr);
    Destroyed(VK_OBJECT_TYPE_IMAGE, Value(image));
    vkFreeMemory(device, imageMemory, nullptr);
    Destroyed(VK_OBJECT_TYPE_DEVICE_MEMORY, Value(imageMemory));

    // A buffer kept over several rounds.
    Step(thread, "long-lived buffer");
    LongLived& held = longLived[thread];
    if (held.buffer != VK_NULL_HANDLE && iteration % 4 == 3) {
        vkDestroyBuffer(device, held.buffer, nullptr);
        Destroyed(VK_OBJECT_TYPE_BUFFER, Value(held.buffer));
        vkFreeMemory(device, held.memory, nullptr);
        Destroyed(VK_OBJECT_TYPE_DEVICE_MEMORY, Value(held.memory));
        held = {};
    } else if (held.buffer == VK_NULL_HANDLE) {
        held.buffer = MakeBuffer(8192);
        VkDeviceSize size = 0;
        held.memory = BindNewMemory(held.buffer, &size);
        held.bufferName = tag + "kept buffer";
        held.memoryName = tag + "kept memory";
        Name(VK_OBJECT_TYPE_BUFFER, Value(held.buffer), held.bufferName);
        Name(VK_OBJECT_TYPE_DEVICE_MEMORY, Value(held.memory), held.memoryName);
    }
}

VkDeviceSize MemorySize(VkDeviceMemory memory) {
    VkMemoryAllocateInfo info{};
    table.QueryMemoryAllocateInfo(memory, &info);
    return info.allocationSize;
}

// At the end of a round, with every thread waiting: the listing holds the
// instance's and device's own objects and what the threads keep, nothing else.
std::atomic<uint64_t> referencedLeft{0};  // destroyed, still referenced by a listed object at a round's end

void CheckRound(int round, const std::vector<std::pair<uint32_t, uint64_t>>& allowed) {
    const Spare spare;  // the check's own bookkeeping
    const std::vector<Listed> listed = Enumerate();
    int left = 0;
    for (const Listed& record : listed) {
        bool expected = false;
        // Nothing references a destroyed object once every thread waits here.
        for (const auto& [type, handle] : allowed) {
            expected = expected || (type == record.type && handle == record.handle &&
                                    (record.flags & ZUV_OBJECT_STATUS_DESTROYED) == 0);
        }
        if (expected) continue;
        bool wasDestroyed = false;
        {
            std::lock_guard<std::mutex> lock(destroyedMutex);
            for (const auto& [type, handle] : destroyed) {
                wasDestroyed = wasDestroyed || (type == record.type && handle == record.handle);
            }
        }
        // Who references it, among what is listed: a live object that was
        // bound to a destroyed one of the same value keeps it.
        std::string holders;
        for (const Listed& other : listed) {
            struct Search {
                uint64_t handle;
                bool found;
            } search{record.handle, false};
            table.QueryForEachReference(
                static_cast<VkObjectType>(other.type), other.handle,
                [](const ObjectInfo* info, uint64_t user) {
                    auto& search = *reinterpret_cast<Search*>(user);
                    search.found = search.found || info->handle == search.handle;
                },
                reinterpret_cast<uint64_t>(&search));
            if (search.found && other.handle != record.handle) holders += " " + other.name;
        }
        if (!holders.empty() && (record.flags & ZUV_OBJECT_STATUS_DESTROYED)) {
            ++referencedLeft;
            continue;
        }
        if (++left <= 3) {
            Fail("round " + std::to_string(round) + ": the listing keeps " +
                 (wasDestroyed ? "a destroyed object" : "an object the program never kept") + " of type " +
                 std::to_string(record.type) + " (flags " + std::to_string(record.flags) + ", name '" + record.name +
                 "') with nothing referencing it");
        }
    }
    std::lock_guard<std::mutex> lock(destroyedMutex);
    destroyed.clear();
}

// With tracking off the next buffer is not followed; the leader's check runs
// while every other thread waits.
void CheckUntracked() {
    table.QueryStopTracking();
    VkBuffer untracked = MakeBuffer(256);
    table.QueryResumeTracking();
    const Kept kept{VK_OBJECT_TYPE_BUFFER, Value(untracked), 256, Value(device), "buffer made while tracking was off"};
    const uint64_t absentBefore = tally.absent.load();
    Probe(kept, "");
    if (tally.absent.load() != absentBefore + 1) Fail("a buffer made while tracking was off is not absent");
    vkDestroyBuffer(device, untracked, nullptr);
}

std::atomic<bool> finished{false};

void Watchdog(int stallSeconds) {
    uint64_t last = 0;
    auto lastChange = std::chrono::steady_clock::now();
    while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint64_t sum = 0;
        for (const Progress& p : progress) sum += p.steps.load();
        const auto now = std::chrono::steady_clock::now();
        if (sum != last) {
            last = sum;
            lastChange = now;
            continue;
        }
        if (now - lastChange < std::chrono::seconds(stallSeconds)) continue;
        injecting = false;
        std::printf("FAIL: no progress for %d s (seed %llu); the threads:\n", stallSeconds,
                    static_cast<unsigned long long>(seed));
        for (int t = 0; t < kThreads; ++t) {
            std::printf("  thread %d: round %d, at '%s'\n", t, progress[t].iteration.load(), progress[t].step.load());
        }
        if (access("/usr/bin/gdb", X_OK) == 0) {
            const std::string command = "timeout 120 gdb -p " + std::to_string(getpid()) +
                                        " -batch -ex 'thread apply all bt 24' 2>/dev/null | grep -E '^(Thread|#)'";
            std::fflush(stdout);
            if (std::system(command.c_str()) != 0) std::printf("(no stacks)\n");
        }
        std::fflush(stdout);
        std::_Exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int iterations = 40, stallSeconds = 60;
    uint32_t every = 50;
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000 + 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
        if (option == "--iterations")
            iterations = static_cast<int>(value);
        else if (option == "--rate")
            every = static_cast<uint32_t>(value);
        else if (option == "--seed")
            seed = value;
        else if (option == "--stall")
            stallSeconds = static_cast<int>(value);
        else {
            std::printf("unknown option %s\n", option.c_str());
            return 2;
        }
    }
    std::printf("memory pressure: seed %llu, one in %u of the layer's allocations fails, %d rounds of %d threads\n",
                static_cast<unsigned long long>(seed), every, iterations, kThreads);

    ObjectQueryRequest request{};
    request.callback = &OnTable;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pNext = &request;
    app.apiVersion = VK_API_VERSION_1_1;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instanceInfo.pApplicationInfo = &app;
    instanceInfo.enabledExtensionCount = 1;
    instanceInfo.ppEnabledExtensionNames = extensions;
    if (vkCreateInstance(&instanceInfo, nullptr, &instance) != VK_SUCCESS || tableCalls != 1) {
        std::printf("FAIL: no instance with the query table\n");
        return 1;
    }
    // A second instance stays throughout, so that the layer stays loaded and
    // the model can be read after the first one's teardown.
    VkApplicationInfo plainApp{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    plainApp.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo plainInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    plainInfo.pApplicationInfo = &plainApp;
    VkInstance bystander = VK_NULL_HANDLE;
    if (vkCreateInstance(&plainInfo, nullptr, &bystander) != VK_SUCCESS) return 1;

    uint32_t count = 1;
    const VkResult enumerated = vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
    if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) return 1;
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physicalDevice, &properties);
    table.QueryCorrelatePhysicalDevices(instance, 1, &physicalDevice, &properties);
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memoryProperties);
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    if (vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) != VK_SUCCESS) return 1;
    vkGetDeviceQueue(device, 0, 0, &queue);
    setName =
        reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(vkGetDeviceProcAddr(device, "vkSetDebugUtilsObjectNameEXT"));
    if (!setName) {
        std::printf("FAIL: no vkSetDebugUtilsObjectNameEXT\n");
        return 1;
    }

    // What stays listed at every round's end: the instances, physical
    // devices, device and queue as they are now.
    std::vector<std::pair<uint32_t, uint64_t>> base;
    for (const Listed& record : Enumerate()) base.push_back({record.type, record.handle});

    layerRange = RangeOf("libVkLayer_zuv_state_tracker");
    runtimeRange = RangeOf("libstdc++");
    if (layerRange.begin == 0 || runtimeRange.begin == 0) {
        std::printf("FAIL: the layer's or the C++ runtime's library is not loaded\n");
        return 1;
    }
    {
        void* frames[4];
        backtrace(frames, 4);  // loads the unwinder before any allocation asks
    }
    rate = every;
    std::thread watchdog(Watchdog, stallSeconds);

    Barrier barrier(kThreads);
    std::atomic<int> exceptions{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            uint64_t walkState = seed + static_cast<uint64_t>(t);
            barrier.Arrive([] { injecting = true; });
            for (int i = 0; i < iterations; ++i) {
                progress[t].iteration = i;
                try {
                    Round(t, i, walkState);
                    Step(t, "probe the long-lived buffer");
                    const LongLived& held = longLived[t];
                    if (held.buffer != VK_NULL_HANDLE) {
                        Probe({VK_OBJECT_TYPE_BUFFER, Value(held.buffer), 8192, Value(device), "long-lived buffer"},
                              held.bufferName);
                        Probe({VK_OBJECT_TYPE_DEVICE_MEMORY, Value(held.memory), MemorySize(held.memory), Value(device),
                               "long-lived memory"},
                              held.memoryName);
                    }
                } catch (...) {
                    exceptions.fetch_add(1);
                    Fail("an exception reached the program");
                }
                Step(t, "at the round's end");
                barrier.Arrive([&] {
                    injecting = false;
                    std::vector<std::pair<uint32_t, uint64_t>> allowed = base;
                    for (const LongLived& held : longLived) {
                        if (held.buffer == VK_NULL_HANDLE) continue;
                        allowed.push_back({VK_OBJECT_TYPE_BUFFER, Value(held.buffer)});
                        allowed.push_back({VK_OBJECT_TYPE_DEVICE_MEMORY, Value(held.memory)});
                    }
                    CheckRound(i, allowed);
                    if (i % 8 == 0) CheckUntracked();
                    injecting = true;
                });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    injecting = false;
    finished = true;
    watchdog.join();

    for (const LongLived& held : longLived) {
        if (held.buffer == VK_NULL_HANDLE) continue;
        vkDestroyBuffer(device, held.buffer, nullptr);
        vkFreeMemory(device, held.memory, nullptr);
    }
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    // The first instance's teardown leaves the bystander alone in the model.
    int left = 0;
    for (const Listed& record : Enumerate()) {
        const bool bystanders = (record.type == VK_OBJECT_TYPE_INSTANCE && record.handle == Value(bystander));
        if (bystanders) continue;
        uint64_t parent = 0;
        if (record.type == VK_OBJECT_TYPE_PHYSICAL_DEVICE &&
            (table.QueryPhysicalDeviceParent((VkPhysicalDevice)record.handle, &parent).flags &
             ZUV_OBJECT_STATUS_LIVE) &&
            parent == Value(bystander)) {
            continue;
        }
        if (++left <= 3) {
            Fail("after the instance's teardown the model keeps an object of type " + std::to_string(record.type) +
                 " (flags " + std::to_string(record.flags) + ", name '" + record.name + "')");
        }
    }
    vkDestroyInstance(bystander, nullptr);

    std::printf(
        "memory pressure: %llu allocations by the layer, %llu failed; %llu probes of kept objects: "
        "%llu whole, %llu absent (%llu behind a destroyed one of its type, %llu of another type); names kept "
        "%llu, left out %llu; %llu destroyed objects still referenced at a "
        "round's end; %d exceptions\n",
        static_cast<unsigned long long>(layerAllocations.load()), static_cast<unsigned long long>(injected.load()),
        static_cast<unsigned long long>(tally.probes.load()), static_cast<unsigned long long>(tally.whole.load()),
        static_cast<unsigned long long>(tally.absent.load()),
        static_cast<unsigned long long>(tally.behindSameType.load()),
        static_cast<unsigned long long>(tally.behindOtherType.load()),
        static_cast<unsigned long long>(tally.namesKept.load()),
        static_cast<unsigned long long>(tally.namesLeftOut.load()),
        static_cast<unsigned long long>(referencedLeft.load()), exceptions.load());
    const int failed = failures.load();
    std::printf("memory pressure: %d passed, %d failed\n", failed == 0 ? 1 : 0, failed);
    return failed == 0 ? 0 : 1;
}
