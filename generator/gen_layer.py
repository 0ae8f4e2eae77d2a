"""The layer framework's families: the layer operations, the two dispatch-table
slot orders with their stubs, the interceptors and the name map."""

import vkxml

GENERATOR = "gen_layer.py"
NAMESPACE = "zuv::vulkan::layer"
# Interceptor definitions are spread over this many files so they compile in parallel.
INTERCEPTOR_FILES = 4


def short_name(command: str) -> str:
    return command[2:]  # vkCreateBuffer -> CreateBuffer


def zero_of(return_type: str) -> str:
    return "VK_SUCCESS" if return_type == "VkResult" else f"{return_type}{{}}"


def header(text: str) -> str:
    return vkxml.banner(GENERATOR) + text


class LayerLists:
    def __init__(self, registry: vkxml.Registry):
        self.registry = registry
        self.commands = vkxml.read_list("layer", "commands.txt")
        self.instance_slots = vkxml.read_list("layer", "instance_table.txt")
        self.device_slots = vkxml.read_list("layer", "device_table.txt")
        self.interceptors = vkxml.read_list("layer", "interceptors.txt")
        self.special = vkxml.read_list("layer", "hand_written_entries.txt")
        self.stub_slots = set()
        for line in vkxml.read_list("layer", "device_stubs.txt"):
            first, last = (int(x) for x in line.split("-"))
            self.stub_slots.update(range(first, last + 1))
        self._check()

    def _check(self):
        names = self.commands
        if names != sorted(names, key=lambda n: n.encode()) or len(set(names)) != len(names):
            raise SystemExit("commands.txt must be unique and in byte-wise ASCII order")
        for name in names + [n for n in self.instance_slots + self.device_slots if n != "-"]:
            if name not in self.registry.commands:
                raise SystemExit(f"{name} is not in the registry")
        unknown = set(self.interceptors + self.special) - set(names)
        if unknown:
            raise SystemExit(f"intercepted but without layer operations: {sorted(unknown)}")
        self.instance_index = {n: i for i, n in enumerate(self.instance_slots) if n != "-"}
        self.device_index = {n: i for i, n in enumerate(self.device_slots) if n != "-"}
        for name in self.interceptors:
            level = self.registry.dispatch_level(name)
            table = self.device_index if level == "device" else self.instance_index
            if name not in table:
                raise SystemExit(f"{name} has an interceptor but no {level} table slot")

    def command(self, name):
        return self.registry.command(name)


# -- BasicLayer operations ---------------------------------------------------------

def operation_signatures(lists: LayerLists):
    """(result type, short name, PreCall parameters, PostCall parameters) per command, in order."""
    for name in lists.commands:
        command = lists.command(name)
        params = command.declaration_list()
        result = command.return_type
        yield result, short_name(name), params, params + (f", {result} result" if result != "void" else "")


def operations_inl(lists: LayerLists) -> str:
    lines = [
        "// The layer operations, two per command in byte-wise ASCII order of the",
        "// command names; included inside class BasicLayer.",
        "",
    ]
    for result, short, params, post_params in operation_signatures(lists):
        lines.append(f"virtual {result} PreCall{short}({params});")
        lines.append(f"virtual {result} PostCall{short}({post_params});")
    return header("\n".join(lines) + "\n")


def operations_cpp(lists: LayerLists) -> str:
    lines = [
        '#include "layer/basic_layer.h"',
        "",
        f"namespace {NAMESPACE} {{",
        "",
        "// Default bodies: no effect, so a layer that overrides nothing leaves every call as it was.",
        "",
    ]
    for name in lists.commands:
        command = lists.command(name)
        params = command.declaration_list()
        result = command.return_type
        short = short_name(name)
        if result == "void":
            lines.append(f"void BasicLayer::PreCall{short}({params}) {{}}")
            lines.append(f"void BasicLayer::PostCall{short}({params}) {{}}")
        else:
            lines.append(f"{result} BasicLayer::PreCall{short}({params}) {{ return {zero_of(result)}; }}")
            post_body = "return result;" if result == "VkResult" else f"return {zero_of(result)};"
            lines.append(f"{result} BasicLayer::PostCall{short}({params}, {result} result) {{ {post_body} }}")
        lines.append("")
    lines.append(f"}}  // namespace {NAMESPACE}")
    return header("\n".join(lines) + "\n")


