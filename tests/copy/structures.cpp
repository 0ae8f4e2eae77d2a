/*
 * Builds filled-in Vulkan structures from the registry's description of their members, checks a
 * copy of one against a reference, and lists the handles that a walk of a structure should report.
 * Fill, CompareStruct and ExpectStruct each go through a type's members and branch on KindOf, so a
 * change to the kinds has to be weighed in all three. What Fill points to lives in blocks_, owned
 * by the builder until ScribbleAndFree or the destructor releases it. A comparison collects in
 * pieces_ each block the copy points to, and PiecesFillOneBlock judges them together at the end.
 * The code assumes a 64-bit little-endian target, with sType at offset 0 and pNext at offset 8.
 */
#include "tests/copy/structures.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/vulkan.h"
#include "tests/copy/allocation_tracker.h"

namespace zuv::test {

namespace {

// Depth counts the pointers followed from the root through arrays and single structures; an
// embedded structure keeps the depth of its owner. Depths 0, 1 and 2 therefore get a chain.
constexpr int kChainDepth = 2;  // structures this deep or less get a chain
constexpr uint32_t kArrayCount = 2;
constexpr uint32_t kStringCount = 3;
constexpr uint32_t kBlobSize = 5;
// Not a multiple of four on purpose: 10 / 4 gives two words, so a copy has to hold 8 bytes and
// leave the last two behind.
constexpr size_t kCodeSize = 10;  // two words and two bytes that are not copied
// Gives a sample mask of (64 + 31) / 32 = 2 words, which is the 8 bytes that Fill sets aside for
// it.
constexpr int32_t kSamples = VK_SAMPLE_COUNT_64_BIT;

// Members set so that the members depending on them are meaningful.
struct Setting {
    const char* type;
    const char* member;
    int64_t value;
};
// Fill writes these over the pattern, whose words are never zero: without an entry,
// rasterizerDiscardEnable would read as true and flags would have arbitrary bits set. A member
// name that the type lacks makes MemberNamed throw.
const Setting kSettings[] = {
    {"VkBufferCreateInfo", "sharingMode", VK_SHARING_MODE_CONCURRENT},
    {"VkImageCreateInfo", "sharingMode", VK_SHARING_MODE_CONCURRENT},
    {"VkPhysicalDeviceImageDrmFormatModifierInfoEXT", "sharingMode", VK_SHARING_MODE_CONCURRENT},
    {"VkSwapchainCreateInfoKHR", "imageSharingMode", VK_SHARING_MODE_CONCURRENT},
    {"VkDescriptorSetLayoutBinding", "descriptorType", VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
    {"VkWriteDescriptorSet", "descriptorType", VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
    {"VkPipelineShaderStageCreateInfo", "stage", VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT},
    {"VkPipelineRasterizationStateCreateInfo", "rasterizerDiscardEnable", VK_FALSE},
    {"VkPipelineCoverageModulationStateCreateInfoNV", "coverageModulationTableEnable", VK_TRUE},
    {"VkFramebufferCreateInfo", "flags", 0},  // not imageless: the views are named
};

// With a combined image sampler, the buffer and texel buffer arrays of a
// descriptor write are ignored: neither copied nor walked.
bool Ignored(const RegistryType& type, const RegistryMember& member) {
    // Fill still builds both arrays, so the reference has non-null pointers there while
    // CompareStruct demands null in the copy.
    return type.name == "VkWriteDescriptorSet" && (member.name == "pBufferInfo" || member.name == "pTexelBufferView");
}

// Throws rather than returning nothing, so a misspelt setting or a count name that is not a plain
// member stops the test at once. The reference points into the type's own member list.
const RegistryMember& MemberNamed(const RegistryType& type, const std::string& name) {
    for (const RegistryMember& member : type.members) {
        if (member.name == name) return member;
    }
    throw std::runtime_error(type.name + " has no member " + name);
}

// Size may be at most 8. The zeroed value supplies the upper bytes: a 4-byte count holding 02 00
// 00 00 reads as 2.
uint64_t ReadUnsigned(const unsigned char* at, size_t size) {
    uint64_t value = 0;
    std::memcpy(&value, at, size);  // little-endian
    return value;
}

// Stores the low bytes of the value and drops the rest, so a 4-byte member takes the lower half.
// Size may be at most 8.
void WriteUnsigned(unsigned char* at, size_t size, uint64_t value) { std::memcpy(at, &value, size); }

// Goes through memcpy because the bytes are reached as unsigned char and the member's real pointer
// type is not known here. Eight bytes must be readable at the address.
const void* ReadPointer(const unsigned char* at) {
    const void* pointer;
    std::memcpy(&pointer, at, sizeof pointer);
    return pointer;
}

void WritePointer(unsigned char* at, const void* pointer) { std::memcpy(at, &pointer, sizeof pointer); }

// The member an implicit length names: "codeSize / 4", "(rasterizationSamples + 31) / 32".
std::string ImplicitCountMember(const std::string& altLength) {
    // Skips to the first letter, then takes letters and digits: "(rasterizationSamples + 31) / 32"
    // starts at index 1 and stops at the space, giving "rasterizationSamples". An expression
    // without letters gives an empty name.
    size_t first = 0;
    while (first < altLength.size() && !std::isalpha(static_cast<unsigned char>(altLength[first]))) ++first;
    size_t last = first;
    while (last < altLength.size() && std::isalnum(static_cast<unsigned char>(altLength[last]))) ++last;
    return altLength.substr(first, last - first);
}

// True only when every variant is a structure with a chain. All variants then begin with sType and
// pNext, so the chain can be reached without knowing which variant is active.
bool IsChainUnion(const Registry& registry, const RegistryType& type) {
    if (type.category != "union" || type.members.empty()) return false;
    for (const RegistryMember& member : type.members) {
        if (!registry.IsStruct(member.type) || !registry.HasChain(registry.Type(member.type))) return false;
    }
    return true;
}

bool IsHandle(const Registry& registry, const std::string& type) {
    return registry.Has(type) && registry.Type(type).category == "handle";
}

// Layout returns the size first and the alignment second; CompareStruct uses the second for
// arrays.
size_t ElementSize(const Registry& registry, const RegistryMember& member) {
    return registry.Layout(member.type).first;
}

}  // namespace

const std::set<std::string>& ListedPlaceholders() {
    // Filled on the first call by including the list with a macro that turns each type into its
    // name as a string. The set lasts as long as the program, so the returned reference stays
    // valid.
    static const std::set<std::string> names = {
#define ZUV_PLACEHOLDER_TYPE(T) #T,
#include "placeholder_types.inc"
#undef ZUV_PLACEHOLDER_TYPE
    };
    return names;
}

// Sorts a member into the one kind that decides how it is filled, compared and walked. The order
// of the tests matters: sType and pNext come first, then members held by value, then pointers from
// the most specific form to the least.
MemberKind KindOf(const Registry& registry, const RegistryType& owner, const RegistryMember& member) {
    if (registry.HasChain(owner) && member.name == "sType") return MemberKind::kSType;
    if (registry.HasChain(owner) && member.name == "pNext") return MemberKind::kPNext;
    if (member.pointerDepth == 0) {
        // Tested before handles and structures, so a fixed array of handles is kFixed and not
        // kHandle; ExpectStruct looks for handles inside kFixed for that reason.
        if (!member.dimensions.empty()) return MemberKind::kFixed;
        if (IsHandle(registry, member.type)) return MemberKind::kHandle;
        if (registry.IsStruct(member.type)) {
            const RegistryType& type = registry.Type(member.type);
            if (type.category == "union")
                return IsChainUnion(registry, type) ? MemberKind::kChainUnion : MemberKind::kValue;
            return MemberKind::kEmbedded;
        }
        return MemberKind::kValue;
    }
    if (member.type == "char" && member.pointerDepth == 1 && member.length == "null-terminated")
        return MemberKind::kString;
    if (member.type == "char" && member.pointerDepth == 2) return MemberKind::kStrings;
    // Comes before the plain length because here the count is an expression over another member
    // and not the name of one. A division by 32 marks a sample mask, anything else code words.
    if (!member.altLength.empty()) {
        return member.altLength.find("/ 32") != std::string::npos ? MemberKind::kSampleMaskWords
                                                                  : MemberKind::kCodeWords;
    }
    // The length of a void pointer counts bytes, that of any other type counts elements.
    if (!member.length.empty()) return member.type == "void" ? MemberKind::kBlob : MemberKind::kArray;
    if (registry.IsStruct(member.type)) return MemberKind::kOne;
    // A pointer with no length to something that is not a structure, such as user data. Only its
    // value can be kept, not what it points to.
    return MemberKind::kOpaque;
}

StructureBuilder::StructureBuilder(const Registry& registry, std::set<std::string> placeholders)
    : registry_(registry), placeholders_(std::move(placeholders)) {
    pieces_.reserve(1024);  // held from the start, so that comparing leaves the count of live blocks alone
}

StructureBuilder::~StructureBuilder() {
    for (auto& block : blocks_) std::free(block.first);
}

bool StructureBuilder::IsPlaceholder(const std::string& type) const {
    // Looks up the name the registry gives for the type, not the one passed in, so the set must
    // hold names as the registry spells them.
    return placeholders_.count(registry_.Type(type).name) != 0;
}

// The memory is zeroed, and Fill relies on that for the null entry in its string arrays. The size
// is kept beside the address so that ScribbleAndFree knows how much to overwrite.
void* StructureBuilder::Block(size_t size) {
    // Outside operator new, so that the tracker counts the copies' blocks only.
    void* block = std::calloc(1, size);
    blocks_.emplace_back(block, size);
    return block;
}

// Overwrites the source before freeing it, so that a copy still pointing into it is likely to show
// 0xDD bytes instead of the old values. Every pointer from Build is invalid afterwards, and a
// reference for a later comparison must come from elsewhere. Clearing the list keeps the
// destructor from freeing the blocks twice.
void StructureBuilder::ScribbleAndFree() {
    for (auto& block : blocks_) {
        std::memset(block.first, 0xDD, block.second);
        std::free(block.first);
    }
    blocks_.clear();
}

// The result belongs to the builder; the caller must not free it.
void* StructureBuilder::Build(const std::string& name) {
    const RegistryType& type = registry_.Type(name);
    auto* block = static_cast<unsigned char*>(Block(type.size));
    Fill(type, block, 0);
    return block;
}

void StructureBuilder::Pattern(unsigned char* at, size_t size) {
    // Words distinct from each other and from other structures', and valid
    // values of every enumeration (non-negative 32-bit values).
    for (size_t i = 0; i < size; i += 4) {
        // The top byte 0x25 keeps the sign bit clear and the word non-zero, while the low 24 bits
        // vary. A size that is not a multiple of four ends in a partial word: 5 bytes take one
        // whole word and one byte of the next.
        const uint32_t word = 0x25000000u | static_cast<uint32_t>(Next() & 0xFFFFFF);
        std::memcpy(at + i, &word, std::min<size_t>(4, size - i));
    }
}

void* StructureBuilder::Chain(int depth) {
    // A node with handles, then one that owns a string.
    const RegistryType& first = registry_.Type("VkMemoryDedicatedAllocateInfo");
    const RegistryType& second = registry_.Type("VkDebugUtilsLabelEXT");
    auto* head = static_cast<unsigned char*>(Block(first.size));
    auto* tail = static_cast<unsigned char*>(Block(second.size));
    // The raised depth keeps the nodes from getting chains of their own, which would recurse
    // without end: from depth 0 the nodes are filled at 3, above kChainDepth.
    Fill(first, head, depth + kChainDepth + 1);
    Fill(second, tail, depth + kChainDepth + 1);
    // Must follow both calls to Fill, since filling the head sets its pNext to null.
    WritePointer(head + 8, tail);
    return head;
}

// Works in two passes. The first sets the values and clears the pointers, then the settings are
// applied, and the second builds what the pointers lead to and writes the matching counts over the
// pattern. Depth limits only the chains; pointed-to structures are filled at any depth.
void StructureBuilder::Fill(const RegistryType& type, unsigned char* at, int depth) {
    Pattern(at, type.size);
    if (placeholders_.count(type.name)) {
        // Garbage behind the sType, pNext included: a placeholder's copy reads none of it.
        WriteUnsigned(at, 4, static_cast<uint64_t>(registry_.EnumValue(type.members[0].values)));
        return;
    }
    if (type.category == "union") {
        // Takes the first variant's sType and leaves the pattern in the bytes from 16 on. Any
        // other union keeps the pattern throughout, so its contents can only be compared as bytes.
        if (IsChainUnion(registry_, type)) {
            const RegistryType& variant = registry_.Type(type.members[0].type);
            WriteUnsigned(at, 4, static_cast<uint64_t>(registry_.EnumValue(variant.members[0].values)));
            WritePointer(at + 8, depth <= kChainDepth ? Chain(depth) : nullptr);
        }
        return;
    }
    for (const RegistryMember& member : type.members) {
        unsigned char* where = at + member.offset;
        switch (KindOf(registry_, type, member)) {
            case MemberKind::kSType:
                WriteUnsigned(where, 4, static_cast<uint64_t>(registry_.EnumValue(member.values)));
                break;
            case MemberKind::kPNext:
                WritePointer(where, depth <= kChainDepth ? Chain(depth) : nullptr);
                break;
            case MemberKind::kEmbedded:
                // Same depth as the owner, since no pointer is followed.
                Fill(registry_.Type(member.type), where, depth);
                break;
            case MemberKind::kValue:
            case MemberKind::kFixed:
            case MemberKind::kHandle:
            case MemberKind::kChainUnion:
                // Reached by unions held by value. Plain values and fixed arrays, even arrays of
                // structures, keep the pattern written at the start.
                if (registry_.IsStruct(member.type) && member.dimensions.empty()) {
                    Fill(registry_.Type(member.type), where, depth);
                }
                break;
            default:
                WritePointer(where, nullptr);  // the pointers come below, after their counts
        }
    }
    for (const Setting& setting : kSettings) {
        if (type.name != setting.type) continue;
        const RegistryMember& member = MemberNamed(type, setting.member);
        // Has to come after the pattern and the first pass, which would otherwise overwrite the
        // value.
        WriteUnsigned(at + member.offset, member.size, static_cast<uint64_t>(setting.value));
    }
    for (const RegistryMember& member : type.members) {
        unsigned char* where = at + member.offset;
        switch (KindOf(registry_, type, member)) {
            case MemberKind::kString: {
                const std::string text = "s" + std::to_string(Next());
                auto* block = static_cast<char*>(Block(text.size() + 1));
                std::memcpy(block, text.c_str(), text.size() + 1);
                WritePointer(where, block);
                break;
            }
            case MemberKind::kStrings: {
                // The length lists the count member first and the termination of each string after
                // a comma: "enabledLayerCount,null-terminated" gives "enabledLayerCount". Without
                // a comma the whole text is taken.
                const RegistryMember& count = MemberNamed(type, member.length.substr(0, member.length.find(',')));
                WriteUnsigned(at + count.offset, count.size, kStringCount);
                auto* strings = static_cast<const char**>(Block(kStringCount * sizeof(char*)));
                for (uint32_t i = 0; i < kStringCount; i += 2) {  // the middle one stays null
                    const std::string text = "n" + std::to_string(Next());
                    auto* block = static_cast<char*>(Block(text.size() + 1));
                    std::memcpy(block, text.c_str(), text.size() + 1);
                    strings[i] = block;
                }
                WritePointer(where, strings);
                break;
            }
            case MemberKind::kArray: {
                const RegistryMember& count = MemberNamed(type, member.length);
                // Arrays that share a count member each write the same number, so they stay
                // consistent with each other.
                WriteUnsigned(at + count.offset, count.size, kArrayCount);
                const size_t size = ElementSize(registry_, member);
                auto* block = static_cast<unsigned char*>(Block(kArrayCount * size));
                for (uint32_t i = 0; i < kArrayCount; ++i) {
                    if (registry_.IsStruct(member.type)) {
                        // Structures behind a pointer are one level deeper, so elements of an
                        // array in the root are filled at depth 1 and still get chains.
                        Fill(registry_.Type(member.type), block + i * size, depth + 1);
                    } else {
                        Pattern(block + i * size, size);
                    }
                }
                WritePointer(where, block);
                break;
            }
            case MemberKind::kBlob: {
                const RegistryMember& size = MemberNamed(type, member.length);
                WriteUnsigned(at + size.offset, size.size, kBlobSize);
                auto* block = static_cast<unsigned char*>(Block(kBlobSize));
                Pattern(block, kBlobSize);
                WritePointer(where, block);
                break;
            }
            case MemberKind::kCodeWords:
            case MemberKind::kSampleMaskWords: {
                const bool code = KindOf(registry_, type, member) == MemberKind::kCodeWords;
                const RegistryMember& count = MemberNamed(type, ImplicitCountMember(member.altLength));
                WriteUnsigned(at + count.offset, count.size, code ? kCodeSize : static_cast<uint64_t>(kSamples));
                // Code is rounded up to whole words: (10 + 3) / 4 * 4 = 12 bytes, enough for the
                // 10 that codeSize announces.
                const size_t bytes = code ? (kCodeSize + 3) / 4 * 4 : 8;
                auto* block = static_cast<unsigned char*>(Block(bytes));
                Pattern(block, bytes);
                WritePointer(where, block);
                break;
            }
            case MemberKind::kOne: {
                const RegistryType& pointee = registry_.Type(member.type);
                auto* block = static_cast<unsigned char*>(Block(pointee.size));
                Fill(pointee, block, depth + 1);
                WritePointer(where, block);
                break;
            }
            case MemberKind::kOpaque:
                // Never followed by a copy: an address no one may read.
                WritePointer(where, reinterpret_cast<const void*>(uintptr_t{0x0DE0000000000000u} | (Next() << 4)));
                break;
            default:
                break;
        }
    }
}

const RegistryType* StructureBuilder::ChainType(int32_t sType) const { return registry_.TypeOfSType(sType); }

// Returns one line per difference, and an empty list when the copy matches. The root structure is
// not counted as a piece, only what hangs from it. Both comparisons reuse pieces_, so two of them
// must not run on one builder at the same time.
std::vector<std::string> StructureBuilder::Compare(const std::string& name, const void* copy,
                                                   const void* reference) const {
    std::vector<std::string> failures;
    pieces_.clear();
    CompareStruct(registry_.Type(name), static_cast<const unsigned char*>(copy),
                  static_cast<const unsigned char*>(reference), name, failures);
    // Can only run once the whole structure has been walked, because the check needs the complete
    // set of pieces.
    for (const std::string& failure : PiecesFillOneBlock(pieces_)) failures.push_back(name + ": " + failure);
    return failures;
}

// For a chain node that was copied on its own. Unlike the root in Compare, the node itself counts
// as a piece, because CompareChain records it.
std::vector<std::string> StructureBuilder::CompareNode(const void* copy, const void* reference) const {
    std::vector<std::string> failures;
    pieces_.clear();
    CompareChain(copy, reference, "node", failures);
    for (const std::string& failure : PiecesFillOneBlock(pieces_)) failures.push_back("node: " + failure);
    return failures;
}

void StructureBuilder::CompareChain(const void* copy, const void* reference, const std::string& path,
                                    std::vector<std::string>& failures) const {
    if (reference == nullptr) {
        if (copy != nullptr) failures.push_back(path + ": a chain the source does not have");
        return;
    }
    if (copy == nullptr) {
        failures.push_back(path + ": chain missing");
        return;
    }
    // The type is taken from the reference, not the copy, so a wrong sType in the copy shows up as
    // a differing value and cannot send the comparison to another layout.
    int32_t sType;
    std::memcpy(&sType, reference, 4);
    const RegistryType* type = ChainType(sType);
    if (type == nullptr) throw std::runtime_error(path + ": the builder made an unknown node");
    pieces_.push_back({copy, type->size, type->alignment});
    // Handles one node only; the rest of the chain follows when CompareStruct reaches this node's
    // pNext and calls back here.
    CompareStruct(*type, static_cast<const unsigned char*>(copy), static_cast<const unsigned char*>(reference),
                  path + "(" + type->name + ")", failures);
}

// Compares member by member, so padding between members may differ. Counts and null checks follow
// the reference, and the path grows with each level so that a failure names the exact member or
// element.
void StructureBuilder::CompareStruct(const RegistryType& type, const unsigned char* copy,
                                     const unsigned char* reference, const std::string& path,
                                     std::vector<std::string>& failures) const {
    if (placeholders_.count(type.name)) {
        // Covers the whole size, sType included, although the source had a real sType there.
        for (size_t i = 0; i < type.size; ++i) {
            if (copy[i] != 0) {
                failures.push_back(path + ": a placeholder copy that is not all zero");
                return;
            }
        }
        return;
    }
    if (type.category == "union") {
        if (!IsChainUnion(registry_, type)) {
            if (std::memcmp(copy, reference, type.size) != 0) failures.push_back(path + ": union bytes differ");
            return;
        }
        // Leaves out bytes 8 to 15, the pNext pointer, which must differ between copy and source.
        // Bytes 4 to 7 are padding but are compared too, so the copy has to take over the union's
        // bytes as they are.
        if (std::memcmp(copy, reference, 8) != 0 || std::memcmp(copy + 16, reference + 16, type.size - 16) != 0) {
            failures.push_back(path + ": union bytes differ");
        }
        CompareChain(ReadPointer(copy + 8), ReadPointer(reference + 8), path + ".pNext", failures);
        return;
    }
    for (const RegistryMember& member : type.members) {
        const std::string at = path + "." + member.name;
        const unsigned char* c = copy + member.offset;
        const unsigned char* r = reference + member.offset;
        // Read only for pointer members: a member held by value may be smaller than the 8 bytes
        // that ReadPointer takes.
        const void* copied = member.pointerDepth > 0 ? ReadPointer(c) : nullptr;
        const void* original = member.pointerDepth > 0 ? ReadPointer(r) : nullptr;
        // Where the piece lies and that it does not spill over is checked
        // with all the copy's pieces together.
        auto expectBlock = [&](size_t size, size_t alignment) {
            if (copied == nullptr) {
                failures.push_back(at + ": not copied");
                return false;
            }
            pieces_.push_back({copied, size, alignment});
            return true;
        };
        auto expectNull = [&] {
            if (copied != nullptr) failures.push_back(at + ": copied though it must not be");
        };
        switch (KindOf(registry_, type, member)) {
            case MemberKind::kSType:
            case MemberKind::kValue:
            case MemberKind::kFixed:
            case MemberKind::kHandle:
            case MemberKind::kOpaque:
                // An opaque pointer falls through to the byte comparison, so the copy must hold
                // the very same address.
                if (registry_.IsStruct(member.type) && member.dimensions.empty() && member.pointerDepth == 0) {
                    CompareStruct(registry_.Type(member.type), c, r, at, failures);
                } else if (std::memcmp(c, r, member.size) != 0) {
                    failures.push_back(at + ": value differs");
                }
                break;
            case MemberKind::kPNext:
                CompareChain(copied, original, at, failures);
                break;
            case MemberKind::kEmbedded:
            case MemberKind::kChainUnion:
                CompareStruct(registry_.Type(member.type), c, r, at, failures);
                break;
            case MemberKind::kString:
                if (original == nullptr) {
                    expectNull();
                } else if (expectBlock(std::strlen(static_cast<const char*>(original)) + 1, 1) &&
                           std::strcmp(static_cast<const char*>(copied), static_cast<const char*>(original)) != 0) {
                    failures.push_back(at + ": string differs");
                }
                break;
            case MemberKind::kStrings: {
                const RegistryMember& countMember = MemberNamed(type, member.length.substr(0, member.length.find(',')));
                // Read from the reference: a wrong count in the copy is reported at its own member
                // and does not change how many entries are visited here.
                const uint64_t count = ReadUnsigned(reference + countMember.offset, countMember.size);
                if (count == 0 || original == nullptr) {
                    expectNull();
                } else if (expectBlock(count * sizeof(char*), alignof(char*))) {
                    for (uint64_t i = 0; i < count; ++i) {
                        const char* o = static_cast<const char* const*>(original)[i];
                        const char* k = static_cast<const char* const*>(copied)[i];
                        // Fails when only one side is null, when both are the same pointer, or
                        // when the texts differ. The null middle entry must therefore stay null,
                        // and it adds no piece.
                        if ((o == nullptr) != (k == nullptr) || (o && (k == o || std::strcmp(o, k) != 0))) {
                            failures.push_back(at + "[" + std::to_string(i) + "]: string differs");
                        } else if (k != nullptr) {
                            pieces_.push_back({k, std::strlen(k) + 1, 1});
                        }
                    }
                }
                break;
            }
            case MemberKind::kArray:
            case MemberKind::kBlob:
            case MemberKind::kCodeWords:
            case MemberKind::kSampleMaskWords: {
                const MemberKind kind = KindOf(registry_, type, member);
                const std::string countName = kind == MemberKind::kArray || kind == MemberKind::kBlob
                                                  ? member.length
                                                  : ImplicitCountMember(member.altLength);
                const RegistryMember& countMember = MemberNamed(type, countName);
                const uint64_t count = ReadUnsigned(reference + countMember.offset, countMember.size);
                size_t elementSize = kind == MemberKind::kArray ? ElementSize(registry_, member) : 1;
                // Blobs are read as anything, so they are aligned as 64-bit values.
                size_t alignment = kind == MemberKind::kArray ? registry_.Layout(member.type).second : 8;
                uint64_t elements = count;
                if (kind == MemberKind::kCodeWords) {
                    // Rounds down, unlike the builder's block: a codeSize of 10 gives 2 words, so
                    // a piece of 8 bytes is expected.
                    elements = count / 4;
                    elementSize = alignment = 4;
                } else if (kind == MemberKind::kSampleMaskWords) {
                    // Rounds up to whole 32-bit words: 64 samples give 95 / 32 = 2, while a single
                    // sample would still give 1.
                    elements = (count + 31) / 32;
                    elementSize = alignment = 4;
                }
                if (elements == 0 || original == nullptr || Ignored(type, member)) {
                    // An empty array must be null in the copy even if the source's pointer is not.
                    expectNull();
                } else if (expectBlock(elements * elementSize, alignment)) {
                    if (copied == original) failures.push_back(at + ": shares the source's block");
                    if (kind == MemberKind::kArray && registry_.IsStruct(member.type)) {
                        // The elements together are one piece, recorded above; whatever each
                        // element points to adds pieces of its own.
                        for (uint64_t i = 0; i < elements; ++i) {
                            CompareStruct(registry_.Type(member.type),
                                          static_cast<const unsigned char*>(copied) + i * elementSize,
                                          static_cast<const unsigned char*>(original) + i * elementSize,
                                          at + "[" + std::to_string(i) + "]", failures);
                        }
                    } else if (std::memcmp(copied, original, elements * elementSize) != 0) {
                        failures.push_back(at + ": elements differ");
                    }
                }
                break;
            }
            case MemberKind::kOne:
                if (original == nullptr) {
                    expectNull();
                } else if (expectBlock(registry_.Type(member.type).size, registry_.Type(member.type).alignment)) {
                    CompareStruct(registry_.Type(member.type), static_cast<const unsigned char*>(copied),
                                  static_cast<const unsigned char*>(original), at, failures);
                }
                break;
        }
    }
}

// Lists the handles in the order a walk should meet them: those of the chain first, then the
// structure's own in member order. The addresses in the reports point into the structure passed
// in, so it has to outlive them.
std::vector<Report> StructureBuilder::ExpectedHandles(const std::string& name, const void* structure) const {
    std::vector<Report> reports;
    const RegistryType& type = registry_.Type(name);
    const auto* at = static_cast<const unsigned char*>(structure);
    if (placeholders_.count(type.name)) return reports;
    if (registry_.HasChain(type)) ExpectChain(ReadPointer(at + 8), reports);
    ExpectStruct(type, at, reports);
    return reports;
}

void StructureBuilder::ExpectChain(const void* node, std::vector<Report>& reports) const {
    // Deepest node first; unknown types and placeholders passed over.
    std::vector<std::pair<const RegistryType*, const unsigned char*>> nodes;
    // A node that is skipped still has its pNext followed by the loop's step, so the nodes behind
    // it are reported.
    for (auto* at = static_cast<const unsigned char*>(node); at != nullptr;
         at = static_cast<const unsigned char*>(ReadPointer(at + 8))) {
        int32_t sType;
        std::memcpy(&sType, at, 4);
        const RegistryType* type = ChainType(sType);
        if (type == nullptr || placeholders_.count(type->name)) continue;
        nodes.emplace_back(type, at);
    }
    // The chain can only be read forwards, so the nodes are collected and then visited in reverse:
    // for A followed by B, the handles of B come before those of A.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) ExpectStruct(*it->first, it->second, reports);
}

// The structure's own handles, without its own chain.
void StructureBuilder::ExpectStruct(const RegistryType& type, const unsigned char* at,
                                    std::vector<Report>& reports) const {
    if (placeholders_.count(type.name)) return;
    if (type.category == "union") {
        // A union has no member walk of its own here: only the chain of a chain union can add
        // handles, and the other bytes add none.
        if (IsChainUnion(registry_, type)) ExpectChain(ReadPointer(at + 8), reports);
        return;
    }
    auto report = [&](const std::string& handleType, const unsigned char* where) {
        // Reads 8 bytes, the size of a handle on a 64-bit target. A null handle is reported like
        // any other, as the value is not looked at.
        reports.push_back({registry_.EnumValue(registry_.Type(handleType).objectType), ReadUnsigned(where, 8), where});
    };
    // Applies the same order to every nested structure, its chain before its own handles. The
    // chain is handled here because ExpectStruct passes over pNext; doing it in both places would
    // report the handles twice.
    auto walk = [&](const RegistryType& inner, const unsigned char* where) {
        if (placeholders_.count(inner.name)) return;
        if (registry_.HasChain(inner)) ExpectChain(ReadPointer(where + 8), reports);
        ExpectStruct(inner, where, reports);
    };
    for (const RegistryMember& member : type.members) {
        const unsigned char* where = at + member.offset;
        switch (KindOf(registry_, type, member)) {
            case MemberKind::kHandle:
                report(member.type, where);
                break;
            case MemberKind::kFixed:
                if (IsHandle(registry_, member.type)) {
                    // Steps through the array one handle at a time: a member of 16 bytes gives
                    // reports at offsets 0 and 8.
                    for (size_t offset = 0; offset < member.size; offset += 8) report(member.type, where + offset);
                }
                break;
            case MemberKind::kEmbedded:
            case MemberKind::kChainUnion:
            case MemberKind::kValue:
                if (registry_.IsStruct(member.type)) walk(registry_.Type(member.type), where);
                break;
            case MemberKind::kArray: {
                const RegistryMember& countMember = MemberNamed(type, member.length);
                const uint64_t count = ReadUnsigned(at + countMember.offset, countMember.size);
                const auto* elements = static_cast<const unsigned char*>(ReadPointer(where));
                // Matches the cases in which CompareStruct expects no copied array, so no handle
                // is expected from an array that the copy leaves out.
                if (count == 0 || elements == nullptr || Ignored(type, member)) break;
                const size_t size = ElementSize(registry_, member);
                for (uint64_t i = 0; i < count; ++i) {
                    if (IsHandle(registry_, member.type)) report(member.type, elements + i * size);
                    // Each element is finished, chain included, before the next one begins, so the
                    // reports of different elements do not mix.
                    if (registry_.IsStruct(member.type)) walk(registry_.Type(member.type), elements + i * size);
                }
                break;
            }
            case MemberKind::kOne: {
                const auto* pointee = static_cast<const unsigned char*>(ReadPointer(where));
                if (pointee != nullptr) walk(registry_.Type(member.type), pointee);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace zuv::test
