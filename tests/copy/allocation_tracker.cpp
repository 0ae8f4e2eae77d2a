#include "tests/copy/allocation_tracker.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr uint32_t kObjectMagic = 0x0B1EC7u;
constexpr uint32_t kArrayMagic = 0xA88A7u;
// Over-aligned blocks keep what malloc returned just before their header.
constexpr uint32_t kAlignedObjectMagic = 0xA0B1Eu;
constexpr uint32_t kAlignedArrayMagic = 0xAA88Au;

// 16 bytes, aligned to 16, so the block behind the header keeps the alignment that malloc gave the
// header.
struct alignas(16) Header {
    uint32_t magic;
    uint32_t unused;
    uint64_t size;
};

std::atomic<size_t> live{0};
std::atomic<size_t> allocations{0};
std::atomic<size_t> failAt{0};
std::atomic<bool> failingAll{false};

constexpr size_t kLogCapacity = 1 << 16;
// A fixed array, because a growing container would call back into these operators.
const void* logBlocks[kLogCapacity];
std::atomic<size_t> logLength{0};
std::atomic<bool> logging{false};

// Counts the allocation, and throws when it is one to fail.
void Count() {
    const size_t number = ++allocations;
    const size_t fail = failAt.load();
    if (fail != 0 && number >= fail && (number == fail || failingAll)) {
        if (!failingAll) failAt = 0;
        throw std::bad_alloc();
    }
}

void* Allocate(size_t size, uint32_t magic) {
    Count();
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + (size ? size : 1)));
    if (header == nullptr) throw std::bad_alloc();
    header->magic = magic;
    header->size = size;
    ++live;
    return header + 1;
}

void* AllocateAligned(size_t size, std::align_val_t alignment, uint32_t magic) {
    Count();
    const size_t align = std::max(static_cast<size_t>(alignment), alignof(Header));
    auto* base = static_cast<unsigned char*>(std::malloc(sizeof(void*) + sizeof(Header) + align + (size ? size : 1)));
    if (base == nullptr) throw std::bad_alloc();
    const uintptr_t least = reinterpret_cast<uintptr_t>(base) + sizeof(void*) + sizeof(Header);
    auto* block = reinterpret_cast<unsigned char*>((least + align - 1) / align * align);
    auto* header = reinterpret_cast<Header*>(block) - 1;
    reinterpret_cast<void**>(header)[-1] = base;
    header->magic = magic;
    header->size = size;
    ++live;
    return block;
}

const Header* HeaderOf(const void* block) { return static_cast<const Header*>(block) - 1; }

void Release(void* block, uint32_t magic) noexcept {
    if (block == nullptr) return;
    auto* header = static_cast<Header*>(block) - 1;
    if (header->magic != magic) std::abort();  // released with the wrong delete
    header->magic = 0;
    if (logging) {
        const size_t index = logLength++;
        if (index < kLogCapacity) logBlocks[index] = block;
    }
    --live;
    if (magic == kAlignedObjectMagic || magic == kAlignedArrayMagic) {
        std::free(reinterpret_cast<void**>(header)[-1]);
    } else {
        std::free(header);
    }
}

}  // namespace

void* operator new(size_t size) { return Allocate(size, kObjectMagic); }
void* operator new[](size_t size) { return Allocate(size, kArrayMagic); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, kObjectMagic);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, kArrayMagic);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment, kAlignedObjectMagic);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment, kAlignedArrayMagic);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return AllocateAligned(size, alignment, kAlignedObjectMagic);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return AllocateAligned(size, alignment, kAlignedArrayMagic);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block, std::align_val_t) noexcept { Release(block, kAlignedObjectMagic); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block, kAlignedArrayMagic); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { Release(block, kAlignedObjectMagic); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { Release(block, kAlignedArrayMagic); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    Release(block, kAlignedObjectMagic);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    Release(block, kAlignedArrayMagic);
}
void operator delete(void* block) noexcept { Release(block, kObjectMagic); }
void operator delete[](void* block) noexcept { Release(block, kArrayMagic); }
void operator delete(void* block, size_t) noexcept { Release(block, kObjectMagic); }
void operator delete[](void* block, size_t) noexcept { Release(block, kArrayMagic); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block, kObjectMagic); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block, kArrayMagic); }

namespace zuv::test {

size_t LiveBlocks() { return live; }
size_t AllocationCount() { return allocations; }
size_t BlockSize(const void* block) { return static_cast<size_t>(HeaderOf(block)->size); }
bool IsArrayBlock(const void* block) {
    const uint32_t magic = HeaderOf(block)->magic;
    return magic == kArrayMagic || magic == kAlignedArrayMagic;
}
std::vector<std::string> PiecesFillOneBlock(std::vector<Piece> pieces) {
    if (pieces.empty()) return {};
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return std::less<const void*>()(a.at, b.at); });
    const auto* start = static_cast<const unsigned char*>(pieces[0].at);
    const uint32_t magic = HeaderOf(start)->magic;
    if (magic != kObjectMagic && magic != kArrayMagic) return {"the lowest piece does not start a live block"};
    std::vector<std::string> failures;
    size_t end = 0;
    for (const Piece& piece : pieces) {
        const size_t offset = static_cast<size_t>(static_cast<const unsigned char*>(piece.at) - start);
        const size_t expected = (end + piece.alignment - 1) / piece.alignment * piece.alignment;
        if (offset != expected) {
            failures.push_back("a piece of " + std::to_string(piece.size) + " bytes at offset " +
                               std::to_string(offset) + ", expected at " + std::to_string(expected));
        }
        end = offset + piece.size;
    }
    if (end != BlockSize(start)) {
        failures.push_back("pieces end at " + std::to_string(end) + " in a block of " +
                           std::to_string(BlockSize(start)) + " bytes");
    }
    return failures;
}

void FailAllocation(size_t n) {
    failingAll = false;
    failAt = n == 0 ? 0 : allocations + n;
}

void FailAllocationsFrom(size_t n) {
    failingAll = n != 0;
    failAt = n == 0 ? 0 : allocations + n;
}

// The log is global and restarts here, so two ReleaseLogs must not overlap.
ReleaseLog::ReleaseLog() {
    logLength = 0;
    logging = true;
}
ReleaseLog::~ReleaseLog() { logging = false; }
std::vector<const void*> ReleaseLog::Released() const {
    logging = false;  // the vector below allocates and releases by itself
    const size_t length = logLength < kLogCapacity ? logLength.load() : kLogCapacity;
    std::vector<const void*> blocks(logBlocks, logBlocks + length);
    logging = true;
    return blocks;
}

}  // namespace zuv::test
