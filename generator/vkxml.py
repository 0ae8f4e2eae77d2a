"""A typed model of the Vulkan registry (vk.xml), built once and shared by the
family generators.

Only what the generators need is modelled: commands with their parameters,
types with their members, handles, enums and the platform guard of every
extension-provided name. Aliases are kept by name and resolved on request, so a
generator can start from the names in our lists and reach the defining entry.
"""

import os
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import Dict, List, Optional

DEFAULT_REGISTRY = "/usr/share/vulkan/registry/vk.xml"
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA_DIR = os.path.join(REPO_ROOT, "generator", "data")


def _text(element) -> str:
    return "".join(element.itertext())


def _declaration(element) -> str:
    """The C declaration of a <param> or <member>, without comments, on one line."""
    parts = []
    if element.text:
        parts.append(element.text)
    for child in element:
        if child.tag != "comment":
            parts.append(_text(child))
        if child.tail:
            parts.append(child.tail)
    return " ".join("".join(parts).split())


@dataclass
class Param:
    """A command parameter or a structure member."""
    name: str
    type: str                  # the base type name, e.g. VkBuffer, uint32_t
    declaration: str           # full C declaration, e.g. "const VkBufferCreateInfo* pCreateInfo"
    pointer_depth: int = 0     # number of '*'
    is_const: bool = False
    array_size: Optional[str] = None  # fixed array size ("4", "VK_UUID_SIZE") for members
    length: Optional[str] = None      # the registry's len= attribute
    altlen: Optional[str] = None
    optional: Optional[str] = None
    values: Optional[str] = None      # the fixed sType value of a structure
    selector: Optional[str] = None
    selection: Optional[str] = None
    noautovalidity: bool = False
    bitfield: Optional[str] = None


@dataclass
class Command:
    name: str
    return_type: str
    params: List[Param]
    alias_of: Optional[str] = None

    def declaration_list(self) -> str:
        return ", ".join(p.declaration for p in self.params)

    def argument_list(self) -> str:
        return ", ".join(p.name for p in self.params)


@dataclass
class Type:
    name: str
    category: str              # struct, union, handle, enum, bitmask, basetype, funcpointer, define, ...
    members: List[Param] = field(default_factory=list)
    alias_of: Optional[str] = None
    returnedonly: bool = False
    structextends: List[str] = field(default_factory=list)
    parent: Optional[str] = None
    objtypeenum: Optional[str] = None
    dispatchable: bool = False
    requires: Optional[str] = None

    @property
    def stype(self) -> Optional[str]:
        for member in self.members:
            if member.name == "sType" and member.values:
                return member.values
        return None


def _param(element) -> Param:
    name = _text(element.find("name"))
    base = _text(element.find("type")) if element.find("type") is not None else ""
    declaration = _declaration(element)
    before_name = declaration.split(name)[0]
    enum = element.find("enum")
    array_size = None
    after_name = declaration[declaration.index(name) + len(name):] if name in declaration else ""
    if "[" in after_name:
        array_size = after_name.strip().strip("[]").replace("][", "][")
        if enum is not None:
            array_size = _text(enum)
    bitfield = None
    if after_name.strip().startswith(":"):
        bitfield = after_name.strip()[1:].strip()
    return Param(
        name=name,
        type=base,
        declaration=declaration,
        pointer_depth=before_name.count("*"),
        is_const=before_name.strip().startswith("const"),
        array_size=array_size,
        length=element.get("len"),
        altlen=element.get("altlen"),
        optional=element.get("optional"),
        values=element.get("values"),
        selector=element.get("selector"),
        selection=element.get("selection"),
        noautovalidity=element.get("noautovalidity") == "true",
        bitfield=bitfield,
    )


