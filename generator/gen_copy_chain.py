"""The chain family: the one multi-way branch on sType that finds the copy,
release and walk of a pNext chain node, for every type a chain node is taken for."""

import gen_copy_model as model_
import vkxml

GENERATOR = "gen_copy_chain.py"


def generate(registry: vkxml.Registry):
    model = model_.model(registry)
    lines = [vkxml.banner(GENERATOR), '#include "copy/tagged_struct.h"', "",
             "namespace zuv::vulkan::detail {", "",
             "const TaggedStructOps* FindTaggedStruct(VkStructureType type) noexcept {",
             "    switch (type) {"]
    for struct in model.chain_nodes():
        lines.append(f"    case {struct.stype}:")
        lines.append(f"        return &kTaggedStructOps<{struct.name}>;")
    lines += ["    default:", "        return nullptr;", "    }", "}", "",
              "}  // namespace zuv::vulkan::detail", ""]
    return {f"{model_.GENERATOR_FOLDER}/tagged_struct_switch.cpp": "\n".join(lines)}
