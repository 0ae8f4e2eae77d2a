/*
 * Turns vk.xml into tables that the tests can ask for structure members, offsets, sizes and enum
 * values. XmlReader parses the whole text into a tree of Node, ReadMember reduces a member's C
 * declaration to its parts, and the Registry constructor fills types_, wideEnums_ and enumText_
 * from that tree. Layouts and then the sType index are computed after all sections are read,
 * because array sizes, enum widths and nested structures may be defined later than their use.
 * After construction the tables stay unchanged and the query methods are const.
 */
#include "tests/copy/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zuv::test {

namespace {

// -- a small XML reader, enough for vk.xml ------------------------------------------

struct Node {
    std::string tag;  // empty for text
    std::string text;
    std::map<std::string, std::string> attributes;
    std::vector<Node> children;

    const std::string* Attribute(const std::string& name) const {
        auto found = attributes.find(name);
        return found == attributes.end() ? nullptr : &found->second;
    }
    std::string Get(const std::string& name) const {
        const std::string* value = Attribute(name);
        return value ? *value : std::string();
    }
    // Joins the text below this node in document order, including text inside nested tags, so a C
    // declaration split up by markup reads as one string.
    std::string AllText() const {
        if (tag.empty()) return text;
        std::string all;
        for (const Node& child : children) all += child.AllText();
        return all;
    }
};

// Replaces the five predefined XML entities; any other entity adds nothing to the result. In
// "a&lt;b" the '&' is at 1 and the ';' at 4, so the entity is the two characters between them, and
// i = 4 lets the loop go on with 'b'.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const size_t end = text.find(';', i);
        const std::string entity = text.substr(i + 1, end - i - 1);
        if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "amp")
            out += '&';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        i = end;
    }
    return out;
}

// A recursive descent parser over one string. at_ is the only cursor: ReadChildren and ReadElement
// call each other, and each leaves at_ just past what it has consumed.
class XmlReader {
public:
    explicit XmlReader(std::string text) : text_(std::move(text)) {}

    Node Document() {
        Node root;
        // The root needs a tag of some kind, since an empty one marks a text node.
        root.tag = "#document";
        ReadChildren(root);
        return root;
    }

private:
    // Moves past the next occurrence of the marker. Without one it goes to the end of the text,
    // which also ends the loop in ReadChildren.
    void Skip(const char* until) {
        const size_t end = text_.find(until, at_);
        at_ = end == std::string::npos ? text_.size() : end + std::strlen(until);
    }

    // Reads children until the closing tag of parent (or the end).
    void ReadChildren(Node& parent) {
        while (at_ < text_.size()) {
            if (text_[at_] != '<') {
                // Text that runs to the end of the input gives npos here: substr then takes the
                // rest, and at_ = npos ends the loop.
                const size_t end = text_.find('<', at_);
                Node text;
                text.text = Unescape(text_.substr(at_, end - at_));
                parent.children.push_back(std::move(text));
                at_ = end;
                continue;
            }
            // Comments must be tested before the "<!" case, which they also match; skipping to the
            // first '>' would stop inside a comment that contains one.
            if (text_.compare(at_, 4, "<!--") == 0) {
                Skip("-->");
            } else if (text_.compare(at_, 2, "<?") == 0 || text_.compare(at_, 2, "<!") == 0) {
                Skip(">");
            } else if (text_.compare(at_, 2, "</") == 0) {
                // The name in the closing tag is not compared with parent, so the nesting relies
                // on well-formed input.
                Skip(">");
                return;
            } else {
                parent.children.push_back(ReadElement());
            }
        }
    }

