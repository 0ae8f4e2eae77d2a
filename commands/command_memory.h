// The memory a command buffer's recorded commands and their copies come from:
// chunks that grow, given back whole when the command buffer is reset.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "copy/copy_memory.h"

namespace zuv::vulkan {

// Memory is taken by moving a cursor through the newest chunk; nothing is
// given back one by one. Reset keeps the largest chunk for the next recording
// and frees the others, so a recording that fits costs no allocation at all.
//
// Threads: one CommandMemory belongs to one command buffer and is touched
// only under that command buffer's recording rule (its recording lock, or the
// last owner in its destructor), like the commands it holds.
class CommandMemory final : public CopyAllocator {
public:
    CommandMemory() = default;
    CommandMemory(const CommandMemory&) = delete;
    CommandMemory& operator=(const CommandMemory&) = delete;
    ~CommandMemory() { Release(); }

    // size bytes aligned to alignment (a power of two no larger than
    // alignof(std::max_align_t)); throws std::bad_alloc.
    void* Take(size_t size, size_t alignment) {
        uintptr_t at = (cursor_ + (alignment - 1)) & ~uintptr_t{alignment - 1};
        if (at + size > end_) at = Grow(size);
        cursor_ = at + size;
        return reinterpret_cast<void*>(at);
    }

    // For the deep copies a command holds: their blocks go with the chunks.
    void* Allocate(size_t size) override { return Take(size, alignof(std::max_align_t)); }
    void Release(void*) noexcept override {}

    // Runs object's destructor at the next reset; for the few commands whose
    // members keep heap memory of their own. ReserveDestruction must have made
    // room first, so this never throws.
    template <typename T>
    void DestroyAtReset(T* object) noexcept {
        destructions_.push_back({object, [](void* pointer) noexcept { static_cast<T*>(pointer)->~T(); }});
    }
    void ReserveDestruction() {
        if (destructions_.size() == destructions_.capacity()) destructions_.reserve(destructions_.size() * 2 + 4);
    }

    // Takes every chunk and pending destruction of other, which is left empty;
    // what this one held goes first.
    void TakeOver(CommandMemory& other) noexcept;

    // Everything taken goes; the largest chunk stays for the next recording.
    void Reset() noexcept;
    // The kept chunk too.
    void Release() noexcept;

private:
    // Aligned so that the bytes after it are aligned for anything.
    struct alignas(std::max_align_t) Chunk {
        Chunk* previous;
        size_t size;  // bytes after the header
    };
    struct Destruction {
        void* object;
        void (*destroy)(void*) noexcept;
    };
    static constexpr size_t kFirstChunk = 16 * 1024;

    // Starts a chunk with room for size bytes; returns where they go.
    uintptr_t Grow(size_t size);
    static uintptr_t Start(Chunk* chunk) { return reinterpret_cast<uintptr_t>(chunk + 1); }

    Chunk* newest_ = nullptr;
    uintptr_t cursor_ = 0;
    uintptr_t end_ = 0;
    std::vector<Destruction> destructions_;
};

// The allocator of the lists a command holds: from the command buffer's
// memory, or from the heap when no memory is named (a command made on its
// own). Elements in a command buffer's memory are never destroyed one by one:
// their memory goes whole, and the deep copies among them have their blocks
// there too.
template <typename T>
class CmdAllocator {
public:
    using value_type = T;

    CmdAllocator() noexcept = default;
    explicit CmdAllocator(CommandMemory* memory) noexcept : memory_(memory) {}
    template <typename U>
    CmdAllocator(const CmdAllocator<U>& other) noexcept : memory_(other.Memory()) {}

    T* allocate(size_t count) {
        if (memory_) return static_cast<T*>(memory_->Take(count * sizeof(T), alignof(T)));
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    void deallocate(T* pointer, size_t) noexcept {
        if (!memory_) ::operator delete(pointer);
    }
    template <typename U>
    void destroy(U* pointer) noexcept {
        if (!memory_) pointer->~U();
    }

    CommandMemory* Memory() const noexcept { return memory_; }
    template <typename U>
    bool operator==(const CmdAllocator<U>& other) const noexcept {
        return memory_ == other.Memory();
    }
    template <typename U>
    bool operator!=(const CmdAllocator<U>& other) const noexcept {
        return memory_ != other.Memory();
    }

private:
    CommandMemory* memory_ = nullptr;
};

// An array argument as a command holds it.
template <typename T>
using CmdList = std::vector<T, CmdAllocator<T>>;

// A command's list reads equal to a plain list of the same elements.
template <typename T>
bool operator==(const CmdList<T>& list, const std::vector<T>& other) {
    return list.size() == other.size() && std::equal(list.begin(), list.end(), other.begin());
}
template <typename T>
bool operator==(const std::vector<T>& other, const CmdList<T>& list) {
    return list == other;
}

// The memory the deep copies of a command take their blocks from.
inline CopyAllocator& CopyAllocatorOf(CommandMemory* memory) {
    if (memory) return *memory;
    return HeapMemory::Instance();
}

}  // namespace zuv::vulkan
