// Filled Vulkan structures of any type, built from the tests' own reading of
// vk.xml, with the checks the copy and walk tests make on them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/copy/allocation_tracker.h"
#include "tests/copy/registry.h"

namespace zuv::test {

// The placeholder types of generator/data/copy/placeholders.txt.
const std::set<std::string>& ListedPlaceholders();

// How the tests read a member, from its declaration alone.
enum class MemberKind {
    kSType,
    kPNext,
    kValue,
    kEmbedded,
    kChainUnion,
    kHandle,
    kFixed,
    kString,
    kStrings,
    kArray,
    kBlob,
    kCodeWords,
    kSampleMaskWords,
    kOne,
    kOpaque,
};
MemberKind KindOf(const Registry& registry, const RegistryType& owner, const RegistryMember& member);

struct Report {
    int64_t objectType;
    uint64_t handle;
    const void* where;
    bool operator==(const Report& other) const { return objectType == other.objectType && handle == other.handle; }
};

// Builds structures whose every member holds a distinct value: counts of 2
// (3 for string arrays, one of them null), blobs of 5 bytes, strings, handles,
// a two-node chain on every structure with a pNext down to a depth of 2.
// The members that decide whether another member is meaningful are set so
// that it is; only VkWriteDescriptorSet keeps two arrays the copy must skip.
// Two builders fed the same requests build equal structures.
class StructureBuilder {
public:
    explicit StructureBuilder(const Registry& registry, std::set<std::string> placeholders = ListedPlaceholders());
    ~StructureBuilder();
    StructureBuilder(const StructureBuilder&) = delete;
    StructureBuilder& operator=(const StructureBuilder&) = delete;

    void* Build(const std::string& type);
    // Overwrites every byte the builder handed out, then frees it all.
    void ScribbleAndFree();

    // Differences between a copy and a structure built like its source, one
    // message per member path; empty when the copy is exact and its pieces
    // fill one block of its own exactly.
    std::vector<std::string> Compare(const std::string& type, const void* copy, const void* reference) const;
    // The same for a chain copy, whose block starts with its first node.
    std::vector<std::string> CompareNode(const void* copy, const void* reference) const;
    // The handles a walk must report, in order.
    std::vector<Report> ExpectedHandles(const std::string& type, const void* structure) const;

    bool IsPlaceholder(const std::string& type) const;

private:
    void Fill(const RegistryType& type, unsigned char* at, int depth);
    void* Chain(int depth);
    void Pattern(unsigned char* at, size_t size);
    void* Block(size_t size);
    uint64_t Next() { return ++counter_; }
    void CompareStruct(const RegistryType& type, const unsigned char* copy, const unsigned char* reference,
                       const std::string& path, std::vector<std::string>& failures) const;
    void CompareChain(const void* copy, const void* reference, const std::string& path,
                      std::vector<std::string>& failures) const;
    void ExpectStruct(const RegistryType& type, const unsigned char* at, std::vector<Report>& reports) const;
    void ExpectChain(const void* node, std::vector<Report>& reports) const;
    const RegistryType* ChainType(int32_t sType) const;

    const Registry& registry_;
    std::set<std::string> placeholders_;
    uint64_t counter_ = 0;
    std::vector<std::pair<void*, size_t>> blocks_;
    mutable std::vector<Piece> pieces_;  // of the copy being compared
};

}  // namespace zuv::test
