"""The handle-walk family: one walk per structure type that reports handles or
walks nested chains, reporting in declaration order with the object type the
registry gives each member."""

import gen_copy_model as model_
import vkxml

GENERATOR = "gen_copy_walk.py"


def _walk_statements(model, struct, member):
    s = f"structure.{member.name}"
    count = f"structure.{member.count}" if member.count else None
    kind = member.kind
    if kind == model_.UNION_CHAIN:
        return [f"VisitChain({s}.{member.union_variant}.pNext, visitor, context);"]
    if member.handle_object_type:
        if kind == model_.FIXED:
            return [f"ReportFixedHandles(visitor, {member.handle_object_type}, {s});"]
        if kind == model_.VALUES:
            return [f"ReportHandles(visitor, {member.handle_object_type}, {s}, {count});"]
        if kind == model_.VALUE:
            return [f"ReportHandle(visitor, {member.handle_object_type}, {s});"]
    if model.walks(member.element):
        if kind in (model_.VALUES, model_.STRUCTS):
            return [f"VisitStructs({s}, {count}, visitor, context);"]
        if kind == model_.ONE:
            return [f"VisitOne({s}, visitor, context);"]
        if kind in (model_.VALUE, model_.EMBEDDED):
            return [f"VisitStruct({s}, visitor, context);"]
    raise SystemExit(f"{struct.name}::{member.name}: no walk for kind {kind}")


def _walk_body(model, struct) -> str:
    body = []
    for member in model.walked_members(struct):
        statements = _walk_statements(model, struct, member)
        condition = model_.condition(member.conditions, "structure")
        if condition is None:
            body += ["    " + s for s in statements]
        else:
            body += [f"    if ({condition}) {{"] + ["        " + s for s in statements] + ["    }"]
    if struct.scope_rule:
        body.insert(0, "    const CopyContext context = InnerContext(structure, outer);")
        parameter = "const CopyContext& outer"
    else:
        parameter = "const CopyContext& context" if any("context" in b for b in body) else "const CopyContext&"
    name = struct.name
    return "\n".join([
        "template <>",
        f"void VisitBody(const {name}& structure, const HandleVisitor& visitor, {parameter}) {{",
        *body,
        "}", ""])


def generate(registry: vkxml.Registry):
    model = model_.model(registry)
    lines = [vkxml.banner(GENERATOR), '#include "copy/copy_helpers.h"', "",
             "namespace zuv::vulkan::detail {", ""]
    for struct in model.in_name_order():
        if struct.walks_body:
            lines.append(_walk_body(model, struct))
    lines += ["}  // namespace zuv::vulkan::detail", ""]
    return {f"{model_.GENERATOR_FOLDER}/visit_bodies.cpp": model_.wrap_all("\n".join(lines))}
