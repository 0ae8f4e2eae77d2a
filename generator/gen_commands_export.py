"""The export records: for every command class, the record layout (a structure
of the uint32 kind followed by the parameters with natural alignment, fixed
arrays by value, pointers for copies and lists) and the code that fills a
record from a command object."""

import gen_commands_model as model_
import vkxml

GENERATOR = "gen_commands_export.py"

# Fields the command objects do not hold as arrays of pointers: always null.
ALWAYS_NULL = {model_.COUNTS_PER_INFO, model_.RANGES}


def _fields_struct(model, command):
    lines = [f"struct {command.class_name}Fields {{", "  uint32_t kind;"]
    for m in command.members:
        suffix = f"[{m.param.array_size}]" if m.kind == model_.FIXED else ""
        lines.append(f"  {model.value_type(m)} {m.name}{suffix};")
    lines += ["};", f"static_assert(sizeof({command.class_name}Fields) <= sizeof(CmdExportRecord));", ""]
    return lines


def _value(m):
    if m.kind in (model_.VALUE, model_.HANDLE, model_.FIXED):
        return f"command.{m.member}"
    if m.kind in (model_.COPY, model_.PLAIN):
        return f"AddressOf(command.{m.member})"
    return f"DataOrNull(command.{m.member})"


def _fill(command, kind):
    name = command.class_name
    fields = f"{name}Fields"
    parameter = "command" if any(m.kind not in ALWAYS_NULL for m in command.members) else ""
    lines = [f"void Fill(CmdExportRecord& record, const {name}&{' ' + parameter if parameter else ''}) {{",
             f"  record.kind = {kind};"]
    for m in command.members:
        if m.kind in ALWAYS_NULL:
            continue
        lines += model_.wrap_call("Put", ["record", f"offsetof({fields}, {m.name})", _value(m)], ";", "  ")
    lines += ["}", ""]
    return lines


def _layout_rows(model, command, kind):
    rows = []
    fields = f"{command.class_name}Fields"
    for m in command.members:
        if m.kind == model_.FIXED:
            rows += [f"    ZUV_ELEMENT({kind}, {fields}, {m.name}, {i})," for i in range(int(m.param.array_size))]
        else:
            rows.append(f"    ZUV_FIELD({kind}, {fields}, {m.name}),")
    return rows


def generate(registry: vkxml.Registry):
    model = model_.model(registry)
    kinds = {name: index for index, name in enumerate(model.kinds, 1)}
    if sorted(model.kinds, key=lambda n: n.encode()) != model.kinds:
        raise SystemExit("export_kinds.txt is not in byte-wise ASCII order")
    missing = [c.name for c in model.commands if c.name not in kinds]
    if missing:
        raise SystemExit(f"commands without an export kind: {missing}")

    lines = [vkxml.banner(GENERATOR),
             "#include <cstddef>", "#include <cstring>", "",
             '#include "commands/cmd_processor.h"',
             '#include "commands/export_fields.h"',
             '#include "commands/generated/command_classes.h"', "",
             "namespace zuv::vulkan {", "", "namespace {", "",
             "// Record layouts: the kind, then the parameters in Vulkan order.", ""]
    for command in model.commands:
        lines += model_.guarded(command, _fields_struct(model, command))
    lines += ["template <typename T>",
              "void Put(CmdExportRecord& record, size_t offset, const T& value) {",
              "  std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &value, sizeof value);",
              "}", "",
              "// A copy reaches the client as the address of the command's own copy.",
              "template <typename T>",
              "const void* AddressOf(const T& copy) {",
              "  return &copy;",
              "}", "",
              "template <typename T, typename Allocator>",
              "const void* DataOrNull(const std::vector<T, Allocator>& list) {",
              "  return list.empty() ? nullptr : static_cast<const void*>(list.data());",
              "}", ""]
    for command in model.commands:
        lines += model_.guarded(command, _fill(command, kinds[command.name]))
    lines += ["}  // namespace", "",
              "void CmdProcessor::ReportCmd(const Cmd& command, CmdExportCallback callback, uint64_t userData) {",
              "  CmdExportRecord record;",
              "  std::memset(&record, 0, sizeof record);",
              "  switch (command.GetTypeId()) {"]
    for command in model.commands:
        name = command.class_name
        lines += model_.guarded(command, [
            f"    case vulkan::{name}::kTypeId:",
            f"      Fill(record, static_cast<const vulkan::{name}&>(command));",
            "      break;"])
    lines += ["    default:", "      break;  // an unknown command travels as kind 0", "  }",
              "  if (callback) callback(&record, userData);", "}", "",
              "namespace detail {", "",
              "#define ZUV_FIELD(kind, Fields, name) {kind, #name, offsetof(Fields, name), sizeof(Fields::name)}",
              "#define ZUV_ELEMENT(kind, Fields, name, i) \\",
              "  {kind, #name \"[\" #i \"]\", offsetof(Fields, name) + i * sizeof(Fields::name[0]), sizeof(Fields::name[0])}",
              "",
              "const CmdExportField kCmdExportFields[] = {"]
    for command in model.commands:
        lines += _layout_rows(model, command, kinds[command.name])
    lines += ["};",
              "",
              "#undef ZUV_ELEMENT",
              "#undef ZUV_FIELD",
              "",
              "const size_t kCmdExportFieldCount = sizeof kCmdExportFields / sizeof kCmdExportFields[0];", "",
              "}  // namespace detail", "", "}  // namespace zuv::vulkan", ""]
    return {f"{model_.GENERATOR_FOLDER}/export_records.cpp": "\n".join(lines)}
