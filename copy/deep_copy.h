// Owning deep copies of Vulkan structures.
//
// A DeepCopy<T> has exactly T's size, alignment and layout and is read as a T
// (it derives from T; a union is held as its only member). Everything its
// pointers lead to, pNext chain included, belongs to the copy alone and lies
// in one block (see copy/copy_memory.h).
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "copy/copy_context.h"
#include "copy/copy_memory.h"
#include "copy/handle_visitor.h"
#include "copy/struct_operations.h"

namespace zuv::vulkan {

namespace detail {

template <typename T>
struct UnionStorage {
    T value;
    operator T&() noexcept { return value; }
    operator const T&() const noexcept { return value; }
};

template <typename T>
using DeepCopyBase = std::conditional_t<std::is_union_v<T>, UnionStorage<T>, T>;

}  // namespace detail

template <typename T>
class DeepCopy : public detail::DeepCopyBase<T> {
public:
    // All zero: owns nothing.
    DeepCopy() noexcept { Zero(); }

    explicit DeepCopy(const T* source) : DeepCopy(source, CopyContext{}) {}

    DeepCopy(const T* source, const CopyContext& context) { Build(source, context, HeapMemory::Instance()); }

    // A copy whose block comes from memory; its owner releases it with
    // Reset(memory) before it is destroyed.
    DeepCopy(const T* source, const CopyContext& context, CopyMemory& memory) { Build(source, context, memory); }

    DeepCopy(const DeepCopy& other) : DeepCopy(&other.Get()) {}

    // Takes the source's bytes and ownership; the source ends all zero.
    DeepCopy(DeepCopy&& other) noexcept {
        std::memcpy(static_cast<void*>(&Get()), &other.Get(), sizeof(T));
        other.Zero();
    }

    // Releases what the copy owns; leaves its bytes as they are.
    ~DeepCopy() {
        static_assert(sizeof(DeepCopy) == sizeof(T) && alignof(DeepCopy) == alignof(T),
                      "a copy keeps the layout of its structure");
        detail::ReleaseStruct(Get(), HeapMemory::Instance());
    }

    // Replaces the contents with a fresh deep copy of source (the application's
    // structure or another copy). If that copy fails the copy is left all zero.
    DeepCopy& operator=(const T& source) { return Assign(source, CopyContext{}); }

    // The same, in the owner's context. The new copy is built before the old
    // contents go: source may live inside them.
    DeepCopy& Assign(const T& source, const CopyContext& context) {
        if (static_cast<const void*>(&source) == static_cast<const void*>(&Get())) return *this;
        try {
            DeepCopy fresh(&source, context);
            return *this = std::move(fresh);
        } catch (...) {
            Reset();
            throw;
        }
    }

    DeepCopy& operator=(const DeepCopy& other) { return *this = other.Get(); }

    DeepCopy& operator=(DeepCopy&& other) noexcept {
        if (&other == this) return *this;
        detail::ReleaseStruct(Get(), HeapMemory::Instance());
        std::memcpy(static_cast<void*>(&Get()), &other.Get(), sizeof(T));
        other.Zero();
        return *this;
    }

    // Releases what the copy owns and zeroes it.
    void Reset() noexcept { ResetFrom(HeapMemory::Instance()); }
    void Reset(CopyMemory& memory) noexcept { ResetFrom(memory); }

    T& Get() noexcept {
        if constexpr (std::is_union_v<T>) {
            return this->value;
        } else {
            return *this;
        }
    }
    const T& Get() const noexcept {
        if constexpr (std::is_union_v<T>) {
            return this->value;
        } else {
            return *this;
        }
    }

    // Reports the handles of the structure's pNext chain (deepest node first),
    // then its own. Works on any structure laid out as T, copy or not.
    static void VisitHandles(const T& structure, const HandleVisitor& visitor) {
        detail::VisitStruct(structure, visitor, CopyContext{});
    }
    static void VisitHandles(const T& structure, const HandleVisitor& visitor, const CopyContext& context) {
        detail::VisitStruct(structure, visitor, context);
    }

private:
    void Zero() noexcept { std::memset(static_cast<void*>(&Get()), 0, sizeof(T)); }

    // Templates over the memory, so that the heap's calls are direct.
    template <typename Memory>
    void Build(const T* source, const CopyContext& context, Memory& memory) {
        static_assert(detail::Has<T>(detail::kCopyable), "this structure type has no deep copy");
        Zero();
        if (source) detail::BuildStruct(Get(), *source, context, memory);
    }
    template <typename Memory>
    void ResetFrom(Memory& memory) noexcept {
        detail::ReleaseStruct(Get(), memory);
        Zero();
    }
};

}  // namespace zuv::vulkan
