"""The object-query table: the client header's table structure of 98 entry
points, and the layer's create-info and parent entries with the function that
fills the table.

The entry names come from generator/data/tracker/query_table.txt in table
order. An entry Query<S> where Vk<S> is a structure is a create-info entry; it
answers for the handle type that the registry's create or allocate command
for Vk<S> returns. An entry Query<H>Parent where Vk<H> is a handle is a parent
entry. Every other entry is written by hand and declared by a PFN_<entry>
type in include/zuv/object_query.h. The exceptions are in query_rules.txt.
"""

import re

import vkxml

GENERATOR = "gen_query_table.py"
HEADER = "include/zuv/generated/object_query_table.h"
SOURCE = "tracker/generated/object_query_table.cpp"

VENDOR_SUFFIX = re.compile(r"(KHR|EXT|NV|AMD|INTEL|NVX|GOOGLE|QCOM|VALVE|HUAWEI|FUCHSIA|QNX)$")


class Entry:
    def __init__(self, name, kind, handle=None, struct=None):
        self.name = name
        self.kind = kind          # "create-info", "parent" or "hand-written"
        self.handle = handle      # the Vulkan handle type it answers for
        self.struct = struct      # the structure a create-info entry copies
        self.rules = {}           # rule -> argument ("" when it takes none)

    @property
    def class_name(self):
        return self.handle[2:]

    @property
    def handle_parameter(self):
        name = VENDOR_SUFFIX.sub("", self.class_name)
        return name[0].lower() + name[1:]


def read_rules():
    rules = {}
    for line in vkxml.read_list("tracker", "query_rules.txt"):
        words = line.split()
        rules.setdefault(words[1], {})[words[0]] = words[2] if len(words) > 2 else ""
    return rules


def created_handle(registry, struct):
    """The handle type that the create or allocate command taking struct makes."""
    defining = registry.resolve_type(struct).name
    for command in registry.commands.values():
        if command.alias_of or not command.params:
            continue
        takes = any(p.type in (struct, defining) and p.is_const and p.pointer_depth == 1
                    for p in command.params)
        last = command.params[-1]
        if takes and not last.is_const and last.pointer_depth == 1 and \
                registry.types.get(last.type) and registry.types[last.type].category == "handle":
            handle = last.type
            # A structure kept under its extension name names the handle by that name too.
            suffix = VENDOR_SUFFIX.search(struct)
            if suffix and not handle.endswith(suffix.group(1)) and \
                    registry.types.get(handle + suffix.group(1)):
                handle += suffix.group(1)
            return handle
    raise SystemExit(f"{GENERATOR}: no command creates an object from {struct}")


def classify(registry, name):
    if not name.startswith("Query"):
        return Entry(name, "hand-written")
    rest = name[len("Query"):]
    struct = "Vk" + rest
    if struct in registry.types and registry.resolve_type(struct).category == "struct":
        return Entry(name, "create-info", created_handle(registry, struct), struct)
    if rest.endswith("Parent"):
        handle = "Vk" + rest[:-len("Parent")]
        if handle in registry.types and registry.resolve_type(handle).category == "handle":
            return Entry(name, "parent", handle)
    return Entry(name, "hand-written")


def read_entries(registry):
    names = vkxml.read_list("tracker", "query_table.txt")
    if len(names) != 98 or len(set(names)) != len(names):
        raise SystemExit(f"{GENERATOR}: the table lists {len(names)} names, 98 distinct ones expected")
    rules = read_rules()
    entries = [classify(registry, name) for name in names]
    for entry in entries:
        entry.rules = rules.pop(entry.name, {})
    if rules:
        raise SystemExit(f"{GENERATOR}: rules for entries not in the table: {', '.join(sorted(rules))}")
    return entries


def wrap(line, indent, last=False):
    """Breaks a long line after its first (or last) opening parenthesis."""
    if len(line) <= 110 or "(" not in line:
        return line
    head, _, tail = line.rpartition("(") if last else line.partition("(")
    return head + "(\n" + " " * indent + tail