def operation_index_h(lists: LayerLists) -> str:
    lines = [
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        f"namespace {NAMESPACE} {{",
        "",
        "// The layer operations by position in BasicLayer's order.",
        "enum LayerOperation : std::uint16_t {",
    ]
    index = 0
    for name in lists.commands:
        for kind in ("PreCall", "PostCall"):
            lines.append(f"    k{kind}{short_name(name)} = {index},")
            index += 1
    lines += [f"    kLayerOperationCount = {index},", "};", "", f"}}  // namespace {NAMESPACE}"]
    return header("\n".join(lines) + "\n")


def overrides_h(lists: LayerLists) -> str:
    lines = [
        "#pragma once",
        "",
        "#include <type_traits>",
        "",
        '#include "layer/basic_layer.h"',
        "",
        f"namespace {NAMESPACE} {{",
        "",
        "// The operations that Layer overrides: &Layer::Operation names BasicLayer's",
        "// member unless Layer, or a class between them, declares its own.",
        "template <typename Layer>",
        "LayerOperationSet OverriddenOperations() {",
        "    static_assert(std::is_base_of_v<BasicLayer, Layer>);",
        "    LayerOperationSet operations;",
    ]
    for name in lists.commands:
        for kind in ("PreCall", "PostCall"):
            op = f"{kind}{short_name(name)}"
            lines.append(f"    operations.set(k{op}, !std::is_same_v<decltype(&Layer::{op}), "
                         f"decltype(&BasicLayer::{op})>);")
    lines += ["    return operations;", "}", "", f"}}  // namespace {NAMESPACE}"]
    return header("\n".join(lines) + "\n")


# -- dispatch tables -------------------------------------------------------------

def slots_h(lists: LayerLists) -> str:
    def enum(name, slots, extra_comment):
        out = [f"// {extra_comment}", f"enum {name} : std::uint32_t {{"]
        for index, slot in enumerate(slots):
            if slot != "-":
                out.append(f"    k{short_name(slot)} = {index},")
        out.append(f"    k{name}Count = {len(slots)},")
        out.append("};")
        return out

    lines = [
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        f"namespace {NAMESPACE} {{",
        "",
    ]
    lines += enum("InstanceSlot", lists.instance_slots,
                  "Slots of the instance dispatch table; the missing numbers are places never filled.")
    lines.append("")
    lines += enum("DeviceSlot", lists.device_slots, "Slots of the device dispatch table.")
    lines += [
        "",
        "// What a device slot holds when the next layer supplies nothing.",
        "enum class SlotStub : std::uint8_t { kNone, kReturnZero, kNoOp };",
        "",
        "extern const char* const kInstanceSlotNames[kInstanceSlotCount];",
        "extern const char* const kDeviceSlotNames[kDeviceSlotCount];",
        "extern const SlotStub kDeviceSlotStubs[kDeviceSlotCount];",
        "",
        f"}}  // namespace {NAMESPACE}",
    ]
    return header("\n".join(lines) + "\n")


def slots_cpp(lists: LayerLists) -> str:
    lines = [
        '#include "layer/dispatch_table.h"',
        "",
        '#include "layer/stubs.h"',
        "",
        f"namespace {NAMESPACE} {{",
        "",
        "// Null where the slot is never filled by name (the reserved places and the",
        "// next layer's own GetInstanceProcAddr, which is stored as given).",
        "const char* const kInstanceSlotNames[kInstanceSlotCount] = {",
    ]
    for index, slot in enumerate(lists.instance_slots):
        name = "nullptr" if slot in ("-", "vkGetInstanceProcAddr") else f'"{slot}"'
        lines.append(f"    {name},  // {index}")
    lines += [
        "};",
        "",
        "// Slot 0 is the next layer's GetDeviceProcAddr itself.",
        "const char* const kDeviceSlotNames[kDeviceSlotCount] = {",
    ]
    for index, slot in enumerate(lists.device_slots):
        name = "nullptr" if index == 0 else f'"{slot}"'
        lines.append(f"    {name},  // {index}")
    lines += ["};", "", "const SlotStub kDeviceSlotStubs[kDeviceSlotCount] = {"]
    for index, slot in enumerate(lists.device_slots):
        kind = "kNone"
        if index in lists.stub_slots:
            kind = "kNoOp" if lists.command(slot).return_type == "void" else "kReturnZero"
        lines.append(f"    SlotStub::{kind},  // {index} {slot}")
    lines += ["};", "", "PFN_vkVoidFunction DeviceSlotStub(std::uint32_t slot) {",
              "    switch (slot) {"]
    for index, slot in enumerate(lists.device_slots):
        if index not in lists.stub_slots:
            continue
        family = "NoOpStub" if lists.command(slot).return_type == "void" else "ReturnZeroStub"
        lines.append(f"    case k{short_name(slot)}: return {family}<PFN_{slot}>();")
    lines += ["    default: return nullptr;", "    }", "}", "", f"}}  // namespace {NAMESPACE}"]
    return header("\n".join(lines) + "\n")


