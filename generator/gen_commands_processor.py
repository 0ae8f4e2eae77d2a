"""The recording operations of CmdProcessor: one per recordable command, each
referencing the registered objects its arguments name and appending a new
command object; the object-type switch of AddReference; the declarations of
the operations CommandBuffer gives versions of its own."""

import gen_commands_model as model_
import vkxml

GENERATOR = "gen_commands_processor.py"
PARTS = 2


def _params(command):
    return [m.param.declaration for m in command.members]


def _declarations(commands, prefix, suffix):
    lines = [vkxml.banner(GENERATOR), f"// Included inside a class body.", ""]
    for command in commands:
        body = model_.signature(f"{prefix}{command.class_name}", _params(command), suffix, indent="  ")
        lines += model_.guarded(command, body)
    return "\n".join(lines) + "\n"


def _reference_statements(model, command):
    if command.keeps_nothing:
        return []
    statements = {
        model_.HANDLE: "AddReference<{type}>(HandleValue({name}));",
        model_.HANDLES: "ReferenceHandles({count}, {name});",
        model_.COPY: "ReferenceNamedBy({name});",
        model_.STRUCTS: "ReferenceNamedBy({count}, {name});",
    }
    return [statements[m.kind].format(type=m.type, name=m.name, count=m.count)
            for m in model.handle_members(command)]


def _operation(model, command):
    lines = model_.signature(f"Cmd* CmdProcessor::{command.class_name}", _params(command), " {")
    lines += ["  " + s for s in _reference_statements(model, command)]
    lines += model_.wrap_call(f"return Append<vulkan::{command.class_name}>",
                              [m.name for m in command.members], ";", "  ")
    lines += ["}", ""]
    return model_.guarded(command, lines)


# What a CommandBuffer version does after the base operation, by rule.
OVERRIDE_RULES = {
    "begin-render-pass": "OnRenderPassBegun(static_cast<vulkan::{cls}*>(command));",
    "end-render-pass": "OnRenderPassEnded({0});",
    "compute-descriptor-sets": "const auto* bound = static_cast<vulkan::{cls}*>(command);\n"
                               "modifiedMemory.AddDescriptorSets(pipelineBindPoint, bound->descriptorSets);",
    "written-buffer": "modifiedMemory.AddBuffer(HandleValue({0}));",
    "written-image": "modifiedMemory.AddImage(HandleValue({0}));",
    "clear-attachments": "OnAttachmentsCleared();",
    "image-barriers": "OnImageBarriers(static_cast<vulkan::{cls}*>(command)->imageMemoryBarriers);",
    "nothing": None,
}


def _overrides(model):
    lines = [vkxml.banner(GENERATOR), '#include "commands/command_buffer.h"', "",
             "namespace zuv::vulkan {", ""]
    for command, rule, arguments in model.overrides:
        if rule not in OVERRIDE_RULES:
            raise SystemExit(f"command_buffer_overrides.txt: unknown rule {rule} for {command.name}")
        name = command.class_name
        args = [m.name for m in command.members]
        body = model_.signature(f"Cmd* CommandBuffer::{name}", _params(command), " {")
        statement = OVERRIDE_RULES[rule]
        if statement is None:
            body += model_.wrap_call(f"return CmdProcessor::{name}", args, ";", "  ")
        else:
            body += model_.wrap_call(f"Cmd* command = CmdProcessor::{name}", args, ";", "  ")
            body += ["  " + line for line in statement.format(*arguments, cls=name).split("\n")]
            body.append("  return command;")
        lines += model_.guarded(command, body + ["}", ""])
    lines += ["}  // namespace zuv::vulkan", ""]
    return "\n".join(lines)


def _add_reference_switch(model):
    registry = model.registry
    handles = {}
    for name, entry in registry.types.items():
        if entry.category == "handle" and entry.objtypeenum and not entry.alias_of:
            handles[registry.enum_value(entry.objtypeenum)] = name
    lines = ["void CmdProcessor::AddReference(VkObjectType objectType, const uint64_t& handle) {",
             "  switch (objectType) {"]
    for enum in vkxml.read_list("commands", "referenced_object_types.txt"):
        handle_type = handles.get(registry.enum_value(enum))
        if handle_type is None:
            raise SystemExit(f"{enum}: no handle type has this object type")
        lines += [f"    case {enum}:", f"      AddReference<{handle_type}>(handle);", "      break;"]
    lines += ["    default:", "      break;", "  }", "}", ""]
    return lines


def generate(registry: vkxml.Registry):
    model = model_.model(registry)
    folder = model_.GENERATOR_FOLDER
    outputs = {
        f"{folder}/cmd_processor_operations.inc": _declarations(model.commands, "virtual Cmd* ", ";"),
        f"{folder}/command_buffer_overrides.inc": _declarations([c for c, _, _ in model.overrides], "Cmd* ",
                                                                " override;"),
        f"{folder}/command_buffer_overrides.cpp": _overrides(model),
    }
    for index, part in enumerate(model_.split(model.commands, PARTS), 1):
        lines = [vkxml.banner(GENERATOR),
                 '#include "commands/cmd_processor.h"',
                 '#include "commands/generated/command_classes.h"', "",
                 "namespace zuv::vulkan {", ""]
        if index == 1:
            lines += _add_reference_switch(model)
        for command in part:
            lines += _operation(model, command)
        lines += ["}  // namespace zuv::vulkan", ""]
        outputs[f"{folder}/cmd_processor_operations_{index}.cpp"] = "\n".join(lines)
    return outputs
