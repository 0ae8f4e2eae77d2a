#pragma once

#include "platform/vulkan.h"

namespace zuv::vulkan::layer {

// Entry points of the layer's own for device-level extension commands that the
// next layer does not supply: they ignore their arguments, write no output and
// return zero of the result type, or do nothing.
template <typename Function>
struct StubOf;

template <typename Result, typename... Args>
struct StubOf<Result(VKAPI_PTR*)(Args...)> {
    static Result VKAPI_CALL ReturnZero(Args...) { return Result{}; }
    static void VKAPI_CALL NoOp(Args...) {}
};

template <typename Function>
PFN_vkVoidFunction ReturnZeroStub() {
    return reinterpret_cast<PFN_vkVoidFunction>(&StubOf<Function>::ReturnZero);
}

template <typename Function>
PFN_vkVoidFunction NoOpStub() {
    return reinterpret_cast<PFN_vkVoidFunction>(&StubOf<Function>::NoOp);
}

}  // namespace zuv::vulkan::layer
