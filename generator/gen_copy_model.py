"""The member kinds of every structure that has a deep copy or a handle walk.

Shared by the copy, chain and walk families (gen_copy, gen_copy_chain,
gen_copy_walk); it writes nothing itself. Every structure reachable from the
lists in generator/data/copy is classified member by member: how the copy
treats it, whether it owns memory, and which handles a walk reports.
"""

from dataclasses import dataclass, field
from typing import Dict, List, Optional

import vkxml

GENERATOR_FOLDER = "copy/generated"

# Member kinds of a copy. Values are assigned; the others take pieces of the
# copy's block (or, for embedded structures and the union with a chain, hold
# members that do).
VALUE = "value"                # assigned as it stands
FIXED = "fixed"                # fixed-size array, every byte
EMBEDDED = "embedded"          # structure held by value that owns memory
UNION_CHAIN = "union-chain"    # union whose variants share one pNext
STRING = "string"
STRINGS = "strings"            # count and array of strings
VALUES = "values"              # count and array of plain elements
STRUCTS = "structs"            # count and array of elements that own memory
BLOB = "blob"                  # byte size and void pointer
ONE = "one"                    # pointer to one structure
CODE_WORDS = "code-words"
SAMPLE_MASK_WORDS = "sample-mask-words"

OWNING_KINDS = {EMBEDDED, UNION_CHAIN, STRING, STRINGS, VALUES, STRUCTS, BLOB, ONE,
                CODE_WORDS, SAMPLE_MASK_WORDS}

# Rules of member_rules.txt that decide whether a pointer is meaningful.
CONDITION_RULES = {"when-equal", "when-true", "unless-flag", "when-tessellating", "when-vertex-input",
                   "when-assembling", "when-rasterizing", "when-depth-stencil", "when-color",
                   "unless-primary", "unless-dynamic"}
KIND_RULES = {"code-words", "sample-mask-words", "by-value", "union-chain"}
SCOPE_RULES = {"dynamic-scope"}


@dataclass
class Rule:
    structure: str
    member: str
    name: str
    arguments: List[str]
    used: bool = False


@dataclass
class Member:
    name: str
    param: vkxml.Param
    kind: str
    count: Optional[str] = None          # count or size member (or fixed array size)
    element: Optional[str] = None        # canonical name of a structure element or pointee
    handle_object_type: Optional[str] = None  # VK_OBJECT_TYPE_* when the member is or holds handles
    conditions: List[Rule] = field(default_factory=list)  # meaningful when all of them hold
    union_variant: Optional[str] = None


@dataclass
class Struct:
    name: str                  # spelling used in code: the list's name, else the registry's
    canonical: str
    definition: vkxml.Type
    tagged: bool
    placeholder: bool = False
    copyable: bool = False     # has a DeepCopy of its own
    members: List[Member] = field(default_factory=list)
    owns: bool = False         # its body (pNext aside) takes pieces
    walks_body: bool = False   # its body (pNext aside) reports handles or walks chains
    scope_rule: Optional[Rule] = None

    @property
    def is_union(self) -> bool:
        return self.definition.category == "union"

    @property
    def has_body(self) -> bool:
        """A copy function of its own: every copyable type and every owning element."""
        return not self.placeholder and (self.copyable or self.owns or self.tagged)

    @property
    def stype(self) -> Optional[str]:
        return self.definition.stype


def read_rules() -> List[Rule]:
    """Every rule in list order; a member has at most one rule that is no condition."""
    rules = []
    others = set()
    for line in vkxml.read_list("copy", "member_rules.txt"):
        words = line.split()
        if len(words) < 3:
            raise SystemExit(f"member_rules.txt: incomplete line: {line}")
        rule = Rule(words[0], words[1], words[2], words[3:])
        if rule.name not in CONDITION_RULES | KIND_RULES | SCOPE_RULES:
            raise SystemExit(f"member_rules.txt: unknown rule {rule.name}")
        key = (rule.structure, rule.member)
        if rule.name not in CONDITION_RULES:
            if key in others:
                raise SystemExit(f"member_rules.txt: two rules for {rule.structure}::{rule.member}")
            others.add(key)
        rules.append(rule)
    return rules


