// Every listed structure type, checked against the tests' own reading of
// vk.xml: layout, a copy that holds exactly the source's contents in pieces of
// exactly the right sizes that fill one block, independence from the source, a
// release that frees every block, the chain copy of the type as a node, and
// the handles its walk reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <set>
#include <string>

#include "copy/deep_copy.h"
#include "tests/copy/allocation_tracker.h"
#include "tests/copy/listed_types.h"
#include "tests/copy/registry.h"
#include "tests/copy/structures.h"

namespace zuv::test {
namespace {

using vulkan::HandleVisitor;

}  // namespace

void AppendListedTypesPart1(std::vector<ListedType>& types);
void AppendListedTypesPart2(std::vector<ListedType>& types);
void AppendListedTypesPart3(std::vector<ListedType>& types);
void AppendListedTypesPart4(std::vector<ListedType>& types);

std::vector<ListedType> ListedTypes() {
    std::vector<ListedType> types;
    AppendListedTypesPart1(types);
    AppendListedTypesPart2(types);
    AppendListedTypesPart3(types);
    AppendListedTypesPart4(types);
    return types;
}

namespace {

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += "\n  " + line;
    return all;
}

std::vector<Report> Walk(const ListedType& listed, const void* structure) {
    std::vector<Report> reports;
    listed.visit(structure, [&](VkObjectType type, const uint64_t& handle) {
        reports.push_back({type, handle, &handle});
    });
    return reports;
}

struct alignas(16) Storage {
    unsigned char bytes[2048];
};

TEST(RegistryRoundTrip, ListsHoldEveryKindOfTheSubsystem) {
    const Registry& registry = InstalledRegistry();
    size_t tagged = 0;
    const std::vector<ListedType> listedTypes = ListedTypes();
    for (const ListedType& listed : listedTypes) tagged += registry.HasChain(registry.Type(listed.name));
    EXPECT_EQ(listedTypes.size(), 465u + 23u + 11u);
    EXPECT_EQ(tagged, 465u);
    EXPECT_EQ(ListedPlaceholders().size(), 3u);
}

TEST(RegistryRoundTrip, EveryTypeHasItsLayoutAndAnExactCopyAndRelease) {
    const Registry& registry = InstalledRegistry();
    for (const ListedType& listed : ListedTypes()) {
        SCOPED_TRACE(listed.name);
        const RegistryType& type = registry.Type(listed.name);
        ASSERT_EQ(listed.size, type.size);
        ASSERT_EQ(listed.alignment, type.alignment);
        ASSERT_LE(listed.size, sizeof(Storage));

        StructureBuilder source(registry, ListedPlaceholders());
        StructureBuilder reference(registry, ListedPlaceholders());
        const void* original = source.Build(listed.name);
        const void* expected = reference.Build(listed.name);
        const size_t before = LiveBlocks();

        Storage copy;
        listed.construct(copy.bytes, original);
        // A node of sType 0, or of a placeholder whose copy would read as 0, is
        // never taken for one of these types: it is passed over like an
        // unknown one (a placeholder's pNext is garbage here, so not tried).
        const bool placeholder = ListedPlaceholders().count(type.name) != 0;
        const bool nodeType = registry.HasChain(type) && !placeholder;
        const bool passedOver = nodeType && registry.EnumValue(type.members[0].values) == 0;
        void* node = nodeType ? vulkan::CloneTaggedStruct(original) : nullptr;
        {
            const std::vector<Report> walked = Walk(listed, original);
            const std::vector<Report> expectedReports = source.ExpectedHandles(listed.name, original);

            // Nothing of the copy may lead into the source.
            source.ScribbleAndFree();
            EXPECT_EQ(reference.Compare(listed.name, copy.bytes, expected), std::vector<std::string>{})
                << Joined(reference.Compare(listed.name, copy.bytes, expected));

            // The walk reports every handle member with its type, in order, by reference.
            ASSERT_EQ(walked.size(), expectedReports.size());
            for (size_t i = 0; i < walked.size(); ++i) {
                EXPECT_EQ(walked[i].objectType, expectedReports[i].objectType) << "report " << i;
                EXPECT_EQ(walked[i].handle, expectedReports[i].handle) << "report " << i;
                EXPECT_EQ(walked[i].where, expectedReports[i].where) << "report " << i;
            }
            // And so does the walk of the copy.
            EXPECT_TRUE(Walk(listed, copy.bytes) == reference.ExpectedHandles(listed.name, expected));
        }

        if (passedOver) {
            ASSERT_NE(node, nullptr);  // the chain behind it is kept
            EXPECT_NE(static_cast<const VkBaseInStructure*>(node)->sType, 0);
            vulkan::DestroyTaggedStruct(node);
        } else if (nodeType) {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(reference.CompareNode(node, expected), std::vector<std::string>{});
            vulkan::DestroyTaggedStruct(node);
        }

        // Assigning the copy over itself keeps it; assigning another source
        // releases the old contents.
        listed.assign(copy.bytes, copy.bytes);
        EXPECT_EQ(reference.Compare(listed.name, copy.bytes, expected), std::vector<std::string>{});
        listed.assign(copy.bytes, expected);
        EXPECT_EQ(reference.Compare(listed.name, copy.bytes, expected), std::vector<std::string>{});

        listed.destroy(copy.bytes);
        EXPECT_EQ(LiveBlocks(), before);
    }
}

}  // namespace
}  // namespace zuv::test
