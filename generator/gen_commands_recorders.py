"""The recorders: RecordCmd<Command> holds the command buffer that the first
argument names (HeldCommandBuffer) and hands the other arguments to its
recording operation."""

import gen_commands_model as model_
import vkxml

GENERATOR = "gen_commands_recorders.py"


def _params(command):
    return ["VkCommandBuffer commandBuffer"] + [m.param.declaration for m in command.members]


def generate(registry: vkxml.Registry):
    model = model_.model(registry)
    folder = model_.GENERATOR_FOLDER
    header = [vkxml.banner(GENERATOR),
              "// Each recorder records into the registered command buffer its first",
              "// argument names, holding it and its recording lock for the step; any",
              "// other handle value records nothing.",
              "#pragma once", "", '#include "platform/vulkan.h"', "",
              "namespace zuv::vulkan {", ""]
    source = [vkxml.banner(GENERATOR),
              '#include "commands/generated/recorders.h"', "",
              '#include "commands/command_buffer.h"', "",
              "namespace zuv::vulkan {", ""]
    for command in model.recorded:
        name = f"Record{command.class_name}"
        header += model_.guarded(command, model_.signature(f"void {name}", _params(command), ";"))
        body = model_.signature(f"void {name}", _params(command), " {")
        body.append("  if (const HeldCommandBuffer recording{commandBuffer}) {")
        body += model_.wrap_call(f"recording->{command.class_name}", [m.name for m in command.members], ";", "    ")
        body += ["  }", "}", ""]
        source += model_.guarded(command, body)
    header += ["", "}  // namespace zuv::vulkan", ""]
    source += ["}  // namespace zuv::vulkan", ""]
    return {f"{folder}/recorders.h": "\n".join(header), f"{folder}/recorders.cpp": "\n".join(source)}
