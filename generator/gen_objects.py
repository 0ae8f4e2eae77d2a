"""The shadow object model's family: member-by-member comparisons of the
physical-device property structures used to pair a client's devices with the
layer's."""

import vkxml

GENERATOR = "gen_objects.py"
OUTPUT = "objects/generated/physical_device_compare.cpp"

# Member types compared with ==; anything else needs a rule of its own.
COMPARABLE = {"uint32_t", "int32_t", "uint64_t", "size_t", "float", "VkBool32", "VkDeviceSize",
              "VkSampleCountFlags"}


def comparisons(registry: vkxml.Registry, struct: str):
    """One line per member: the member, or each of its elements, compared with ==."""
    lines = []
    for member in registry.resolve_type(struct).members:
        if member.pointer_depth or member.type not in COMPARABLE:
            raise SystemExit(f"{struct}::{member.name}: no comparison rule for {member.declaration}")
        if member.array_size:
            size = int(member.array_size)
            lines.append(" && ".join(f"a.{member.name}[{i}] == b.{member.name}[{i}]" for i in range(size)))
        else:
            lines.append(f"a.{member.name} == b.{member.name}")
    return lines


def function(registry: vkxml.Registry, struct: str) -> str:
    name = "Equal" + struct[2:]
    body = " &&\n         ".join(comparisons(registry, struct))
    return (f"bool {name}(const {struct}& a, const {struct}& b) {{\n"
            f"  return {body};\n"
            f"}}\n")


def generate(registry: vkxml.Registry):
    structs = vkxml.read_list("objects", "compared_structs.txt")
    functions = "\n".join(function(registry, s) for s in structs)
    text = (vkxml.banner(GENERATOR) +
            '\n#include "objects/physical_devices.h"\n\n'
            "namespace zuv::vulkan {\n\n" +
            functions +
            "\n}  // namespace zuv::vulkan\n")
    return {OUTPUT: text}