class Registry:
    def __init__(self, path: str = DEFAULT_REGISTRY):
        self.path = path
        self.root = ET.parse(path).getroot()
        self.commands: Dict[str, Command] = {}
        self.types: Dict[str, Type] = {}
        self.enum_values: Dict[str, str] = {}   # enumerant name -> value text (or alias name)
        self.enum_owner: Dict[str, str] = {}    # enumerant name -> enum type name
        self.platform_macros: Dict[str, str] = {}
        self.guards: Dict[str, str] = {}        # command/type name -> protecting macro
        self.api_version = ""
        self._read_platforms()
        self._read_types()
        self._read_enums()
        self._read_commands()
        self._read_extensions()

    # -- reading -------------------------------------------------------------

    def _read_platforms(self):
        for platform in self.root.iter("platform"):
            self.platform_macros[platform.get("name")] = platform.get("protect")

    def _read_types(self):
        for element in self.root.find("types"):
            if element.tag != "type" or element.get("api") == "vulkansc":
                continue
            category = element.get("category", "")
            name = element.get("name") or (_text(element.find("name")) if element.find("name") is not None else None)
            if not name:
                continue
            if category == "define" and "VK_HEADER_VERSION_COMPLETE" in name:
                continue
            t = Type(name=name, category=category, alias_of=element.get("alias"),
                     returnedonly=element.get("returnedonly") == "true",
                     structextends=[s for s in (element.get("structextends") or "").split(",") if s],
                     parent=element.get("parent"), objtypeenum=element.get("objtypeenum"),
                     requires=element.get("requires"))
            if category in ("struct", "union"):
                t.members = [_param(m) for m in element.findall("member") if m.get("api") != "vulkansc"]
            if category == "handle" and element.find("type") is not None:
                t.dispatchable = _text(element.find("type")) == "VK_DEFINE_HANDLE"
            if category == "define" and name == "VK_HEADER_VERSION":
                self.api_version = _text(element).split()[-1]
            self.types[name] = t

    def _read_enums(self):
        for enums in self.root.findall("enums"):
            owner = enums.get("name")
            for enum in enums.findall("enum"):
                value = enum.get("value") or enum.get("bitpos") or enum.get("alias")
                self.enum_values[enum.get("name")] = value
                self.enum_owner[enum.get("name")] = owner

    def _read_commands(self):
        for element in self.root.find("commands"):
            if element.get("api") == "vulkansc":
                continue
            alias = element.get("alias")
            if alias:
                self.commands[element.get("name")] = Command(element.get("name"), "", [], alias_of=alias)
                continue
            proto = element.find("proto")
            name = _text(proto.find("name"))
            params = [_param(p) for p in element.findall("param") if p.get("api") != "vulkansc"]
            self.commands[name] = Command(name, _text(proto.find("type")), params)

    def _read_extensions(self):
        for extension in self.root.find("extensions"):
            platform = extension.get("platform")
            macro = self.platform_macros.get(platform) if platform else None
            if extension.get("provisional") == "true":
                macro = macro or "VK_ENABLE_BETA_EXTENSIONS"
            for require in extension.findall("require"):
                for item in require:
                    if item.tag in ("command", "type") and macro:
                        self.guards.setdefault(item.get("name"), macro)
                    if item.tag == "enum" and item.get("extends"):
                        name = item.get("name")
                        if item.get("alias"):
                            self.enum_values.setdefault(name, item.get("alias"))
                        elif item.get("offset") is not None:
                            number = int(item.get("extnumber") or extension.get("number"))
                            value = 1000000000 + (number - 1) * 1000 + int(item.get("offset"))
                            if item.get("dir") == "-":
                                value = -value
                            self.enum_values.setdefault(name, str(value))
                        elif item.get("value") or item.get("bitpos"):
                            self.enum_values.setdefault(name, item.get("value") or item.get("bitpos"))
                        self.enum_owner.setdefault(name, item.get("extends"))
        for feature in self.root.findall("feature"):
            for require in feature.findall("require"):
                for item in require:
                    if item.tag == "enum" and item.get("extends"):
                        name = item.get("name")
                        if item.get("alias"):
                            self.enum_values.setdefault(name, item.get("alias"))
                        elif item.get("offset") is not None:
                            value = 1000000000 + (int(item.get("extnumber")) - 1) * 1000 + int(item.get("offset"))
                            if item.get("dir") == "-":
                                value = -value
                            self.enum_values.setdefault(name, str(value))
                        elif item.get("value") or item.get("bitpos"):
                            self.enum_values.setdefault(name, item.get("value") or item.get("bitpos"))
                        self.enum_owner.setdefault(name, item.get("extends"))

    # -- queries -------------------------------------------------------------

    def command(self, name: str) -> Command:
        """The command's definition; an alias resolves to the defining entry, renamed."""
        entry = self.commands[name]
        seen = set()
        while entry.alias_of:
            if entry.name in seen:
                raise ValueError("alias loop at " + name)
            seen.add(entry.name)
            entry = self.commands[entry.alias_of]
        if entry.name == name:
            return entry
        return Command(name, entry.return_type, entry.params, alias_of=entry.name)

    def resolve_type(self, name: str) -> Type:
        entry = self.types[name]
        while entry.alias_of:
            entry = self.types[entry.alias_of]
        return entry

    def is_alias_command(self, name: str) -> bool:
        return self.commands[name].alias_of is not None

    def enum_value(self, name: str) -> int:
        value = self.enum_values[name]
        while value in self.enum_values:
            value = self.enum_values[value]
        return int(value, 0)

    def guard(self, name: str) -> Optional[str]:
        """The macro that protects a command or type in the headers, if any."""
        if name in self.guards:
            return self.guards[name]
        if name in self.commands and self.commands[name].alias_of:
            return self.guard(self.commands[name].alias_of)
        if name in self.types and self.types[name].alias_of:
            return self.guard(self.types[name].alias_of)
        return None

    def dispatch_level(self, name: str) -> str:
        """'instance' or 'device', from the first parameter's type."""
        first = self.command(name).params[0].type
        if first in ("VkInstance", "VkPhysicalDevice"):
            return "instance"
        if first in ("VkDevice", "VkQueue", "VkCommandBuffer"):
            return "device"
        return "global"


def read_list(*relative: str) -> List[str]:
    """A data list: one name per line; blank lines and lines starting with # are skipped."""
    path = os.path.join(DATA_DIR, *relative)
    with open(path, encoding="utf-8") as handle:
        return [line.strip() for line in handle
                if line.strip() and not line.lstrip().startswith("#")]


def banner(generator: str, comment: str = "//") -> str:
    return (f"{comment} Generated by generator/{generator} from vk.xml and the lists in generator/data.\n"
            f"{comment} Do not edit: change the generator or its lists and run python3 generator/generate.py.\n")
