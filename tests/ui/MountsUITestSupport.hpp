#pragma once
// Shared ground of the view tests that work on the mount stores (kit, settings, onboarding, mounts): a
// private home for the whole process, the real stores in its group container, an in-memory File
// Provider system, and helpers to fill the stores.

#include "Platform/FileProvider/FileProviderManager.hpp"
#include "QuillmereCore/Mount.hpp"
#include "support/InMemoryFileProviderSystem.hpp"
#include "support/TestSupport.hpp"

#include <QObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace qm::ui {
class MountsListView;
class OnboardingCoordinator;
}  // namespace qm::ui

namespace qm::ui::test {

qm::test::ScopedHome& home();

Mount makeMount(const std::string& name, const std::string& protocol = "sftp", const std::string& host = "127.0.0.1",
                std::optional<std::int64_t> port = std::nullopt, std::optional<std::string> username = std::nullopt);

// Runs statements on the process's sync-queue.db or audit.db.
void execQueue(const std::string& sql);
void execAudit(const std::string& sql);
// Adds queued operations: `due` ones due now, `waiting` ones due far ahead; and `dead` dead letters.
void fillQueue(int due, int waiting, int dead);

// Waits for the signal (the bound only ends a hung test).
bool waitFor(QSignalSpy& spy, int count = 1);

// A shown mounts window after its first load (over the given step machine, else the shared one).
std::unique_ptr<MountsListView> openMountsWindow(OnboardingCoordinator* coordinator = nullptr);

// Delivers queued events and deferred deletions.
void settle();

// Opens the stores, empties them and installs a fresh in-memory File Provider system.
class MountsUITest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Mount store(Mount m);
    std::shared_ptr<fp::InMemoryFileProviderSystem> system;
};

}  // namespace qm::ui::test