    // Expects at_ on the '<' of an opening tag. A self-closing element returns at once; otherwise
    // ReadChildren consumes the content together with the closing tag.
    Node ReadElement() {
        Node element;
        ++at_;  // '<'
        size_t end = at_;
        while (!std::isspace(static_cast<unsigned char>(text_[end])) && text_[end] != '>' && text_[end] != '/') ++end;
        element.tag = text_.substr(at_, end - at_);
        at_ = end;
        for (;;) {
            while (std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
            if (text_[at_] == '/') {
                at_ += 2;  // "/>"
                return element;
            }
            if (text_[at_] == '>') {
                ++at_;
                break;
            }
            const size_t equals = text_.find('=', at_);
            const std::string name = text_.substr(at_, equals - at_);
            // The value ends at the same kind of quote that opened it, so it may hold the other
            // kind, as well as '>' or '/', without ending the tag early.
            const char quote = text_[equals + 1];
            const size_t close = text_.find(quote, equals + 2);
            element.attributes[name] = Unescape(text_.substr(equals + 2, close - equals - 2));
            at_ = close + 1;
        }
        ReadChildren(element);
        return element;
    }

    std::string text_;
    size_t at_ = 0;
};

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Reads a declaration such as "const char* const* ppNames" by the position of its text around the
// type and name tags. The text before the type gives isConst, the stars between type and name give
// pointerDepth (2 here), and what follows the name collects in suffix. A const after the type is
// not recorded.
RegistryMember ReadMember(const Node& node) {
    RegistryMember member;
    member.length = node.Get("len");
    member.altLength = node.Get("altlen");
    member.values = node.Get("values");
    enum { kBeforeType, kBeforeName, kAfterName } where = kBeforeType;
    std::string suffix;
    for (const Node& child : node.children) {
        if (child.tag == "comment") continue;
        if (child.tag == "type") {
            member.type = child.AllText();
            where = kBeforeName;
        } else if (child.tag == "name") {
            member.name = child.AllText();
            where = kAfterName;
        } else if (child.tag == "enum") {
            // An array size given by a constant comes as an enum tag between the text pieces "["
            // and "]", so all three are joined before the brackets are parsed.
            suffix += child.AllText();
        } else if (where == kBeforeType) {
            if (child.text.find("const") != std::string::npos) member.isConst = true;
        } else if (where == kBeforeName) {
            for (char c : child.text) member.pointerDepth += c == '*';
        } else {
            suffix += child.text;
        }
    }
    // "[4]", "[VK_UUID_SIZE]", "[3][4]"
    size_t open = suffix.find('[');
    // For "[3][4]" the first pass finds the brackets at 0 and 2 and stores "3"; the search resumes
    // at 2, finds the next '[' at 3 and stores "4".
    while (open != std::string::npos) {
        const size_t close = suffix.find(']', open);
        member.dimensions.push_back(Trim(suffix.substr(open + 1, close - open - 1)));
        open = suffix.find('[', close);
    }
    member.bitField = suffix.find(':') != std::string::npos;
    return member;
}

// Numbers an enum value added by an extension: each extension owns a block of 1000 values, counted
// from extension 1. Extension 2 with offset 4 gives 1000001004, or -1000001004 when negative.
int64_t ExtensionValue(int64_t extension, int64_t offset, bool negative) {
    const int64_t value = 1000000000 + (extension - 1) * 1000 + offset;
    return negative ? -value : value;
}

}  // namespace

