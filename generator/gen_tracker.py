"""The state tracker's overrides: their declarations, the bodies that follow
one pattern per list (one object created, one handle unregistered, one command
recorded), and the alias forwarders. Every command with layer operations falls
in exactly one list of generator/data/tracker, or the generator stops. The
commands of before_down_call.txt and the shared destroys have a PreCall instead
of a PostCall: their step is taken before the down call or not at all."""

import vkxml

GENERATOR = "gen_tracker.py"


def short_name(command: str) -> str:
    return command[2:]  # vkCreateBuffer -> CreateBuffer


def pairs(name: str):
    return [tuple(line.split()) for line in vkxml.read_list("tracker", name)]


class TrackerLists:
    def __init__(self, registry: vkxml.Registry):
        self.registry = registry
        self.commands = vkxml.read_list("layer", "commands.txt")
        self.own = vkxml.read_list("tracker", "own_bodies.txt")
        self.created = pairs("created_objects.txt")
        self.destroyed = vkxml.read_list("tracker", "shared_destroys.txt")
        self.recorded = vkxml.read_list("tracker", "recorded_commands.txt")
        self.forwarders = pairs("alias_forwarders.txt")
        self.untracked = vkxml.read_list("tracker", "not_tracked.txt")
        self.before = vkxml.read_list("tracker", "before_down_call.txt")
        self._check()

    def _check(self):
        groups = {
            "own_bodies.txt": self.own,
            "created_objects.txt": [c for c, _ in self.created],
            "shared_destroys.txt": self.destroyed,
            "before_down_call.txt": self.before,
            "recorded_commands.txt": self.recorded,
            "alias_forwarders.txt": [a for a, _ in self.forwarders],
            "not_tracked.txt": self.untracked,
        }
        owner = {}
        for group, names in groups.items():
            for name in names:
                if name in owner:
                    raise SystemExit(f"{name} is in both {owner[name]} and {group}")
                owner[name] = group
        missing = [n for n in self.commands if n not in owner]
        unknown = [n for n in owner if n not in self.commands]
        if missing or unknown:
            raise SystemExit(f"tracker lists do not cover the layer operations: missing {missing}, unknown {unknown}")
        for alias, twin in self.forwarders:
            if twin not in self.commands:
                raise SystemExit(f"{alias} forwards to {twin}, which has no layer operations")
            if self.post_signature(alias) != self.post_signature(twin):
                raise SystemExit(f"{alias} and {twin} differ in their parameters")
        for name in self.destroyed:
            params = self.registry.command(name).params
            if len(params) != 3 or params[2].type != "VkAllocationCallbacks":
                raise SystemExit(f"{name} is not of the shape (parent, handle, pAllocator)")
        for name, _ in self.created:
            command = self.registry.command(name)
            if command.return_type != "VkResult" or command.params[-1].pointer_depth != 1:
                raise SystemExit(f"{name} does not create one object through an out pointer")

    def post_params(self, name: str) -> str:
        command = self.registry.command(name)
        params = command.declaration_list()
        if command.return_type != "void":
            params += f", {command.return_type} result"
        return params

    def has_pre_call(self, name: str) -> bool:
        return name in self.before or name in self.destroyed

    def pre_forwarders(self):
        return [(alias, twin) for alias, twin in self.forwarders if self.has_pre_call(twin)]

    def post_forwarders(self):
        return [(alias, twin) for alias, twin in self.forwarders if not self.has_pre_call(twin)]

    def params(self, name: str, operation: str) -> str:
        if operation == "PostCall":
            return self.post_params(name)
        return self.registry.command(name).declaration_list()

    def post_signature(self, name: str):
        command = self.registry.command(name)
        return command.return_type, [p.type for p in command.params]

    def post_arguments(self, name: str) -> str:
        command = self.registry.command(name)
        arguments = command.argument_list()
        if command.return_type != "void":
            arguments += ", result"
        return arguments


def header(text: str) -> str:
    return vkxml.banner(GENERATOR) + text


def signature(head: str, params: str, tail: str) -> list:
    """head(params)tail on one line, or one parameter a line when that is too long."""
    line = f"{head}({params}){tail}"
    if len(line) <= 110:
        return [line]
    items = params.split(", ")
    indent = " " * (len(head) + 1)
    lines = [f"{head}({items[0]},"]
    lines += [f"{indent}{item}," for item in items[1:-1]]
    lines.append(f"{indent}{items[-1]}){tail}")
    return lines


