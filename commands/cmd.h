// The base of the recorded-command classes.
#pragma once

#include <cstdint>

#include "copy/handle_visitor.h"

namespace zuv::vulkan {

// 32-bit FNV-1 of a command name: multiply, then xor each byte in.
constexpr uint32_t TypeIdOf(const char* name) {
    uint32_t hash = 0x811c9dc5u;
    for (; *name; ++name) {
        hash *= 0x01000193u;
        hash ^= static_cast<uint8_t>(*name);
    }
    return hash;
}

// One recorded command: a copy of the arguments it was recorded with. Commands
// hold raw handle values only; the command buffer keeps the objects alive.
class Cmd {
public:
    virtual ~Cmd() = default;
    // Constant per class: TypeIdOf the Vulkan command name.
    virtual uint32_t GetTypeId() const = 0;
    // Reports every handle the command holds, in member order.
    virtual void EnumerateHandles(const HandleVisitor& visitor) const = 0;
};

}  // namespace zuv::vulkan