# -- interceptors ------------------------------------------------------------------

def interceptors_h(lists: LayerLists) -> str:
    lines = [
        "#pragma once",
        "",
        '#include "platform/vulkan.h"',
        "",
        f"namespace {NAMESPACE} {{",
        "",
        "// The layer's own entry points, one per intercepted command, with the command's prototype.",
    ]
    for name in lists.interceptors:
        command = lists.command(name)
        lines.append(f"VKAPI_ATTR {command.return_type} VKAPI_CALL Intercept{short_name(name)}"
                     f"({command.declaration_list()});")
    lines += ["", f"}}  // namespace {NAMESPACE}"]
    return header("\n".join(lines) + "\n")


def level_of(lists: LayerLists, name: str) -> str:
    return "Device" if lists.registry.dispatch_level(name) == "device" else "Instance"


def interceptor(lists: LayerLists, name: str) -> str:
    command = lists.command(name)
    short = short_name(name)
    args = command.argument_list()
    declarations = command.declaration_list()
    first = command.params[0].name
    result = command.return_type
    level = level_of(lists, name)
    post_args = args + (", result" if result != "void" else "")
    next_entry = f"const auto next = Next{level}<PFN_{name}>({first}, k{short});"
    observed = [
        f"ZUV_OBSERVED_PATH {result} VKAPI_CALL Observed{short}({declarations}) {{",
        f"    ForEachLayer(kPreCall{short}, [&](BasicLayer& layer) {{ layer.PreCall{short}({args}); }});",
        f"    {next_entry}",
    ]
    if result == "void":
        observed.append(f"    if (next) next({args});")
    else:
        observed.append(f"    const {result} result = next ? next({args}) : {zero_of(result)};")
    observed += [
        f"    if (Reaches{level}(next, k{short})) {{",
        f"        ForEachLayerReversed(kPostCall{short}, [&](BasicLayer& layer) {{ layer.PostCall{short}({post_args}); }});",
        "    }",
    ]
    if result != "void":
        observed.append("    return result;")
    observed.append("}")
    out = [
        f"VKAPI_ATTR {result} VKAPI_CALL Intercept{short}({declarations}) {{",
        f"    if (!AnyLayerCalls(kPreCall{short})) {{",
        f"        if (const auto next = Found{level}<PFN_{name}>({first}, k{short})) return next({args});",
        "    }",
        f"    return Observed{short}({args});",
        "}",
    ]
    return "\n".join(observed) + "\n\n" + "\n".join(out)


def interceptors_cpp(lists: LayerLists, part: int, names) -> str:
    lines = [
        '#include "layer/generated/interceptors.h"',
        "",
        '#include "layer/call_layers.h"',
        "",
        f"namespace {NAMESPACE} {{",
        "",
    ]
    for name in names:
        lines.append(interceptor(lists, name))
        lines.append("")
    lines.append(f"}}  // namespace {NAMESPACE}")
    return header("\n".join(lines) + "\n")


def name_map_cpp(lists: LayerLists) -> str:
    entry_of = {
        "vkCreateInstance": "InterceptCreateInstance",
        "vkCreateDevice": "InterceptCreateDevice",
        "vkDestroyInstance": "InterceptDestroyInstance",
        "vkDestroyDevice": "InterceptDestroyDevice",
        "vkGetInstanceProcAddr": "::vkGetInstanceProcAddr",
        "vkGetDeviceProcAddr": "::vkGetDeviceProcAddr",
    }
    if set(entry_of) != set(lists.special):
        raise SystemExit("hand_written_entries.txt and the hand-written entry points disagree")
    lines = [
        '#include "layer/name_map.h"',
        "",
        '#include "layer/create_destroy.h"',
        '#include "layer/generated/interceptors.h"',
        '#include "layer/loader_interface.h"',
        "",
        f"namespace {NAMESPACE} {{",
        "",
        "const NamedEntryPoint kNamedEntryPoints[kNamedEntryPointCount] = {",
    ]
    for name in sorted(lists.interceptors + lists.special, key=lambda n: n.encode()):
        target = entry_of.get(name, f"Intercept{short_name(name)}")
        lines.append(f'    {{"{name}", reinterpret_cast<PFN_vkVoidFunction>(&{target})}},')
    lines += ["};", "", f"}}  // namespace {NAMESPACE}"]
    return header("\n".join(lines) + "\n")


