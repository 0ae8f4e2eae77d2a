"""The recorded-command classes: one per recordable command, holding a copy of
every argument after commandBuffer, with its type id and handle walk."""

import gen_commands_model as model_
import vkxml

GENERATOR = "gen_commands_classes.py"
PARTS = 4


def _member_declaration(m):
    kind = m.kind
    if kind == model_.VALUE:
        return f"{m.param.type} {m.member};"
    if kind == model_.HANDLE:
        return f"uint64_t {m.member};  // {m.type}"
    if kind == model_.FIXED:
        return f"{m.type} {m.member}[{m.param.array_size}];"
    if kind == model_.HANDLES:
        return f"CmdList<uint64_t> {m.member};  // {m.type}"
    if kind == model_.VALUES:
        return f"CmdList<{m.type}> {m.member};"
    if kind == model_.STRUCTS:
        return f"CmdList<DeepCopy<{m.type}>> {m.member};"
    if kind in (model_.BYTES, model_.TEMPLATE_DATA):
        return f"CmdList<uint8_t> {m.member};"
    if kind == model_.COPY:
        return f"DeepCopy<{m.type}> {m.member};"
    if kind == model_.PLAIN:
        return f"{m.type} {m.member};"
    if kind == model_.COUNTS_PER_INFO:
        return f"std::vector<std::vector<uint32_t>> {m.member};"
    if kind == model_.RANGES:
        return f"std::vector<std::vector<{m.type}>> {m.member};"
    raise SystemExit(f"{m.name}: no member for kind {kind}")


# Members that take memory of the command's own; the last two keep lists of
# lists, which stay on the heap.
MEMORY_KINDS = {model_.HANDLES, model_.VALUES, model_.STRUCTS, model_.BYTES, model_.TEMPLATE_DATA, model_.COPY}
HEAP_KINDS = {model_.COUNTS_PER_INFO, model_.RANGES}
MAX_COPIES = 4  # detail::CopyBuilder's room


def _takes_memory(command):
    """Built in its command buffer's memory: it has lists or copies, all of
    which can live there."""
    kinds = {m.kind for m in command.members}
    return not command.keeps_nothing and bool(kinds & MEMORY_KINDS) and not kinds & HEAP_KINDS


def _keeps_heap_lists(command):
    return any(m.kind in HEAP_KINDS for m in command.members)


def _defined_in_class(command):
    """A constructor that only stores values and handle values is defined in
    the class, so that recording such a command makes no call for it."""
    return bool(command.members) and (command.keeps_nothing or
                                      all(m.kind in (model_.VALUE, model_.HANDLE) for m in command.members))


def _initializer(command, m, memory):
    kind, name, count = m.kind, m.name, m.count
    if command.keeps_nothing:
        return f"{m.member}()"
    if kind == model_.VALUE:
        return f"{m.member}({name})"
    if kind == model_.HANDLE:
        return f"{m.member}(HandleValue({name}))"
    if kind == model_.HANDLES:
        return f"{m.member}(detail::CopyHandles({memory}, {count}, {name}))"
    if kind in (model_.VALUES,):
        return f"{m.member}(detail::CopyValues({memory}, {count}, {name}))"
    if kind == model_.STRUCTS:
        return f"{m.member}(detail::CopyStructs({memory}, {count}, {name}))"
    if kind == model_.BYTES:
        return f"{m.member}(detail::CopyBytes({memory}, {count}, {name}))"
    if kind == model_.PLAIN:
        return f"{m.member}(detail::CopyValue({name}))"
    if kind == model_.COUNTS_PER_INFO:
        infos = m.rule_arguments[0]
        return f"{m.member}(detail::CopyCountsPerInfo({count}, {infos}, {name}))"
    if kind == model_.TEMPLATE_DATA:
        template = m.rule_arguments[0]
        return (f"{m.member}(detail::CopyBytes({memory}, detail::TemplateDataSize(HandleValue({template})), "
                f"{name}))")
    return None  # filled in the body