class CopyModel:
    def __init__(self, registry: vkxml.Registry):
        self.registry = registry
        self.tagged_list = vkxml.read_list("copy", "tagged_structs.txt")
        self.plain_list = vkxml.read_list("copy", "plain_types.txt")
        self.owning_list = vkxml.read_list("copy", "owning_elements.txt")
        self.placeholder_list = vkxml.read_list("copy", "placeholders.txt")
        self.walk_list = vkxml.read_list("copy", "handle_walks.txt")
        self.not_chain_node_list = vkxml.read_list("copy", "not_chain_nodes.txt")
        self.rules = read_rules()
        self.structs: Dict[str, Struct] = {}   # by canonical name
        self._spelling: Dict[str, str] = {}
        for name in self.tagged_list + self.plain_list + self.owning_list:
            canonical = registry.resolve_type(name).name
            if canonical in self._spelling:
                raise SystemExit(f"{name} is listed twice (or with its alias)")
            self._spelling[canonical] = name
        for name in self.tagged_list + self.plain_list + self.owning_list:
            self._add(registry.resolve_type(name).name)
        self._check()

    # -- classification ------------------------------------------------------

    def _add(self, canonical: str):
        if canonical in self.structs:
            return
        definition = self.registry.resolve_type(canonical)
        if definition.category not in ("struct", "union"):
            raise SystemExit(f"{canonical} is not a structure")
        name = self._spelling.get(canonical, canonical)
        struct = Struct(name=name, canonical=canonical, definition=definition,
                        tagged=definition.stype is not None)
        self.structs[canonical] = struct
        struct.placeholder = name in self.placeholder_list
        struct.copyable = name in self._listed()
        if struct.placeholder:
            return
        struct.scope_rule = self._scope_rule(struct)
        if struct.is_union:
            # A union is copied as its bytes; only one with a chain is special,
            # and that is a rule of the structure that holds it.
            return
        for param in definition.members:
            struct.members.append(self._member(struct, param))
        struct.owns = any(m.kind in OWNING_KINDS for m in struct.members)

    def _listed(self):
        return set(self.tagged_list) | set(self.plain_list) | set(self.owning_list)

    def _scope_rule(self, struct):
        for rule in self.rules:
            if rule.structure == struct.name and rule.name in SCOPE_RULES:
                rule.used = True
                return rule
        return None

    def _rules(self, struct: Struct, member: str) -> List[Rule]:
        rules = [r for r in self.rules
                 if r.member == member and r.structure in (struct.name, struct.canonical)]
        for rule in rules:
            rule.used = True
        return rules

    def _definition(self, type_name: str) -> Optional[vkxml.Type]:
        """The defining registry entry of a member's type; None for C and Windows types."""
        if type_name not in self.registry.types:
            return None
        return self.registry.resolve_type(type_name)

    def _element_struct(self, type_name: str) -> Optional[str]:
        entry = self._definition(type_name)
        if entry is None or entry.category not in ("struct", "union"):
            return None
        self._add(entry.name)
        return entry.name

    def _handle_object_type(self, type_name: str) -> Optional[str]:
        entry = self._definition(type_name)
        return entry.objtypeenum if entry is not None and entry.category == "handle" else None

    def _member(self, struct: Struct, param: vkxml.Param) -> Member:
        where = f"{struct.name}::{param.name}"
        member = Member(name=param.name, param=param, kind=VALUE)
        if param.name in ("sType", "pNext") and struct.tagged:
            member.kind = param.name
            return member
        rules = self._rules(struct, param.name)
        member.conditions = [r for r in rules if r.name in CONDITION_RULES]
        rule = next((r for r in rules if r.name not in CONDITION_RULES), None)
        if rule and rule.name == "by-value":
            if param.pointer_depth == 0:
                raise SystemExit(f"{where}: by-value rule on a member that is no pointer")
            return member
        if rule and rule.name in ("code-words", "sample-mask-words"):
            member.kind = rule.name
            member.count = rule.arguments[0]
            return member
        element = self._element_struct(param.type)
        if rule and rule.name == "union-chain":
            member.kind = UNION_CHAIN
            member.union_variant = rule.arguments[0]
            member.element = element
            return member
        if param.pointer_depth == 0:
            member.handle_object_type = self._handle_object_type(param.type)
            member.element = element
            if param.array_size:
                member.kind = FIXED
                member.count = param.array_size
                if element and self._owns(element):
                    raise SystemExit(f"{where}: fixed array of structures that own memory")
            elif element and self._owns(element):
                member.kind = EMBEDDED
            return member
        length = (param.length or "").split(",")
        if param.type == "char" and param.pointer_depth == 1 and length == ["null-terminated"]:
            member.kind = STRING
            return member
        if param.type == "char" and param.pointer_depth == 2 and len(length) == 2 and length[1] == "null-terminated":
            member.kind = STRINGS
            member.count = length[0]
            return member
        if param.pointer_depth != 1:
            raise SystemExit(f"{where}: pointer to pointer without a rule")
        if param.length:
            if length[0].startswith("latexmath") or len(length) != 1:
                raise SystemExit(f"{where}: length {param.length} needs a rule")
            if length[0] not in [m.name for m in struct.definition.members]:
                raise SystemExit(f"{where}: length {param.length} is not a member")
            member.count = length[0]
            if param.type == "void":
                member.kind = BLOB
            elif element and self._owns(element):
                member.kind = STRUCTS
                member.element = element
            else:
                member.kind = VALUES
                member.element = element
                member.handle_object_type = self._handle_object_type(param.type)
            return member
        if element and self.registry.resolve_type(element).category == "struct":
            member.kind = ONE
            member.element = element
            return member
        raise SystemExit(f"{where}: a pointer without a length needs a rule in member_rules.txt")

    def _owns(self, canonical: str) -> bool:
        struct = self.structs[canonical]
        return struct.tagged or struct.owns

    # -- walks ---------------------------------------------------------------

    def walks(self, canonical: Optional[str]) -> bool:
        """Walking a structure of this type held by another reports or walks something."""
        if canonical is None:
            return False
        struct = self.structs[canonical]
        return not struct.placeholder and (struct.tagged or struct.walks_body)

    def walked_members(self, struct: Struct) -> List[Member]:
        result = []
        for member in struct.members:
            if member.kind in ("sType", "pNext"):
                continue
            if member.handle_object_type or member.kind == UNION_CHAIN or self.walks(member.element):
                result.append(member)
        return result

    def _resolve_walks(self):
        changed = True
        while changed:
            changed = False
            for struct in self.structs.values():
                if not struct.walks_body and not struct.placeholder and self.walked_members(struct):
                    struct.walks_body = True
                    changed = True

    # -- checks --------------------------------------------------------------

    def _check(self):
        for name in self.placeholder_list:
            if name not in self.tagged_list:
                raise SystemExit(f"placeholder {name} is not a listed chain node type")
        for name in self.tagged_list:
            if self.registry.resolve_type(name).stype is None:
                raise SystemExit(f"{name} has no sType")
        for name in self.not_chain_node_list:
            if name not in self.tagged_list:
                raise SystemExit(f"not_chain_nodes.txt: {name} is not a listed chain node type")
            if self.registry.resolve_type(name).structextends:
                raise SystemExit(f"not_chain_nodes.txt: {name} extends a structure, so a chain may hold it")
        for struct in self.structs.values():
            if struct.owns and not struct.copyable and not struct.is_union:
                raise SystemExit(f"{struct.name} owns memory but is in none of the lists")
            if struct.tagged and not struct.copyable:
                raise SystemExit(f"{struct.name} has an sType but is not a listed chain node type")
        self._resolve_walks()
        walked = [s.name for s in self.tagged_structs() if s.walks_body]
        if walked != self.walk_list:
            missing = sorted(set(self.walk_list) - set(walked))
            extra = sorted(set(walked) - set(self.walk_list))
            raise SystemExit(f"handle walks differ from handle_walks.txt: missing {missing}, extra {extra}")
        for rule in self.rules:
            if not rule.used:
                raise SystemExit(f"member_rules.txt: {rule.structure}::{rule.member} matches no member")

    # -- views ---------------------------------------------------------------

    def tagged_structs(self) -> List[Struct]:
        """The chain node types in the order of the list (their sType values)."""
        return [self.struct(name) for name in self.tagged_list]

    def chain_nodes(self) -> List[Struct]:
        """The types a pNext chain node is taken for, by its sType."""
        return [s for s in self.tagged_structs() if s.name not in self.not_chain_node_list]

    def struct(self, name: str) -> Struct:
        return self.structs[self.registry.resolve_type(name).name]

    def in_name_order(self) -> List[Struct]:
        return sorted(self.structs.values(), key=lambda s: s.name.encode())

    def dynamic_members(self) -> List[Rule]:
        return [r for r in self.rules if r.name == "unless-dynamic"]