def name_map_h(lists: LayerLists) -> str:
    count = len(lists.interceptors) + len(lists.special)
    return header("\n".join([
        "#pragma once",
        "",
        "#include <cstddef>",
        "",
        f"namespace {NAMESPACE} {{",
        "",
        f"constexpr std::size_t kNamedEntryPointCount = {count};",
        f"constexpr std::size_t kInterceptorCount = {len(lists.interceptors)};",
        f"constexpr std::size_t kLayerCommandCount = {len(lists.commands)};",
        "",
        f"}}  // namespace {NAMESPACE}",
    ]) + "\n")


# -- test tables -------------------------------------------------------------------

def probe_operations_inl(lists: LayerLists) -> str:
    lines = [
        "// Every layer operation, each noting its own name; included inside the test's probe layer.",
        "",
    ]
    for result, short, params, post_params in operation_signatures(lists):
        lines.append(f'{result} PreCall{short}({params}) override {{ return Seen<{result}>("PreCall{short}"); }}')
        lines.append(f'{result} PostCall{short}({post_params}) override {{ return Seen<{result}>("PostCall{short}"); }}')
    return header("\n".join(lines) + "\n")


def interceptor_rows_inl(lists: LayerLists) -> str:
    lines = [
        "// One row per generated interceptor: the command, the table its slot is in, the",
        "// slot, its PreCall operation and the interceptor; included inside the test.",
        "const InterceptorRow kInterceptorRows[] = {",
    ]
    for name in lists.interceptors:
        short = short_name(name)
        lines.append(f'    {{"{name}", Table::k{level_of(lists, name)}, k{short}, kPreCall{short}, &Intercept{short}}},')
    lines.append("};")

    def probes(table, slots, skip):
        out = ["", f"// For each slot of the {table.lower()} table a probe with the slot's prototype that notes the slot.",
               f"const PFN_vkVoidFunction k{table}SlotProbes[k{table}SlotCount] = {{"]
        for index, slot in enumerate(slots):
            if slot == "-" or slot in skip:
                out.append(f"    nullptr,  // {index}")
            else:
                out.append(f"    SlotProbe<Table::k{table}, {index}, PFN_{slot}>(),")
        out.append("};")
        return out

    lines += probes("Device", lists.device_slots, {"vkGetDeviceProcAddr"})
    lines += probes("Instance", lists.instance_slots, {"vkGetInstanceProcAddr"})
    return header("\n".join(lines) + "\n")


def generate(registry: vkxml.Registry):
    lists = LayerLists(registry)
    out = {
        "layer/generated/basic_layer_operations.inl": operations_inl(lists),
        "layer/generated/basic_layer_operations.cpp": operations_cpp(lists),
        "layer/generated/dispatch_slots.h": slots_h(lists),
        "layer/generated/layer_operation_index.h": operation_index_h(lists),
        "layer/generated/layer_overrides.h": overrides_h(lists),
        "layer/generated/dispatch_slots.cpp": slots_cpp(lists),
        "layer/generated/interceptors.h": interceptors_h(lists),
        "layer/generated/name_map_counts.h": name_map_h(lists),
        "layer/generated/name_map.cpp": name_map_cpp(lists),
        "tests/layer/generated/probe_layer_operations.inl": probe_operations_inl(lists),
        "tests/layer/generated/interceptor_rows.inl": interceptor_rows_inl(lists),
    }
    names = lists.interceptors
    size = (len(names) + INTERCEPTOR_FILES - 1) // INTERCEPTOR_FILES
    for part in range(INTERCEPTOR_FILES):
        chunk = names[part * size:(part + 1) * size]
        out[f"layer/generated/interceptors_{part + 1}.cpp"] = interceptors_cpp(lists, part, chunk)
    return out