def _class(command):
    name = command.class_name
    params = [m.param.declaration for m in command.members]
    lines = [f"class {name} final : public Cmd {{", " public:",
             f'  static constexpr uint32_t kTypeId = TypeIdOf("{command.name}");', ""]
    if _takes_memory(command):
        lines.append("  // Lists and copies from memory; null for the heap.")
        lines += model_.signature(("explicit " if len(params) == 1 else "") + name,
                                  params + ["CommandMemory* memory = nullptr"], ";", indent="  ")
    elif _defined_in_class(command):
        initializers = ", ".join(_initializer(command, m, "nullptr") for m in command.members)
        lines += model_.signature(("explicit " if len(params) == 1 else "") + name, params,
                                  f" : {initializers} {{}}", indent="  ")
    elif params:
        lines += model_.signature(("explicit " if len(params) == 1 else "") + name, params, ";", indent="  ")
    else:
        lines.append(f"  {name}() = default;")
    if _keeps_heap_lists(command):
        lines += ["  // Its lists of lists stay on the heap: the command buffer destroys it at reset.",
                  "  static constexpr bool kDestroyedAtReset = true;"]
    lines += ["  uint32_t GetTypeId() const override { return kTypeId; }",
              "  void EnumerateHandles(const HandleVisitor& visitor) const override;"]
    if command.members:
        lines.append("")
        lines += ["  " + _member_declaration(m) for m in command.members]
    lines += ["};", ""]
    return model_.guarded(command, lines)


def _constructor(command):
    if not command.members or _defined_in_class(command):
        return []
    name = command.class_name
    params = [m.param.declaration for m in command.members]
    if _takes_memory(command):
        lines = model_.signature(f"{name}::{name}", params + ["CommandMemory* memory"], "")
        memory = "memory"
    else:
        lines = model_.signature(f"{name}::{name}", params, "")
        memory = "nullptr"
    initializers = [i for i in (_initializer(command, m, memory) for m in command.members) if i]
    for index, initializer in enumerate(initializers):
        lead = "    : " if index == 0 else "      "
        lines.append(lead + initializer + ("," if index + 1 < len(initializers) else ""))
    body = [f"detail::CopyFixed(this->{m.member}, {m.name});" for m in command.members if m.kind == model_.FIXED]
    copies = [m for m in command.members if m.kind == model_.COPY and not command.keeps_nothing]
    if len(copies) > MAX_COPIES:
        raise SystemExit(f"{command.name}: more copies than detail::CopyBuilder keeps")
    if copies:
        body.append(f"detail::CopyBuilder build({memory});")
        body += [f"build({m.member}, {m.name});" for m in copies]
    if not body:
        lines[-1] += " {}"
    else:
        lines[-1] += " {"
        lines += ["  " + b for b in body]
        lines.append("}")
    return lines + [""]


def _enumerate(model, command):
    statements = {
        model_.HANDLE: "visitor({object_type}, {member});",
        model_.HANDLES: "detail::VisitHandleList({object_type}, {member}, visitor);",
        model_.COPY: "detail::VisitCopy<{type}>({member}, visitor);",
        model_.STRUCTS: "detail::VisitCopies({member}, visitor);",
    }
    body = [statements[m.kind].format(object_type=m.object_type, member=m.member, type=m.type)
            for m in model.handle_members(command)]
    name = command.class_name
    if not body:
        return [f"void {name}::EnumerateHandles(const HandleVisitor&) const {{}}", ""]
    return ([f"void {name}::EnumerateHandles(const HandleVisitor& visitor) const {{"] +
            ["  " + b for b in body] + ["}", ""])


def generate(registry: vkxml.Registry):
    model = model_.model(registry)
    folder = model_.GENERATOR_FOLDER
    header = [vkxml.banner(GENERATOR),
              "// One class per recordable command, named after it without \"vk\". Members",
              "// follow the command's parameters after commandBuffer: values and handle",
              "// values as passed, arrays as owned lists (empty unless both count and",
              "// pointer were set), structures as deep copies (all zero for null). In a",
              "// command buffer, lists and copies come from its memory (see",
              "// commands/command_memory.h).",
              "#pragma once", "",
              "#include <cstdint>", "#include <vector>", "",
              '#include "commands/cmd.h"', '#include "commands/command_memory.h"', '#include "copy/deep_copy.h"',
              '#include "objects/handle_base.h"', '#include "platform/vulkan.h"', "",
              "namespace zuv::vulkan {", ""]
    for command in model.commands:
        header += _class(command)
    header += ["}  // namespace zuv::vulkan", ""]
    outputs = {f"{folder}/command_classes.h": "\n".join(header)}
    for index, part in enumerate(model_.split(model.commands, PARTS), 1):
        lines = [vkxml.banner(GENERATOR),
                 '#include "commands/cmd_helpers.h"',
                 '#include "commands/generated/command_classes.h"', "",
                 "namespace zuv::vulkan {", ""]
        for command in part:
            lines += model_.guarded(command, _constructor(command) + _enumerate(model, command))
        lines += ["}  // namespace zuv::vulkan", ""]
        outputs[f"{folder}/command_classes_{index}.cpp"] = "\n".join(lines)
    return outputs