def dynamic_bit(rule: Rule) -> str:
    """kDynamicViewports for pViewports."""
    member = rule.member[1:] if rule.member.startswith("p") and rule.member[1].isupper() else rule.member
    return "kDynamic" + member[0].upper() + member[1:]


def condition(rules: List[Rule], structure: str) -> Optional[str]:
    """The C++ test under which a member is meaningful, reading the structure named so."""
    if not rules:
        return None
    return " && ".join(_condition(rule, structure) for rule in rules)


def _condition(rule: Rule, structure: str) -> str:
    if rule.name == "when-equal":
        values = ", ".join(rule.arguments[1:])
        return f"IsOneOf({structure}.{rule.arguments[0]}, {values})"
    if rule.name == "when-true":
        return f"{structure}.{rule.arguments[0]} != VK_FALSE"
    if rule.name == "unless-flag":
        return f"({structure}.{rule.arguments[0]} & {rule.arguments[1]}) == 0"
    if rule.name == "when-tessellating":
        return f"HasTessellationStages({structure}.pStages, {structure}.stageCount)"
    if rule.name == "when-vertex-input":
        return f"ReadsVertexInput({structure})"
    if rule.name == "when-assembling":
        return f"!HasMeshStages({structure}.pStages, {structure}.stageCount)"
    if rule.name == "when-rasterizing":
        return f"Rasterizes({structure})"
    if rule.name == "when-depth-stencil":
        return f"UsesDepthStencil({structure}, context)"
    if rule.name == "when-color":
        return f"UsesColor({structure}, context)"
    if rule.name == "unless-primary":
        return "!context.primaryCommandBuffer"
    if rule.name == "unless-dynamic":
        return f"(context.dynamicMembers & {dynamic_bit(rule)}) == 0"
    raise SystemExit(f"no condition for rule {rule.name}")