def struct_type(registry, struct):
    # Platform structures may be absent from the client's headers: name them as structures.
    return f"struct {struct}" if registry.guard(struct) else struct


def header(registry, entries):
    # A C header: the banner in C comments.
    lines = [f"/* {line.strip()} */" for line in vkxml.banner(GENERATOR, "").splitlines()]
    lines.append("/* Included by zuv/object_query.h. */")
    lines.append("")
    guarded = sorted({e.struct for e in entries if e.kind == "create-info" and registry.guard(e.struct)})
    for struct in guarded:
        lines.append(f"struct {struct};")
    if guarded:
        lines.append("")
    lines.append("/* Entry i lies at byte offset 8 * i. */")
    lines.append("typedef struct ObjectQueryTable {")
    for index, entry in enumerate(entries):
        if entry.kind == "create-info":
            declaration = (f"ObjectStatus (*{entry.name})({entry.handle} {entry.handle_parameter}, "
                           f"{struct_type(registry, entry.struct)}* pInfo);")
        elif entry.kind == "parent":
            declaration = (f"ObjectStatus (*{entry.name})({entry.handle} {entry.handle_parameter}, "
                           f"uint64_t* pParent);")
        else:
            declaration = f"PFN_{entry.name} {entry.name};"
        lines.append(wrap(f"    /* {index:2} */ {declaration}", 8, last=True))
    lines.append("} ObjectQueryTable;")
    return "\n".join(lines) + "\n"


def create_info_body(entry):
    if "untracked" in entry.rules:
        return "return UntrackedCreateInfo(pInfo);"
    getter = entry.rules.get("getter") or "GetCreateInfo"
    return (f"return CreateInfoOf<{entry.class_name}>(HandleValue({entry.handle_parameter}), pInfo, "
            f"&{entry.class_name}::{getter});")


def parent_body(entry):
    if "untracked" in entry.rules:
        return "return UntrackedParent();"
    value = f"HandleValue({entry.handle_parameter})"
    if "client-handle" in entry.rules:
        return f"return ParentOfClientPhysicalDevice({value}, pParent);"
    if "client-parent" in entry.rules:
        return f"return ClientParentOf<{entry.class_name}>({value}, pParent);"
    return f"return ParentOf<{entry.class_name}>({value}, pParent);"


def source(registry, entries):
    out = [vkxml.banner(GENERATOR).rstrip("\n"), "", '#include "tracker/object_query_entries.h"',
           '#include "tracker/query_boundary.h"', "",
           "namespace zuv::vulkan {", "namespace query {", ""]
    for entry in entries:
        if entry.kind == "hand-written":
            continue
        # An untracked type's entries never read their handle.
        parameter = "" if "untracked" in entry.rules else " " + entry.handle_parameter
        if entry.kind == "create-info":
            out.append(wrap(f"::ObjectStatus {entry.name}({entry.handle}{parameter}, {entry.struct}* pInfo) {{", 4))
            out.append(wrap(f"  {create_info_body(entry)}", 6))
            out.append("}")
            out.append("")
        elif entry.kind == "parent":
            out.append(wrap(f"::ObjectStatus {entry.name}({entry.handle}{parameter}, uint64_t* pParent) {{", 4))
            out.append(f"  {parent_body(entry)}")
            out.append("}")
            out.append("")
    out.append("}  // namespace query")
    out.append("")
    out.append("void InitObjectQueryTable(ObjectQueryTable* table) {")
    out.append("  if (!table) return;")
    for entry in entries:
        out.append(f"  table->{entry.name} = query::kGuarded<&query::{entry.name}>;")
    out.append("}")
    out.append("")
    out.append("}  // namespace zuv::vulkan")
    return "\n".join(out) + "\n"


def generate(registry):
    entries = read_entries(registry)
    return {HEADER: header(registry, entries), SOURCE: source(registry, entries)}
