"""The recordable commands and how each parameter is held, referenced and
exported.

Shared by the command families (gen_commands_processor, gen_commands_classes,
gen_commands_export, gen_commands_recorders); it writes nothing itself. Every
parameter after commandBuffer gets one kind, from its Vulkan declaration or
from a rule of generator/data/commands/parameter_rules.txt.
"""

import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import vkxml

GENERATOR_FOLDER = "commands/generated"

VALUE = "value"          # number, enum, flags: held as it stands
HANDLE = "handle"        # held as its 64-bit value
FIXED = "fixed"          # fixed-size array, held element by element
HANDLES = "handles"      # count and array of handles
VALUES = "values"        # count and array of numbers
STRUCTS = "structs"      # count and array of structures, held as deep copies
BYTES = "bytes"          # byte size and data
COPY = "copy"            # pointer to one structure with sType: an embedded deep copy
PLAIN = "plain"          # pointer to one plain value: an embedded copy of the value
COUNTS_PER_INFO = "counts-per-info"
TEMPLATE_DATA = "template-data"
RANGES = "ranges"        # the build-range arrays of a command that keeps nothing

LIST_KINDS = {HANDLES, VALUES, STRUCTS, BYTES, COUNTS_PER_INFO, TEMPLATE_DATA, RANGES}


@dataclass
class Member:
    param: vkxml.Param
    kind: str
    member: str                      # the command object's member name
    type: str                        # the Vulkan element or value type, as the lists spell it
    count: Optional[str] = None      # the parameter giving the number of elements
    object_type: Optional[str] = None
    rule_arguments: List[str] = field(default_factory=list)

    @property
    def name(self) -> str:
        return self.param.name


@dataclass
class Command:
    name: str                        # vkCmdDraw
    members: List[Member]
    keeps_nothing: bool = False
    guard: Optional[str] = None

    @property
    def class_name(self) -> str:
        return self.name[2:]

    def declaration_list(self) -> str:
        return ", ".join(m.param.declaration for m in self.members)

    def argument_list(self) -> str:
        return ", ".join(m.name for m in self.members)


def _member_name(param_name: str, kind: str) -> str:
    """pRenderPassBegin -> renderPassBegin; values keep their names."""
    if kind in (VALUE, HANDLE, FIXED):
        return param_name
    name = re.sub(r"^p+(?=[A-Z])", "", param_name)
    return name[0].lower() + name[1:]


def _read_rules() -> Dict[str, Dict[str, List[str]]]:
    rules: Dict[str, Dict[str, List[str]]] = {}
    for line in vkxml.read_list("commands", "parameter_rules.txt"):
        command, param, *rule = line.split()
        rules.setdefault(command, {})[param] = rule
    return rules


class Model:
    def __init__(self, registry: vkxml.Registry):
        self.registry = registry
        self.copy_names = set(vkxml.read_list("copy", "tagged_structs.txt")) | \
            set(vkxml.read_list("copy", "plain_types.txt"))
        rules = _read_rules()
        self.commands = [self._command(name, rules.pop(name, {}))
                         for name in vkxml.read_list("commands", "recordable_commands.txt")]
        if rules:
            raise SystemExit(f"parameter_rules.txt names commands that are not recordable: {sorted(rules)}")
        names = [c.class_name for c in self.commands]
        if names != sorted(names, key=lambda n: n.encode()):
            raise SystemExit("recordable_commands.txt is not in byte-wise ASCII order")
        self.by_name = {c.name: c for c in self.commands}
        self.recorded = [self.by_name[n] for n in vkxml.read_list("commands", "recorders.txt")]
        self.overrides = []  # (command, rule, arguments)
        for line in vkxml.read_list("commands", "command_buffer_overrides.txt"):
            name, rule, *arguments = line.split()
            self.overrides.append((self.by_name[name], rule, arguments))
        self.kinds = vkxml.read_list("commands", "export_kinds.txt")

    # The copy lists keep the extension names (VkBlitImageInfo2KHR);
    # the registry now defines the promoted name. Both spell one type.
    def type_name(self, name: str) -> str:
        if name in self.copy_names:
            return name
        for alias, entry in self.registry.types.items():
            if entry.alias_of == name and alias in self.copy_names:
                return alias
        return name

    def object_type(self, handle_type: str) -> str:
        enum = self.registry.resolve_type(handle_type).objtypeenum
        if not enum:
            raise SystemExit(f"{handle_type} has no object type")
        return enum

    def is_handle(self, type_name: str) -> bool:
        return type_name in self.registry.types and self.registry.resolve_type(type_name).category == "handle"

    def _command(self, name: str, rules: Dict[str, List[str]]) -> Command:
        params = self.registry.command(name).params
        if not params or params[0].type != "VkCommandBuffer":
            raise SystemExit(f"{name} does not record into a command buffer")
        keeps_nothing = rules.get("*") == ["keep-nothing"]
        members = [self._member(name, p, rules.get(p.name)) for p in params[1:]]
        if keeps_nothing:
            for m in members:
                if m.kind == STRUCTS and m.param.pointer_depth == 2:
                    m.kind = RANGES
                    m.member = _member_name(m.name, RANGES)
        names = [m.member for m in members]
        if len(set(names)) != len(names):
            raise SystemExit(f"{name}: two members share a name")
        return Command(name, members, keeps_nothing, self.registry.guard(name))

    def _member(self, command: str, p: vkxml.Param, rule: Optional[List[str]]) -> Member:
        registry = self.registry
        type_name = self.type_name(p.type)
        if rule:
            kind, *arguments = rule
            if kind not in (COUNTS_PER_INFO, TEMPLATE_DATA):
                raise SystemExit(f"{command}.{p.name}: unknown rule {kind}")
            return Member(p, kind, _member_name(p.name, kind), type_name, p.length, rule_arguments=arguments)
        category = registry.resolve_type(p.type).category if p.type in registry.types else ""
        if p.array_size:
            kind = FIXED
        elif p.pointer_depth == 0:
            kind = HANDLE if category == "handle" else VALUE
        elif p.length and p.type == "void":
            kind = BYTES
        elif p.length:
            if category == "handle":
                kind = HANDLES
            elif category in ("struct", "union"):
                kind = STRUCTS
            else:
                kind = VALUES
        elif category in ("struct", "union"):
            kind = COPY if registry.resolve_type(p.type).stype else PLAIN
        else:
            raise SystemExit(f"{command}.{p.name}: no rule for {p.declaration}")
        member = Member(p, kind, _member_name(p.name, kind), type_name, p.length)
        if kind in (HANDLE, HANDLES):
            member.object_type = self.object_type(p.type)
        return member

    def handle_members(self, command: Command) -> List[Member]:
        """The members that hold handles or structures whose walk can report one."""
        return [m for m in command.members
                if m.kind in (HANDLE, HANDLES) or
                (m.kind in (COPY, STRUCTS) and may_name_handles(self.registry, m.type))]

    # -- export layout ---------------------------------------------------------

    def value_type(self, m: Member) -> str:
        """The C type of an export field (fixed arrays: the element type)."""
        if m.kind == HANDLE:
            return "uint64_t"
        if m.kind in (VALUE, FIXED):
            return m.type
        return "const void*"


