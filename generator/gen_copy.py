"""The deep-copy family: the list of structure types with their traits, one
copy function per structure type (and a size function beside it for those
whose members own pieces), the first piece that a release gives back, and the
context that a graphics pipeline's dynamic states give the structures below it."""

import gen_copy_model as model_
import vkxml

GENERATOR = "gen_copy.py"
# The copy functions are spread over this many files so they compile in parallel.
COPY_FILES = 4


def _flags(model, struct) -> str:
    flags = []
    if struct.tagged:
        flags.append("kChain")
    if struct.copyable:
        flags.append("kCopyable")
    if struct.has_body:
        flags.append("kBody")
    if struct.owns:
        flags.append("kOwns")
    if struct.walks_body:
        flags.append("kWalks")
    if struct.placeholder:
        flags.append("kPlaceholder")
    if struct.scope_rule:
        flags.append("kScoped")
    return " | ".join(flags) if flags else "0"


def _traits_header(model) -> str:
    lines = [vkxml.banner(GENERATOR),
             "// Every structure type with a deep copy or a handle walk, and what its",
             "// operations do. Read only through copy/struct_operations.h.",
             "#pragma once", "",
             "namespace zuv::vulkan::detail {", "",
             "// Members that a graphics pipeline's dynamic states make ignored.",
             "enum DynamicMember : uint32_t {"]
    for index, rule in enumerate(model.dynamic_members()):
        lines.append(f"    {model_.dynamic_bit(rule)} = 1u << {index},  // {rule.structure}::{rule.member}")
    lines += ["};", ""]
    for struct in model.in_name_order():
        if struct.scope_rule:
            lines.append(f"// The context of the structures below a {struct.name}.")
            lines.append(f"CopyContext InnerContext(const {struct.name}& structure, const CopyContext& context);")
    lines.append("")
    lines.append("// type, what its copy, release and walk do")
    for struct in model.in_name_order():
        lines.append(f"ZUV_STRUCT({struct.name}, {_flags(model, struct)})")
    lines += ["", "}  // namespace zuv::vulkan::detail", ""]
    return "\n".join(lines)


def _wrap(condition, statements, indent="    "):
    if condition is None:
        return [indent + s for s in statements]
    return [f"{indent}if ({condition}) {{"] + [indent + "    " + s for s in statements] + [indent + "}"]


def _check_counts(struct):
    names = [m.name for m in struct.members]
    for index, member in enumerate(struct.members):
        if member.count and member.count in names and names.index(member.count) > index:
            raise SystemExit(f"{struct.name}::{member.name}: its count comes after it")


def _copy_statements(model, struct, member):
    c, s = f"copy.{member.name}", f"source.{member.name}"
    kind = member.kind
    if kind == "sType":
        return ["copy.sType = source.sType;"]
    if kind == "pNext":
        return []  # copied first, by the caller
    if kind == model_.VALUE:
        return [f"{c} = {s};"]
    if kind == model_.FIXED:
        return [f"std::memcpy({c}, {s}, sizeof {c});"]
    if kind == model_.EMBEDDED:
        return [f"CopyStruct({c}, {s}, context, carver);"]
    if kind == model_.UNION_CHAIN:
        chain = f"{member.union_variant}.pNext"
        return [f"const void* chain = CloneChain({s}.{chain}, context, carver);",
                f"{c} = {s};",
                f"{c}.{chain} = chain;"]
    if kind in _PIECE_HELPERS:
        return [_piece_call("Copy", "carver", [c, s], member)]
    raise SystemExit(f"{struct.name}::{member.name}: no copy for kind {kind}")


# The pair of helpers (Size..., Copy...) of each member kind that takes
# pieces, and whether it passes the context on to the elements.
_PIECE_HELPERS = {
    model_.STRING: ("String", False),
    model_.STRINGS: ("Strings", False),
    model_.VALUES: ("Values", False),
    model_.STRUCTS: ("Structs", True),
    model_.BLOB: ("Blob", False),
    model_.ONE: ("One", True),
    model_.CODE_WORDS: ("Code", False),
    model_.SAMPLE_MASK_WORDS: ("SampleMask", False),
}


def _piece_call(prefix, pass_name, members, member):
    """CopyValues(carver, copy.x, source.x, source.count) and the like."""
    helper, with_context = _PIECE_HELPERS[member.kind]
    arguments = [pass_name] + members + ([f"source.{member.count}"] if member.count else [])
    arguments += ["context"] if with_context else []
    return f"{prefix}{helper}({', '.join(arguments)});"


def _size_statements(struct, member):
    s = f"source.{member.name}"
    if member.kind == model_.EMBEDDED:
        return [f"SizeStruct({s}, context, measure);"]
    if member.kind == model_.UNION_CHAIN:
        return [f"SizeChain({s}.{member.union_variant}.pNext, context, measure);"]
    if member.kind in _PIECE_HELPERS:
        return [_piece_call("Size", "measure", [s], member)]
    return []


