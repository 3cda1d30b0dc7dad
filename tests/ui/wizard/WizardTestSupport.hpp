#pragma once
// Shared ground of the wizard tests: waiting for a condition, and for the save tests a private home
// for the whole program (the mount store stays open on it), a coordinator over a defaults file of
// its own, and a wizard model filled for an SMB server.
#include "Platform/Defaults.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/wizard/MountWizardModel.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "support/TestSupport.hpp"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace qm::ui::test {

// Runs the event loop until the condition holds; false when it still does not after `ms`.
inline bool waitUntil(const std::function<bool()>& condition, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

inline qm::test::ScopedHome& programHome() {
    static qm::test::ScopedHome home;
    return home;
}

class WizardSaveTest : public ::testing::Test {
protected:
    void SetUp() override { coordinator.setCurrentStep(OnboardingCoordinator::OnboardingStep::mountWizard); }

    // A model on the options page for an SMB server (the card chosen first).
    std::unique_ptr<MountWizardModel> smbWizard(const QString& host, const QString& share, const QString& password) {
        auto m = std::make_unique<MountWizardModel>(coordinator, 3);
        m->typeHost(host);
        m->setField(MountWizardModel::Field::sharePath, share);
        m->setField(MountWizardModel::Field::credential, password);
        return m;
    }

    // Saves and waits for the end; true when saved.
    static bool save(MountWizardModel& m, bool andMount) {
        QSignalSpy finished(&m, &MountWizardModel::saveFinished);
        m.save(andMount);
        EXPECT_TRUE(m.state().isSaving);
        EXPECT_TRUE(finished.wait(30000));
        EXPECT_FALSE(m.state().isSaving);
        return !finished.isEmpty() && finished.at(0).at(0).toBool();
    }

    static std::size_t storedCount() {
        MountStore::shared().open();
        return MountStore::shared().all().size();
    }

    qm::test::ScopedHome& home = programHome();
    std::shared_ptr<platform::Defaults> defaults = platform::Defaults::atPath(
        home.root() / (std::string("standard-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"),
        "com.quillmere.test.wizard.save");
    OnboardingCoordinator coordinator{defaults};
};

}  // namespace qm::ui::test
