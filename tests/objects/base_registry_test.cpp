// The shadow object base and the handle registry, on two small classes of
// their own so that the rules show without any create info.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "objects/handle_registry.h"
#include "objects_fixture.h"

namespace zuv::vulkan::test {
namespace {

// The registry tells classes apart by object type, so two minimal classes with different types are
// enough to exercise lookups that must fail on a mismatch.
class Plain final : public BasicHandleEx<VkBuffer_T*, Plain> {
public:
    static constexpr VkObjectType kObjectType = VK_OBJECT_TYPE_BUFFER;
    VkObjectType GetObjectType() const override { return kObjectType; }
};

class Other final : public BasicHandleEx<VkImage_T*, Other> {
public:
    static constexpr VkObjectType kObjectType = VK_OBJECT_TYPE_IMAGE;
    VkObjectType GetObjectType() const override { return kObjectType; }
};

using BaseTest = ObjectsTest;
using RegistryTest = ObjectsTest;

// The flag numbers are sums of bits: 1 is live, 2 destroyed, 4 shared and 8 retired. A retired
// object that is also referenced gives 1 + 8 + 4 = 13. The use count includes the registry's own
// hold, so a registered object starts at 1 and each holder adds one.
TEST_F(BaseTest, StatusFlagsAndUseCounts) {
    struct Case {
        const char* what;
        std::function<void(Plain* object, Plain* holder)> setup;
        uint32_t flags;
        uint64_t useCount;
    };
    const Case cases[] = {
        {"registered only", [](Plain*, Plain*) {}, 1, 1},
        {"also referenced", [](Plain* o, Plain* holder) { holder->AddReference(o); }, 5, 2},
        {"destroyed while referenced",
         [](Plain* o, Plain* holder) {
             holder->AddReference(o);
             GetHandleRegistry().Unregister(o->GetHandle());
         },
         6, 1},
        {"retired", [](Plain* o, Plain*) { o->AddExtraStatusFlags(kStatusRetired); }, 9, 1},
        {"retired and referenced",
         [](Plain* o, Plain* holder) {
             o->AddExtraStatusFlags(kStatusRetired);
             holder->AddReference(o);
         },
         13, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handle values 0x10 and 0x20 are used again in each case. Without the clear, Make would
        // hand back the object of the previous case with its flags and references.
        GetHandleRegistry().Clear();
        Plain* object = Make<Plain>(0x10);
        Plain* holder = Make<Plain>(0x20);
        c.setup(object, holder);
        const ObjectStatus status = object->GetStatus();
        EXPECT_EQ(status.flags, c.flags);
        EXPECT_EQ(status.reserved, 0u);
        EXPECT_EQ(status.useCount, c.useCount);
    }
}

// The set orders entries by handle value, not by address, with a null pointer ahead of an object
// whose handle is 0. Both are reported as 0 by Handles, which is why the expected list begins with
// two zeros.
TEST_F(BaseTest, ReferenceSetsStaySortedAndUnique) {
    HandleReferenceSet set;
    auto make = [](uint64_t handle) { return std::shared_ptr<Object>(Make<Plain>(handle)->shared_from_this()); };
    const auto five = make(5), one = make(1), three = make(3);
    const auto unregisteredZero = std::make_shared<Other>();  // never registered: handle 0
    const auto firstZero = make(0);

    EXPECT_TRUE(InsertSortedByHandle(set, five).second);
    EXPECT_TRUE(InsertSortedByHandle(set, one).second);
    EXPECT_TRUE(InsertSortedByHandle(set, three).second);
    // The set is {1, 3, 5} here, so a second insert of 1 changes nothing and returns the position
    // of the entry already there, index 0.
    const auto again = InsertSortedByHandle(set, one);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first - set.begin(), 0);
    EXPECT_TRUE(InsertSortedByHandle(set, nullptr).second);
    EXPECT_FALSE(InsertSortedByHandle(set, nullptr).second);
    EXPECT_TRUE(InsertSortedByHandle(set, firstZero).second);
    EXPECT_FALSE(InsertSortedByHandle(set, unregisteredZero).second);  // the first of a value stays
    EXPECT_EQ(Handles(set), (std::vector<uint64_t>{0, 0, 1, 3, 5}));
    EXPECT_EQ(set[0], nullptr);
    EXPECT_EQ(set[1], firstZero);

    EXPECT_TRUE(EraseSortedByHandle(set, three));
    EXPECT_FALSE(EraseSortedByHandle(set, three));
    // The object passed in was never in the set. It has handle 0 like firstZero, so firstZero is
    // the entry removed, and the null entry in front stays.
    EXPECT_TRUE(EraseSortedByHandle(set, unregisteredZero));  // equal by value is enough
    EXPECT_EQ(Handles(set), (std::vector<uint64_t>{0, 1, 5}));
    EXPECT_EQ(set[0], nullptr);
}

TEST_F(BaseTest, ReferencesAndChildren) {
    Plain* parent = Make<Plain>(0x100);
    Plain* child = Make<Plain>(0x200);
    Plain* sameValue = Make<Plain>(0x300);

    // A null reference is ignored by AddReference, although the set underneath would accept one.
    parent->AddReference(nullptr);
    EXPECT_TRUE(parent->GetReferences().empty());
    parent->AddReference(sameValue);
    parent->AddReference(sameValue);
    EXPECT_EQ(Handles(parent->GetReferences()), (std::vector<uint64_t>{0x300}));

    // AddChild links both ways: the child enters the parent's children, and the parent enters the
    // child's references. Adding it twice leaves one link each way. Both use counts are therefore
    // 2, the registry plus the other side.
    parent->AddChild(child);
    parent->AddChild(child);
    EXPECT_EQ(Handles(parent->GetChildren()), (std::vector<uint64_t>{0x200}));
    EXPECT_EQ(Handles(child->GetReferences()), (std::vector<uint64_t>{0x100}));
    EXPECT_EQ(child->GetStatus().useCount, 2u);
    EXPECT_EQ(parent->GetStatus().useCount, 2u);

    // Erasing from the children set undoes only one direction. The child goes on holding its
    // parent until its own reference is dropped.
    EXPECT_TRUE(EraseSortedByHandle(parent->GetChildren(), child->shared_from_this()));
    EXPECT_EQ(Handles(child->GetReferences()), (std::vector<uint64_t>{0x100}));
}

TEST_F(BaseTest, EnumerationOfReferencesAndChildren) {
    Plain* object = Make<Plain>(0x1);
    Reported reported;
    object->ForEachReference(&Reported::Callback, reported.User());
    object->ForEachChild(&Reported::Callback, reported.User());
    EXPECT_TRUE(reported.infos.empty());

    // Added in the order 0x30, 0x10, 0x20 but reported in ascending order, because enumeration
    // follows the sorted set.
    for (uint64_t handle : {0x30, 0x10, 0x20}) object->AddReference(Make<Plain>(handle));
    object->AddChild(Make<Other>(0x40));
    object->ForEachReference(nullptr, 0);  // nothing happens
    object->ForEachReference(&Reported::Callback, reported.User());
    EXPECT_EQ(reported.Handles(), (std::vector<uint64_t>{0x10, 0x20, 0x30}));
    EXPECT_EQ(reported.infos[0].objectType, uint32_t{VK_OBJECT_TYPE_BUFFER});
    EXPECT_STREQ(reported.infos[0].name, "VkHandle");
    // The registry and the reference set make 2. Whatever the enumeration itself holds during the
    // callback is not counted.
    EXPECT_EQ(reported.infos[0].status.useCount, 2u);

    reported.infos.clear();
    object->ForEachChild(&Reported::Callback, reported.User());
    ASSERT_EQ(reported.Handles(), (std::vector<uint64_t>{0x40}));
    EXPECT_EQ(reported.infos[0].objectType, uint32_t{VK_OBJECT_TYPE_IMAGE});

    object->SetName("");
    const ObjectInfo info = object->GetInfo();
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(info.handle, 0x1u);
}

// A value has one object at a time. A second request with the same class returns that object with
// its name and use count unchanged, while a request for another class yields null and does not
// replace it.
TEST_F(RegistryTest, CreateAndRegisterKeepsOneObjectPerValue) {
    Plain* first = Make<Plain>(0x5);
    first->SetName("first");
    EXPECT_EQ(Make<Plain>(0x5), first);  // a second observer gets the same object
    EXPECT_EQ(Make<Other>(0x5), nullptr);
    EXPECT_EQ(GetHandleRegistry().Find(0x5), first);
    EXPECT_EQ(GetHandleRegistry().FindAs<Other>(0x5), nullptr);
    EXPECT_EQ(first->GetName(), "first");
    EXPECT_EQ(first->GetStatus().useCount, 1u);
    EXPECT_EQ(GetHandleRegistry().Find(0x6), nullptr);
}

// The zombie rules, including a handle value reused while a zombie lives.
TEST_F(RegistryTest, ZombiesAndReusedValues) {
    auto& registry = GetHandleRegistry();
    Plain* holder = Make<Plain>(0x1);

    {
        SCOPED_TRACE("destroyed while nothing references it");
        // Only a weak pointer is kept, so the registry is the sole owner and Unregister destroys
        // the object at once.
        auto watch = Watch(Make<Plain>(0x10));
        registry.Unregister(0x10);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(registry.Find(0x10), nullptr);
    }
    {
        SCOPED_TRACE("destroyed while referenced, then released");
        Plain* old = Make<Plain>(0x20);
        holder->AddReference(old);
        registry.Unregister(0x20);
        // A zombie can still be found by its value for as long as something references it.
        EXPECT_EQ(registry.Find(0x20), old);
        EXPECT_EQ(old->GetStatus().flags, kStatusDestroyed | kStatusShared);
        // The temporary from shared_from_this holds the object until the end of the statement. It
        // dies there, and its zombie entry goes with it.
        EraseSortedByHandle(holder->GetReferences(), old->shared_from_this());
        EXPECT_EQ(registry.Find(0x20), nullptr);
    }
    {
        SCOPED_TRACE("a zombie's value reused by a live object that outlives it");
        Plain* old = Make<Plain>(0x30);
        holder->AddReference(old);
        registry.Unregister(0x30);
        // The value belongs to a zombie, not to a live object, so a new object is made. From then
        // on Find prefers the live one.
        Plain* reused = Make<Plain>(0x30);
        EXPECT_NE(reused, old);
        EXPECT_EQ(registry.Find(0x30), reused);
        // The dying zombie must remove only its own entry. If it erased by value alone, the live
        // object would vanish from the registry here.
        holder->GetReferences().clear();  // the old zombie dies
        EXPECT_EQ(registry.Find(0x30), reused);
        registry.Unregister(0x30);
        EXPECT_EQ(registry.Find(0x30), nullptr);
    }
    {
        SCOPED_TRACE("a zombie's value reused by an object destroyed unreferenced");
        Plain* old = Make<Plain>(0x40);
        holder->AddReference(old);
        registry.Unregister(0x40);
        // Nothing references the new object, so it leaves no zombie behind. The value then leads
        // back to the older zombie, which was hidden while the new object was live.
        auto reused = Watch(Make<Plain>(0x40));
        registry.Unregister(0x40);
        EXPECT_TRUE(reused.expired());
        EXPECT_EQ(registry.Find(0x40), old);  // the old zombie entry stayed
        holder->GetReferences().clear();
        EXPECT_EQ(registry.Find(0x40), nullptr);
    }
    {
        SCOPED_TRACE("unregistering a value whose zombie entry exists");
        Plain* old = Make<Plain>(0x50);
        holder->AddReference(old);
        registry.Unregister(0x50);
        Plain* reused = Make<Plain>(0x50);
        Plain* otherHolder = Make<Plain>(0x2);
        // This second holder keeps the new object alive after it is unregistered. The zombie place
        // for 0x50 is still taken by the old object, so the new one cannot be found by value
        // although it exists.
        otherHolder->AddReference(reused);
        registry.Unregister(0x50);
        EXPECT_EQ(registry.Find(0x50), old);  // in neither map, the new one is not found
        EXPECT_EQ(reused->GetState(), kStateDestroyed);
        // Watched before the old object goes, to show that the old one's end does not take the new
        // one with it.
        auto watchReused = Watch(reused);
        holder->GetReferences().clear();
        EXPECT_EQ(registry.Find(0x50), nullptr);  // the old entry went with the old object only
        EXPECT_FALSE(watchReused.expired());
    }
}

TEST_F(RegistryTest, UnregisterRecursesOverChildren) {
    auto& registry = GetHandleRegistry();
    {
        SCOPED_TRACE("children nothing else holds");
        // Pool and children hold each other, so dropping the registry's hold alone would leave a
        // cycle that never ends. The expired watches show that Unregister also takes the children
        // apart from their pool and unregisters them.
        Plain* pool = Make<Plain>(0x100);
        auto watchPool = Watch(pool);
        auto first = Watch(Make<Plain>(0x101));
        auto second = Watch(Make<Plain>(0x102));
        pool->AddChild(registry.FindAs<Plain>(0x101));
        pool->AddChild(registry.FindAs<Plain>(0x102));
        registry.Unregister(0x100);
        EXPECT_TRUE(watchPool.expired());
        EXPECT_TRUE(first.expired());
        EXPECT_TRUE(second.expired());
        EXPECT_EQ(registry.Find(0x101), nullptr);
    }
    {
        SCOPED_TRACE("a child held elsewhere");
        Plain* holder = Make<Plain>(0x1);
        Plain* pool = Make<Plain>(0x200);
        Plain* held = Make<Plain>(0x201);
        // This child has no holder besides the pool and the registry, so it dies with the
        // Unregister call, in contrast to the one held by holder.
        auto free = Watch(Make<Plain>(0x202));
        pool->AddChild(held);
        pool->AddChild(registry.FindAs<Plain>(0x202));
        holder->AddReference(held);
        registry.Unregister(0x200);
        EXPECT_TRUE(free.expired());
        EXPECT_EQ(registry.Find(0x201), held);
        EXPECT_EQ(held->GetState(), kStateDestroyed);
        EXPECT_TRUE(pool->GetChildren().empty());
        // The child still references its pool, which therefore lingers as a zombie.
        EXPECT_EQ(registry.Find(0x200), pool);
        // One release ends both. The child loses its last holder and dies, which drops its
        // reference to the pool, and that was the pool's last holder.
        holder->GetReferences().clear();
        EXPECT_EQ(registry.Find(0x200), nullptr);
        EXPECT_EQ(registry.Find(0x201), nullptr);
    }
}

// Builds two separate trees with parent and child cycles, references to a second class and a
// zombie each. Values follow from the root: for 0x2000 the children are 0x2001 to 0x2003 and the
// zombie is 0x2100. Clear must break the cycles and also end the zombies.
TEST_F(RegistryTest, ClearReleasesEveryInstancesObjects) {
    auto& registry = GetHandleRegistry();
    std::vector<std::weak_ptr<Object>> watched;
    for (uint64_t instance : {0x1000, 0x2000}) {
        Plain* root = Make<Plain>(instance);
        watched.push_back(Watch(root));
        for (uint64_t i = 1; i <= 3; ++i) {
            Plain* child = Make<Plain>(instance + i);
            root->AddChild(child);
            child->AddReference(Make<Other>(instance + 0x10 + i));
            watched.push_back(Watch(child));
        }
        Plain* zombie = Make<Plain>(instance + 0x100);
        root->AddReference(zombie);
        registry.Unregister(instance + 0x100);
        watched.push_back(Watch(zombie));
    }
    registry.Clear();
    for (const auto& watch : watched) EXPECT_TRUE(watch.expired());
    EXPECT_EQ(registry.Find(0x1000), nullptr);
    EXPECT_EQ(registry.Find(0x2100), nullptr);
    Reported zombies;
    registry.ForEachZombie(&Reported::Callback, zombies.User());
    EXPECT_TRUE(zombies.infos.empty());
}

TEST_F(RegistryTest, ForEachZombieLeavesOutItsTemporary) {
    auto& registry = GetHandleRegistry();
    Plain* holder = Make<Plain>(0x1);
    Plain* zombie = Make<Plain>(0x10);
    zombie->SetName("zombie");
    holder->AddReference(zombie);
    Make<Plain>(0x20);
    // Only 0x10 becomes a zombie, because holder references it. Object 0x20 has no holder and dies
    // at once, so exactly one zombie is reported.
    registry.Unregister(0x10);
    registry.Unregister(0x20);

    registry.ForEachZombie(nullptr, 0);
    Reported reported;
    registry.ForEachZombie(&Reported::Callback, reported.User());
    ASSERT_EQ(reported.infos.size(), 1u);
    EXPECT_EQ(reported.infos[0].handle, 0x10u);
    EXPECT_EQ(reported.infos[0].status.flags, kStatusDestroyed | kStatusShared);
    // This is the holder's reference alone. Enumeration needs a temporary hold to keep the zombie
    // alive during the callback, and that hold is subtracted from what is reported.
    EXPECT_EQ(reported.infos[0].status.useCount, 1u);
    EXPECT_STREQ(reported.infos[0].name, "zombie");
}

// What a guard holds back dies when the guard goes, and not before; without
// a guard everything dies where it did before.
TEST_F(RegistryTest, ReadGuardKeepsFoundObjectsUntilItEnds) {
    auto& registry = GetHandleRegistry();
    struct Case {
        const char* what;
        std::function<void()> release;  // drops the registry's (or the last) owner
    };
    Plain* holder = Make<Plain>(0x1);
    const Case cases[] = {
        {"unregistered", [&] { registry.Unregister(0x10); }},
        {"cleared", [&] { registry.Clear(); }},
        {"zombie found, then its last holder lets go",
         [&] {
             holder->AddReference(registry.Find(0x10));
             registry.Unregister(0x10);
             ASSERT_NE(registry.Find(0x10), nullptr);  // the zombie branch, under the guard
             holder->GetReferences().clear();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The "cleared" case destroys the holder along with everything else, so the case after it
        // needs a new one before it can run.
        if (!registry.Find(0x1)) holder = Make<Plain>(0x1);
        std::weak_ptr<Object> watch;
        {
            const HandleRegistry::ReadGuard guard;
            // Kept as a raw pointer on purpose: reading its name after the release works only
            // because the guard holds the object back.
            Plain* found = Make<Plain>(0x10);
            found->SetName("kept");
            watch = Watch(registry.Find(0x10));
            {
                // The end of a nested guard must not free anything. The object was released inside
                // it and still has to live until the outer guard ends.
                const HandleRegistry::ReadGuard nested;
                c.release();
            }
            ASSERT_FALSE(watch.expired());
            EXPECT_EQ(found->GetName(), "kept");
        }
        EXPECT_TRUE(watch.expired());
    }
    Make<Plain>(0x20);
    auto unguarded = Watch(registry.Find(0x20));
    registry.Unregister(0x20);
    EXPECT_TRUE(unguarded.expired());
}

TEST_F(RegistryTest, TakingAReferenceToAnObjectWithoutOwnersFails) {
    Plain* holder = Make<Plain>(0x1);
    // An object on the stack has no shared pointer behind it, so there is no ownership to share
    // and shared_from_this throws.
    Plain unowned;
    EXPECT_THROW(holder->AddReference(&unowned), std::bad_weak_ptr);
}

}  // namespace
}  // namespace zuv::vulkan::test