def _uses_context(lines):
    return any("context" in line for line in lines)


def _body(model, struct, statements, signature):
    """A copy or size body: the members' statements under their conditions."""
    body = []
    if struct.is_union:
        body = ["    copy = source;"]
    else:
        _check_counts(struct)
        for member in struct.members:
            lines = statements(member)
            if lines:
                body += _wrap(model_.condition(member.conditions, "source"), lines)
    if struct.scope_rule:
        body.insert(0, "    const CopyContext context = InnerContext(source, outer);")
        parameter = "const CopyContext& outer"
    else:
        parameter = "const CopyContext& context" if _uses_context(body) else "const CopyContext&"
    return "\n".join(["template <>", signature(parameter) + " {", *body, "}", ""])


def _copy_body(model, struct) -> str:
    name = struct.name
    return _body(model, struct, lambda member: _copy_statements(model, struct, member),
                 lambda context: f"void CopyBody({name}& copy, const {name}& source, {context}, Carver& carver)")


def _size_body(model, struct) -> str:
    name = struct.name
    return _body(model, struct, lambda member: _size_statements(struct, member),
                 lambda context: f"void SizeBody(const {name}& source, {context}, Measure& measure)")


def _first_piece(member):
    c = f"copy.{member.name}"
    if member.kind == model_.EMBEDDED:
        return f"FirstPiece({c})"
    if member.kind == model_.UNION_CHAIN:
        return f"{c}.{member.union_variant}.pNext"
    if member.kind in model_.OWNING_KINDS:
        return c
    return None


def _first_piece_body(struct) -> str:
    pieces = [p for p in (_first_piece(m) for m in struct.members) if p]
    result = pieces[0] if len(pieces) == 1 else "FirstOf(" + ", ".join(pieces) + ")"
    return "\n".join([
        "template <>",
        f"const void* FirstPieceOfBody(const {struct.name}& copy) noexcept {{",
        f"    return {result};",
        "}", ""])


def _source_file(includes, functions) -> str:
    lines = [vkxml.banner(GENERATOR)]
    lines += [f'#include "{path}"' for path in includes]
    lines += ["", "namespace zuv::vulkan::detail {", ""]
    lines += functions
    lines += ["}  // namespace zuv::vulkan::detail", ""]
    return "\n".join(lines)


def _dynamic_members_source(model) -> str:
    rules = model.dynamic_members()
    functions = [
        "namespace {", "",
        "uint32_t DynamicMembers(const VkPipelineDynamicStateCreateInfo* dynamicState) {",
        "    if (dynamicState == nullptr || dynamicState->pDynamicStates == nullptr) return 0;",
        "    uint32_t members = 0;",
        "    for (uint32_t i = 0; i < dynamicState->dynamicStateCount; ++i) {",
        "        switch (dynamicState->pDynamicStates[i]) {"]
    for rule in rules:
        for state in rule.arguments:
            functions.append(f"        case {state}:")
        functions += [f"            members |= {model_.dynamic_bit(rule)};", "            break;"]
    functions += ["        default:", "            break;", "        }", "    }", "    return members;", "}", "",
                  "}  // namespace", ""]
    for struct in model.in_name_order():
        rule = struct.scope_rule
        if rule is None:
            continue
        functions += [
            f"CopyContext InnerContext(const {struct.name}& structure, const CopyContext& context) {{",
            "    CopyContext inner = context;",
            f"    inner.dynamicMembers = DynamicMembers(structure.{rule.member});",
            "    return inner;",
            "}", ""]
    return _source_file(["copy/struct_operations.h"], functions)


def generate(registry: vkxml.Registry):
    model = model_.model(registry)
    folder = model_.GENERATOR_FOLDER
    outputs = {f"{folder}/struct_traits.h": _traits_header(model)}

    bodies = [s for s in model.in_name_order() if s.has_body]
    per_file = -(-len(bodies) // COPY_FILES)
    for index in range(COPY_FILES):
        chunk = bodies[index * per_file:(index + 1) * per_file]
        functions = []
        for struct in chunk:
            if struct.owns:
                functions.append(_size_body(model, struct))
            functions.append(_copy_body(model, struct))
        outputs[f"{folder}/copy_bodies_{index + 1}.cpp"] = _source_file(["copy/copy_helpers.h"], functions)

    owning = [s for s in model.in_name_order() if s.owns]
    outputs[f"{folder}/first_pieces.cpp"] = _source_file(
        ["copy/copy_helpers.h"], [_first_piece_body(s) for s in owning])
    outputs[f"{folder}/dynamic_members.cpp"] = _dynamic_members_source(model)
    return {path: model_.wrap_all(text) for path, text in outputs.items()}