// Throws if the file cannot be opened or has no registry element. The section and block pointers
// used below point into document, which lives until the constructor ends.
Registry::Registry(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::stringstream buffer;
    buffer << file.rdbuf();
    const Node document = XmlReader(buffer.str()).Document();
    const Node* registry = nullptr;
    for (const Node& child : document.children) {
        if (child.tag == "registry") registry = &child;
    }
    if (registry == nullptr) throw std::runtime_error("no registry in " + path);

    for (const Node& section : registry->children) {
        if (section.tag == "types") {
            for (const Node& element : section.children) {
                // Vulkan SC entries are left out because a later entry in types_ replaces an
                // earlier one of the same name.
                if (element.tag != "type" || element.Get("api") == "vulkansc") continue;
                RegistryType type;
                type.category = element.Get("category");
                type.alias = element.Get("alias");
                type.objectType = element.Get("objtypeenum");
                type.name = element.Get("name");
                for (const Node& child : element.children) {
                    if (child.tag == "name" && type.name.empty()) type.name = child.AllText();
                    if (child.tag == "type" && type.underlying.empty()) type.underlying = child.AllText();
                    // A member kept for both APIs would be laid out twice and would shift the
                    // offsets of those after it.
                    if (child.tag == "member" && child.Get("api") != "vulkansc") {
                        type.members.push_back(ReadMember(child));
                    }
                }
                if (type.category == "basetype") {
                    // "typedef uint32_t VkBool32;" but also "typedef void* VkRemoteAddressNV;"
                    if (element.AllText().find('*') != std::string::npos) type.underlying = "void*";
                }
                if (!type.name.empty()) types_[type.name] = std::move(type);
            }
        } else if (section.tag == "enums") {
            // Layout looks here to give these enums 8 bytes instead of 4.
            if (section.Get("bitwidth") == "64") wideEnums_[section.Get("name")] = true;
            for (const Node& element : section.children) {
                if (element.tag != "enum") continue;
                const std::string value = element.Get("value").empty() ? element.Get("alias") : element.Get("value");
                if (!element.Get("bitpos").empty()) {
                    // The shifted one is 64 bits wide, so bit 31 gives the positive "2147483648"
                    // and the higher bits of wide enums fit too.
                    enumText_[element.Get("name")] = std::to_string(int64_t{1} << std::stoi(element.Get("bitpos")));
                } else {
                    enumText_[element.Get("name")] = value;
                }
            }
        } else if (section.tag == "feature" || section.tag == "extensions") {
            std::vector<const Node*> blocks;
            if (section.tag == "feature") {
                blocks.push_back(&section);
            } else {
                // Whitespace between extensions is pushed as text nodes too; they have no children
                // and so add nothing.
                for (const Node& extension : section.children) blocks.push_back(&extension);
            }
            for (const Node* block : blocks) {
                const std::string number = block->Get("number");
                for (const Node& require : block->children) {
                    if (require.tag != "require") continue;
                    for (const Node& element : require.children) {
                        if (element.tag != "enum" || element.Get("extends").empty()) continue;
                        const std::string name = element.Get("name");
                        // The first definition is kept, so a value already read from an enums
                        // section or an earlier block is not replaced.
                        if (enumText_.count(name)) continue;
                        if (!element.Get("offset").empty()) {
                            // An extnumber on the element goes before the number of the block, so
                            // a value can be numbered for an extension other than the one that
                            // requires it.
                            const std::string extension =
                                element.Get("extnumber").empty() ? number : element.Get("extnumber");
                            enumText_[name] = std::to_string(ExtensionValue(
                                std::stoll(extension), std::stoll(element.Get("offset")), element.Get("dir") == "-"));
                        } else if (!element.Get("bitpos").empty()) {
                            enumText_[name] = std::to_string(int64_t{1} << std::stoi(element.Get("bitpos")));
                        } else if (!element.Get("value").empty()) {
                            enumText_[name] = element.Get("value");
                        } else if (!element.Get("alias").empty()) {
                            enumText_[name] = element.Get("alias");
                        }
                    }
                }
            }
        }
    }
    // Map order is by name, not by dependency; ComputeLayout recurses into nested structures that
    // have not had their turn yet.
    for (auto& [name, type] : types_) {
        if ((type.category == "struct" || type.category == "union") && type.alias.empty()) {
            try {
                ComputeLayout(type);
            } catch (const std::runtime_error&) {
                // Not laid out by these rules (bit-fields, platform types); an error when used.
            }
        }
    }
    // Aliases are skipped so that an sType leads to the defining name. A structure without a
    // values attribute has no sType of its own and gets no entry. An unknown enum name throws here
    // and fails the construction.
    for (const auto& [name, type] : types_) {
        if (type.alias.empty() && HasChain(type) && !type.members[0].values.empty()) {
            sTypes_[EnumValue(type.members[0].values)] = name;
        }
    }
}

const RegistryType* Registry::TypeOfSType(int64_t value) const {
    auto found = sTypes_.find(value);
    return found == sTypes_.end() ? nullptr : &Type(found->second);
}

const RegistryType& Registry::Type(const std::string& name) const {
    auto found = types_.find(name);
    if (found == types_.end()) throw std::runtime_error("no type " + name);
    if (!found->second.alias.empty()) return Type(found->second.alias);
    return found->second;
}

// Text that begins with a digit or '-' is a number; anything else is taken as the name of another
// enum and looked up in turn. Base 0 lets both "0x10" and "16" read as 16.
int64_t Registry::EnumValue(const std::string& name) const {
    auto found = enumText_.find(name);
    if (found == enumText_.end()) throw std::runtime_error("no enum " + name);
    const std::string& text = found->second;
    if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        return std::stoll(text, nullptr, 0);
    }
    return EnumValue(text);
}

// Takes a literal such as "4" or the name of a constant; an unknown name throws in EnumValue.
uint32_t Registry::ArraySize(const std::string& dimension) const {
    if (std::isdigit(static_cast<unsigned char>(dimension[0]))) return static_cast<uint32_t>(std::stoul(dimension));
    return static_cast<uint32_t>(EnumValue(dimension));
}

// An unknown name gives false instead of the exception that Type would throw. An alias of a
// structure counts as one.
bool Registry::IsStruct(const std::string& name) const {
    if (!Has(name)) return false;
    const std::string& category = Type(name).category;
    return category == "struct" || category == "union";
}

