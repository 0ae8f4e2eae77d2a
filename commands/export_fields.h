// Where each field of an export record lies, by kind: the record format as
// the client reads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuv::vulkan::detail {

struct CmdExportField {
    uint32_t kind;
    const char* name;  // the Vulkan parameter name; fixed arrays per element ("blendConstants[1]")
    uint32_t offset;
    uint32_t size;
};

extern const CmdExportField kCmdExportFields[];
extern const size_t kCmdExportFieldCount;

}  // namespace zuv::vulkan::detail
