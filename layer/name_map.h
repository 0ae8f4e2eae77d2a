#pragma once

#include "layer/generated/name_map_counts.h"
#include "platform/vulkan.h"

namespace zuv::vulkan::layer {

struct NamedEntryPoint {
    const char* name;
    PFN_vkVoidFunction entryPoint;
};

// Every name the layer answers with an entry point of its own.
extern const NamedEntryPoint kNamedEntryPoints[kNamedEntryPointCount];

// The layer's entry point for an exact, case-sensitive command name, or null.
PFN_vkVoidFunction FindInterceptor(const char* pName);

}  // namespace zuv::vulkan::layer