bool Registry::HasChain(const RegistryType& type) const {
    return type.members.size() >= 2 && type.members[0].name == "sType" && type.members[1].name == "pNext";
}

std::pair<size_t, size_t> Registry::Layout(const std::string& name) const {
    static const std::map<std::string, size_t> kBuiltin = {{"char", 1},
                                                           {"int8_t", 1},
                                                           {"uint8_t", 1},
                                                           {"int16_t", 2},
                                                           {"uint16_t", 2},
                                                           {"int32_t", 4},
                                                           {"uint32_t", 4},
                                                           {"int", 4},
                                                           {"float", 4},
                                                           {"int64_t", 8},
                                                           {"uint64_t", 8},
                                                           {"double", 8},
                                                           {"size_t", 8},
                                                           {"void*", 8},
                                                           // The Windows types with their Windows x64 sizes.
                                                           {"HANDLE", 8},
                                                           {"HWND", 8},
                                                           {"HINSTANCE", 8},
                                                           {"HMONITOR", 8},
                                                           {"LPCWSTR", 8},
                                                           {"DWORD", 4}};
    // The built-in names come first, so they need no usable entry in types_. Their alignment
    // equals their size.
    auto builtin = kBuiltin.find(name);
    if (builtin != kBuiltin.end()) return {builtin->second, builtin->second};
    const RegistryType& type = Type(name);
    if (type.category == "handle" || type.category == "funcpointer") return {8, 8};
    if (type.category == "enum")
        return wideEnums_.count(type.name) ? std::pair<size_t, size_t>{8, 8} : std::pair<size_t, size_t>{4, 4};
    // Typedefs resolve step by step: a bitmask over VkFlags goes on to uint32_t and gives 4 bytes.
    // A pointer typedef ends at the "void*" entry.
    if (type.category == "bitmask" || type.category == "basetype") return Layout(type.underlying);
    if (type.category == "struct" || type.category == "union") {
        // Size 0 means that ComputeLayout has not finished for this type, either not yet run or
        // stopped by an exception.
        if (type.size == 0) throw std::runtime_error("layout of " + name + " used before it is known");
        return {type.size, type.alignment};
    }
    throw std::runtime_error("no layout for " + name);
}

// Applies the C layout rules and stores offsets and sizes in the members. A uint32_t, a pointer
// and another uint32_t land at 0, 8 and 16; the end at 20 is rounded up to the alignment of 8,
// giving size 24. type.size is set only after the member loop, so an exception leaves it 0.
void Registry::ComputeLayout(RegistryType& type) {
    // Already laid out, perhaps as a nested member of an earlier type.
    if (type.size != 0) return;
    size_t offset = 0;
    size_t alignment = 1;
    size_t largest = 0;
    for (RegistryMember& member : type.members) {
        if (member.bitField) throw std::runtime_error("bit-field in " + type.name);
        // Only a structure held by value must be laid out first. Pointers are 8 bytes whatever
        // they point to, so a structure may point to its own type without endless recursion.
        if (member.pointerDepth == 0 && IsStruct(member.type))
            ComputeLayout(const_cast<RegistryType&>(Type(member.type)));
        auto [size, align] = member.pointerDepth > 0 ? std::pair<size_t, size_t>{8, 8} : Layout(member.type);
        // An array multiplies the size but keeps the element's alignment: float [3][4] takes 48
        // bytes, aligned to 4.
        for (const std::string& dimension : member.dimensions) size *= ArraySize(dimension);
        alignment = std::max(alignment, align);
        member.size = size;
        if (type.category == "union") {
            member.offset = 0;
            largest = std::max(largest, size);
        } else {
            // Rounds up to the next multiple of align: offset 4 with align 8 gives (4 + 7) / 8 * 8
            // = 8.
            offset = (offset + align - 1) / align * align;
            member.offset = offset;
            offset += size;
        }
    }
    const size_t end = type.category == "union" ? largest : offset;
    // Padding at the end keeps the elements of an array of this type aligned.
    type.size = (end + alignment - 1) / alignment * alignment;
    type.alignment = alignment;
}

const Registry& InstalledRegistry() {
    // Built on the first call and shared afterwards, so the file is parsed once and later changes
    // to the environment variable have no effect. If the constructor throws, the next call tries
    // again.
    static const Registry registry([] {
        const char* path = std::getenv("ZUV_VK_XML");
        return std::string(path ? path : "/usr/share/vulkan/registry/vk.xml");
    }());
    return registry;
}

}  // namespace zuv::test
