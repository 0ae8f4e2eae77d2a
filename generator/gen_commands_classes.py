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
        return f"std::vector<uint64_t> {m.member};  // {m.type}"
    if kind == model_.VALUES:
        return f"std::vector<{m.type}> {m.member};"
    if kind == model_.STRUCTS:
        return f"std::vector<DeepCopy<{m.type}>> {m.member};"
    if kind in (model_.BYTES, model_.TEMPLATE_DATA):
        return f"std::vector<uint8_t> {m.member};"
    if kind == model_.COPY:
        return f"DeepCopy<{m.type}> {m.member};"
    if kind == model_.PLAIN:
        return f"{m.type} {m.member};"
    if kind == model_.COUNTS_PER_INFO:
        return f"std::vector<std::vector<uint32_t>> {m.member};"
    if kind == model_.RANGES:
        return f"std::vector<std::vector<{m.type}>> {m.member};"
    raise SystemExit(f"{m.name}: no member for kind {kind}")


def _initializer(command, m):
    kind, name, count = m.kind, m.name, m.count
    if command.keeps_nothing:
        return f"{m.member}()"
    if kind == model_.VALUE:
        return f"{m.member}({name})"
    if kind == model_.HANDLE:
        return f"{m.member}(HandleValue({name}))"
    if kind == model_.HANDLES:
        return f"{m.member}(detail::CopyHandles({count}, {name}))"
    if kind in (model_.VALUES,):
        return f"{m.member}(detail::CopyValues({count}, {name}))"
    if kind == model_.STRUCTS:
        return f"{m.member}(detail::CopyStructs({count}, {name}))"
    if kind == model_.BYTES:
        return f"{m.member}(detail::CopyBytes({count}, {name}))"
    if kind == model_.COPY:
        return f"{m.member}({name})"
    if kind == model_.PLAIN:
        return f"{m.member}(detail::CopyValue({name}))"
    if kind == model_.COUNTS_PER_INFO:
        infos = m.rule_arguments[0]
        return f"{m.member}(detail::CopyCountsPerInfo({count}, {infos}, {name}))"
    if kind == model_.TEMPLATE_DATA:
        template = m.rule_arguments[0]
        return f"{m.member}(detail::CopyBytes(detail::TemplateDataSize(HandleValue({template})), {name}))"
    return None  # filled in the body


def _class(command):
    name = command.class_name
    params = [m.param.declaration for m in command.members]
    lines = [f"class {name} final : public Cmd {{", " public:",
             f'  static constexpr uint32_t kTypeId = TypeIdOf("{command.name}");', ""]
    if params:
        lines += model_.signature(("explicit " if len(params) == 1 else "") + name, params, ";", indent="  ")
    else:
        lines.append(f"  {name}() = default;")
    lines += ["  uint32_t GetTypeId() const override { return kTypeId; }",
              "  void EnumerateHandles(const HandleVisitor& visitor) const override;"]
    if command.members:
        lines.append("")
        lines += ["  " + _member_declaration(m) for m in command.members]
    lines += ["};", ""]
    return model_.guarded(command, lines)


def _constructor(command):
    if not command.members:
        return []
    name = command.class_name
    lines = model_.signature(f"{name}::{name}", [m.param.declaration for m in command.members], "")
    initializers = [i for i in (_initializer(command, m) for m in command.members) if i]
    for index, initializer in enumerate(initializers):
        lead = "    : " if index == 0 else "      "
        lines.append(lead + initializer + ("," if index + 1 < len(initializers) else ""))
    fixed = [m for m in command.members if m.kind == model_.FIXED]
    if not fixed:
        lines[-1] += " {}"
    else:
        lines[-1] += " {"
        lines += [f"  detail::CopyFixed(this->{m.member}, {m.name});" for m in fixed]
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
              "// pointer were set), structures as deep copies (all zero for null).",
              "#pragma once", "",
              "#include <cstdint>", "#include <vector>", "",
              '#include "commands/cmd.h"', '#include "copy/deep_copy.h"', '#include "platform/vulkan.h"', "",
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
