// Where deep copies take their memory from.
#pragma once

#include <cstddef>
#include <new>

namespace zuv::vulkan {

// A copy measures everything its pointers will lead to, takes one block of
// that size and carves its strings, arrays, chain nodes and pointed-to
// structures out of it; releasing the copy gives that one block back. The
// generated copies never allocate themselves, so an owner may hand them any
// memory of its own (a pool given back whole, say) by passing another
// CopyMemory; it must then release those copies with the same one.
class CopyMemory {
public:
    // A block of size bytes, aligned for any Vulkan structure. Throws
    // std::bad_alloc when there is none; size is never 0.
    virtual void* Allocate(size_t size) = 0;
    // Takes back a block that Allocate returned.
    virtual void Release(void* block) noexcept = 0;

protected:
    ~CopyMemory() = default;
};

// The global operator new and delete: what every copy uses unless its owner
// names another memory.
class HeapMemory final : public CopyMemory {
public:
    void* Allocate(size_t size) override { return ::operator new(size); }
    void Release(void* block) noexcept override { ::operator delete(block); }

    // It keeps no state, so one serves every thread.
    static HeapMemory& Instance() noexcept {
        static HeapMemory heap;
        return heap;
    }
};

}  // namespace zuv::vulkan
