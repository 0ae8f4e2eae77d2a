// The table's entries are called by a client: what the layer throws inside
// one (its allocations surface as standard exceptions) must not reach it.
#pragma once

#include <exception>

namespace zuv::vulkan::query {

// `entry` behind a catch: an entry that fails answers all zero (for a status,
// as for an unknown handle) and writes nothing more than it had written.
template <auto entry>
struct Guarded;

template <typename Result, typename... Args, Result (*entry)(Args...)>
struct Guarded<entry> {
    static Result Call(Args... args) {
        try {
            return entry(args...);
        } catch (const std::exception&) {
            return Result();
        }
    }
};

template <auto entry>
constexpr auto kGuarded = &Guarded<entry>::Call;

}  // namespace zuv::vulkan::query