LINE_LIMIT = 120


def wrap(line: str) -> str:
    """Breaks a long call or signature after its commas, continuing under the
    first argument of the first parenthesis whose arguments are split."""
    if len(line) <= LINE_LIMIT:
        return line
    depth_at = {}
    depth = 0
    for index, char in enumerate(line):
        if char == "(":
            depth += 1
            depth_at.setdefault(depth, index)
        elif char == ")":
            depth_at.pop(depth, None)
            depth -= 1
        elif char == "," and depth in depth_at:
            open_at = depth_at[depth]
            break
    else:
        return line
    # The commas of the group that opens at open_at.
    pieces, start, depth = [], open_at + 1, 0
    for index in range(open_at + 1, len(line)):
        char = line[index]
        if char in "([{":
            depth += 1
        elif char in ")]}":
            if depth == 0:
                pieces.append(line[start:index])
                tail = line[index:]
                break
            depth -= 1
        elif char == "," and depth == 0:
            pieces.append(line[start:index + 1])
            start = index + 1
    else:
        return line
    head = line[:open_at + 1]
    lines, current = [], head
    continuation = " " * len(head)
    pieces = [p.strip() for p in pieces]
    for number, piece in enumerate(pieces):
        candidate = current + ("" if current.endswith("(") else " ") + piece
        width = len(candidate) + (len(tail) if number == len(pieces) - 1 else 0)
        if width > LINE_LIMIT and not current.endswith("("):
            lines.append(current)
            current = continuation + piece
        else:
            current = candidate
    lines.append(current + tail)
    return "\n".join(lines)


def wrap_all(text: str) -> str:
    return "\n".join(wrap(line) for line in text.split("\n"))


def banner(generator: str) -> str:
    return vkxml.banner(generator)


_model_cache = {}


def model(registry: vkxml.Registry) -> CopyModel:
    """One model per registry, shared by the three families of one run."""
    key = id(registry)
    if key not in _model_cache:
        _model_cache[key] = CopyModel(registry)
    return _model_cache[key]
