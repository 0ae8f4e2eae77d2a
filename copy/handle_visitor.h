// The callable that handle walks report to, and the walk over a pNext chain.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/vulkan.h"

namespace zuv::vulkan {

// Called once per handle a structure names, with the object type the Vulkan
// definition gives the member and a reference to the member itself (the
// element, inside an array). May be empty: the first report then throws
// std::bad_function_call. Walks take it by reference and never copy it.
using HandleVisitor = std::function<void(VkObjectType objectType, const uint64_t& handle)>;

// Reports the handles of the chain node and of every node behind it, the
// deepest node first. Nodes of unknown types are passed over; a chain that
// loops is walked up to the node where it comes back.
void VisitTaggedStructHandles(const void* node, const HandleVisitor& visitor);

}  // namespace zuv::vulkan
