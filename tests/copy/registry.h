// A reading of vk.xml of the tests' own, independent of the generators: the
// members of every structure, their kinds and lengths, and the layout they
// give under the C rules for the Windows x64 and Linux x86-64 ABIs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zuv::test {

struct RegistryMember {
    std::string name;
    std::string type;  // as written, possibly an alias
    int pointerDepth = 0;
    bool isConst = false;
    std::vector<std::string> dimensions;  // fixed array sizes, outermost first
    std::string length;                   // len=
    std::string altLength;                // altlen=
    std::string values;                   // values= (the sType of the structure)
    bool bitField = false;
    size_t offset = 0;
    size_t size = 0;  // of the whole member
};

struct RegistryType {
    std::string name;
    std::string category;  // struct, union, handle, enum, bitmask, basetype, funcpointer, ...
    std::string alias;
    std::string underlying;  // basetype and bitmask typedefs
    std::string objectType;  // handles: VK_OBJECT_TYPE_*
    std::vector<RegistryMember> members;
    size_t size = 0;
    size_t alignment = 0;
};

class Registry {
public:
    explicit Registry(const std::string& path);

    // Follows aliases to the defining entry; throws for an unknown name.
    const RegistryType& Type(const std::string& name) const;
    bool Has(const std::string& name) const { return types_.count(name) != 0; }
    int64_t EnumValue(const std::string& name) const;
    uint32_t ArraySize(const std::string& dimension) const;
    // Size and alignment of a member's element type (pointers aside).
    std::pair<size_t, size_t> Layout(const std::string& type) const;
    bool IsStruct(const std::string& type) const;   // struct or union
    bool HasChain(const RegistryType& type) const;  // begins with sType and pNext
    // The structure whose sType member has this value, or null.
    const RegistryType* TypeOfSType(int64_t value) const;

private:
    void ComputeLayout(RegistryType& type);

    std::map<std::string, RegistryType> types_;
    std::map<std::string, std::string> enumText_;  // value text or an alias name
    std::map<std::string, bool> wideEnums_;
    std::map<int64_t, std::string> sTypes_;
};

// The registry the tests read: ZUV_VK_XML if set, else the installed one.
const Registry& InstalledRegistry();

}  // namespace zuv::test
