/*
 * Checks what the list model derives from its latest load, with no view involved. Each setMounts
 * call passes the mounts and a predicate that tells from a UUID's text whether that mount is
 * paused. The model then answers for order, emptiness, the all-paused state and the selection,
 * which it keeps as an ID apart from the mounts.
 */
#include "ui/MountsUITestSupport.hpp"

#include "QuillmereUI/mounts/MountsListModel.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qm::ui {
namespace {

using test::makeMount;

// Pauses exactly the mounts whose UUIDs it holds.
struct PausedSet {
    std::set<std::string> uuids;
    // The match is on exact text, so the set must be filled from uuidString().
    bool operator()(const std::string& uuid) const { return uuids.count(uuid) > 0; }
};

TEST(MountsListModel, StartsEmptyWithNothingSelectedAndNotAllPaused) {
    MountsListModel model;
    EXPECT_TRUE(model.isEmpty());
    EXPECT_TRUE(model.uuids().empty());
    EXPECT_FALSE(model.selectedMountID());
    EXPECT_EQ(model.selectedMount(), nullptr);
    EXPECT_FALSE(model.allPaused());
}

TEST(MountsListModel, UUIDsFollowTheListOrderInUpperCaseText) {
    MountsListModel model;
    const Mount a = makeMount("A"), b = makeMount("B");
    model.setMounts({a, b}, PausedSet{});
    ASSERT_EQ(model.uuids().size(), 2u);
    EXPECT_EQ(model.uuids()[0], a.uuid.uuidString());
    EXPECT_EQ(model.uuids()[1], b.uuid.uuidString());
    EXPECT_FALSE(model.isEmpty());
}

// Every mount paused: all paused; one running, or no mount at all: not.
TEST(MountsListModel, AllPausedOnlyWhenThereAreMountsAndEachIsPaused) {
    MountsListModel model;
    const Mount a = makeMount("A"), b = makeMount("B");
    model.setMounts({a, b}, PausedSet{{a.uuid.uuidString(), b.uuid.uuidString()}});
    EXPECT_TRUE(model.allPaused());
    model.setMounts({a, b}, PausedSet{{a.uuid.uuidString()}});
    EXPECT_FALSE(model.allPaused());
    // The predicate says yes to everything, so only the empty list can make the answer false.
    model.setMounts({}, [](const std::string&) { return true; });
    EXPECT_FALSE(model.allPaused());
}

TEST(MountsListModel, PauseAllOutcomeIsKeptUntilTheNextLoad) {
    MountsListModel model;
    const Mount a = makeMount("A");
    model.setMounts({a}, PausedSet{});
    model.setAllPaused(true);
    EXPECT_TRUE(model.allPaused());
    // The same mount is loaded with nothing paused: the predicate's answer replaces the value set
    // by hand.
    model.setMounts({a}, PausedSet{});
    EXPECT_FALSE(model.allPaused());
}

// The selection outlives loads; it finds its mount only while a load holds it.
TEST(MountsListModel, SelectedMountIsLookedUpAmongTheLoadedOnes) {
    MountsListModel model;
    const Mount a = makeMount("A"), b = makeMount("B");
    model.setMounts({a, b}, PausedSet{});
    model.select(b.uuid);
    ASSERT_NE(model.selectedMount(), nullptr);
    EXPECT_EQ(model.selectedMount()->displayName, "B");
    model.setMounts({a}, PausedSet{});
    // The ID stays while the pointer is null, so a set ID does not mean there is a mount to
    // dereference.
    EXPECT_EQ(model.selectedMountID(), b.uuid);
    EXPECT_EQ(model.selectedMount(), nullptr);
    model.setMounts({a, b}, PausedSet{});
    ASSERT_NE(model.selectedMount(), nullptr);
    EXPECT_EQ(model.selectedMount()->uuid, b.uuid);
    // B is still loaded here, so the null comes from the cleared selection alone.
    model.select(std::nullopt);
    EXPECT_EQ(model.selectedMount(), nullptr);
}

}  // namespace
}  // namespace qm::ui
