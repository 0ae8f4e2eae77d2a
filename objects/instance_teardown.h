// What the destruction of an instance takes out of the model.
#pragma once

#include <cstdint>

namespace zuv::vulkan {

// With another tracked instance alive, the instance goes with everything that
// belongs to it: every object whose references lead to it (its physical
// devices, surfaces, devices and all below them, destroyed ones included)
// and every device made on one of its enumerated physical devices; the
// translations of its physical devices are dropped. When no other instance
// is tracked, the whole model is cleared.
void TearDownInstance(uint64_t instance);

}  // namespace zuv::vulkan