def guarded(registry: vkxml.Registry, name: str, lines):
    macro = registry.guard(name)
    if macro is None:
        return lines
    return [f"#if defined({macro})"] + lines + ["#endif"]


# -- declarations -------------------------------------------------------------------

def operations_inl(lists: TrackerLists) -> str:
    sections = [
        ("PostCall", "With a body of their own", lists.own),
        ("PostCall", "Create-and-register of one object, then its Init", [c for c, _ in lists.created]),
        ("PostCall", "Recorded into the command buffer", lists.recorded),
        ("PostCall", "Alias forwarders: the twin's operation with the same arguments",
         [a for a, _ in lists.post_forwarders()]),
        ("PreCall", "Steps taken before the down call, with a body of their own", lists.before),
        ("PreCall", "Before the down call: SharedPreCallDestroy", lists.destroyed),
        ("PreCall", "Alias forwarders of the PreCalls above", [a for a, _ in lists.pre_forwarders()]),
    ]
    lines = [
        "// The operations the state tracker overrides; included inside class",
        "// StateTracker. Every other operation keeps BasicLayer's default.",
    ]
    for operation, title, names in sections:
        lines += ["", f"// {title}."]
        for name in names:
            command = lists.registry.command(name)
            params = lists.params(name, operation)
            lines += guarded(lists.registry, name, signature(
                f"{command.return_type} {operation}{short_name(name)}", params, " override;"))
    return header("\n".join(lines) + "\n")


# -- bodies -------------------------------------------------------------------------

def definition(lists: TrackerLists, name: str, body, operation: str = "PostCall"):
    command = lists.registry.command(name)
    params = lists.params(name, operation)
    lines = signature(f"{command.return_type} StateTracker::{operation}{short_name(name)}", params, " {")
    lines += ["    " + line for line in body]
    lines.append("}")
    return guarded(lists.registry, name, lines) + [""]


def source(includes, chunks) -> str:
    lines = [f'#include "{path}"' for path in includes]
    lines += ["", "namespace zuv::vulkan {", ""]
    for chunk in chunks:
        lines += chunk
    lines.append("}  // namespace zuv::vulkan")
    return header("\n".join(lines) + "\n")


def lifetime_cpp(lists: TrackerLists) -> str:
    chunks = []
    for name, cls in lists.created:
        params = lists.registry.command(name).params
        out = params[-1].name
        init_arguments = ", ".join(p.name for p in params[:-1])
        chunks.append(definition(lists, name, [
            f"CreateOne(result, {out}, &CreateHandle<{cls}>,",
            f"          [&]({cls}& object) {{ object.Init({init_arguments}); }});",
            "return result;",
        ]))
    for name in lists.destroyed:
        handle = lists.registry.command(name).params[1].name
        chunks.append(definition(lists, name, [f"SharedPreCallDestroy(HandleValue({handle}));"], "PreCall"))
    return source(["tracker/state_tracker.h", "objects/classes.h"], chunks)


def forwarders_cpp(lists: TrackerLists) -> str:
    chunks = []
    for alias, twin in lists.post_forwarders():
        call = f"PostCall{short_name(twin)}({lists.post_arguments(alias)});"
        void = lists.registry.command(alias).return_type == "void"
        chunks.append(definition(lists, alias, [call if void else "return " + call]))
    for alias, twin in lists.pre_forwarders():
        call = f"PreCall{short_name(twin)}({lists.registry.command(alias).argument_list()});"
        void = lists.registry.command(alias).return_type == "void"
        chunks.append(definition(lists, alias, [call if void else "return " + call], "PreCall"))
    return source(["tracker/state_tracker.h"], chunks)


def recording_cpp(lists: TrackerLists) -> str:
    chunks = []
    for name in lists.recorded:
        command = lists.registry.command(name)
        record = f"Record{short_name(name)}({command.argument_list()});"
        if command.return_type == "VkResult":
            body = [f"if (result == VK_SUCCESS && IsTracking()) {record}", "return result;"]
        else:
            body = [f"if (IsTracking()) {record}"]
        chunks.append(definition(lists, name, body))
    return source(["tracker/state_tracker.h", "commands/generated/recorders.h"], chunks)


def generate(registry: vkxml.Registry):
    lists = TrackerLists(registry)
    return {
        "tracker/generated/state_tracker_operations.inl": operations_inl(lists),
        "tracker/generated/state_tracker_lifetime.cpp": lifetime_cpp(lists),
        "tracker/generated/state_tracker_forwarders.cpp": forwarders_cpp(lists),
        "tracker/generated/state_tracker_recording.cpp": recording_cpp(lists),
    }