def guarded(command: Command, lines: List[str]) -> List[str]:
    if not command.guard:
        return lines
    return [f"#ifdef {command.guard}"] + lines + [f"#endif  // {command.guard}"]


def split(items: list, parts: int) -> List[list]:
    size = (len(items) + parts - 1) // parts
    return [items[i:i + size] for i in range(0, len(items), size)]


def signature(head: str, params: List[str], tail: str = "", indent: str = "", width: int = 110) -> List[str]:
    """head(params)tail, one line when it fits, else one parameter per line."""
    one = f"{indent}{head}({', '.join(params)}){tail}"
    if len(one) <= width or not params:
        return [one]
    aligned = len(indent) + len(head) + 1 + max(len(p) for p in params) + len(tail) + 1
    if len(head) > 48 or len(params) == 1 or aligned > width:  # long names: hang the parameters instead of aligning them
        pad = indent + "    "
        return [f"{indent}{head}("] + [f"{pad}{p}," for p in params[:-1]] + [f"{pad}{params[-1]}){tail}"]
    pad = indent + " " * (len(head) + 1)
    lines = [f"{indent}{head}({params[0]},"]
    for p in params[1:-1]:
        lines.append(f"{pad}{p},")
    lines.append(f"{pad}{params[-1]}){tail}")
    return lines


def wrap_call(prefix: str, args: List[str], suffix: str, indent: str, width: int = 110) -> List[str]:
    one = f"{indent}{prefix}({', '.join(args)}){suffix}"
    if len(one) <= width:
        return [one]
    lines = [f"{indent}{prefix}("]
    inner = indent + "    "
    current = inner
    for i, a in enumerate(args):
        piece = a + ("," if i + 1 < len(args) else "")
        if current.strip() and len(current) + 1 + len(piece) > width:
            lines.append(current.rstrip())
            current = inner
        current += piece + " "
    lines.append(current.rstrip() + f"){suffix}")
    return lines


def may_name_handles(registry: vkxml.Registry, type_name: str, seen=None) -> bool:
    """Whether a walk of the type can report anything: a chain or a handle member."""
    entry = registry.resolve_type(type_name)
    if entry.category not in ("struct", "union"):
        return False
    if entry.stype:
        return True
    seen = seen or set()
    if entry.name in seen:
        return False
    seen.add(entry.name)
    for member in entry.members:
        if member.type not in registry.types:
            continue
        category = registry.resolve_type(member.type).category
        if category == "handle":
            return True
        if category in ("struct", "union") and may_name_handles(registry, member.type, seen):
            return True
    return False


_cache = {}


def model(registry: vkxml.Registry) -> Model:
    """One model per registry, shared by the families of one run."""
    if id(registry) not in _cache:
        _cache[id(registry)] = Model(registry)
    return _cache[id(registry)]
