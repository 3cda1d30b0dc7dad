#include "Platform/Defaults.hpp"
#include "Platform/LoginItem.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereUI/kit/AppPreferences.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/shell/SettingsView.hpp"
#include "support/TestSupport.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace qm::ui {
namespace {

using P = AppPreferences;

QString nameOf(QObject* object) { return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Name); }

// Delivers queued events and deferred deletions.
void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A view over a defaults file of the test's own.
class SettingsTest : public ::testing::Test {
protected:
    template <class W>
    W* find(const QString& name) const {
        auto* w = view->findChild<W*>(name);
        EXPECT_TRUE(w) << name.toStdString();
        return w;
    }
    QString limitText(const char* key) const { return find<QLabel>(QString(key) + ".value")->text(); }
    std::unique_ptr<SettingsView> open(AppVersionInfo info = {"1.2.0", "42"}) {
        return std::make_unique<SettingsView>(prefs, std::move(info));
    }
    // Answers the reset confirmation.
    void answerReset(bool confirm) {
        QTest::mouseClick(find<QPushButton>("resetAll"), Qt::LeftButton);
        auto* box = view->findChild<QMessageBox*>("resetConfirmation");
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "Reset all Quillmere settings?");
        EXPECT_EQ(box->informativeText(), "This cannot be undone. Your mount configurations are stored separately and "
                                          "will not be affected.");
        QAbstractButton* cancel = box->button(QMessageBox::Cancel);
        ASSERT_TRUE(cancel);
        for (auto* b : box->buttons())
            if ((b == cancel) != confirm) {
                if (confirm) {
                    EXPECT_EQ(b->text(), "Reset All Settings");
                }
                b->click();
                break;
            }
        QApplication::processEvents();
    }

    // Preferences are written on a worker, in order: waits until they have reached the file.
    static void written() {
        platform::TaskPool::shared().waitIdle();
        QApplication::processEvents();
    }

    // The reset also updates the autostart entry: keep it in a home of the test's own.
    void TearDown() override { platform::TaskPool::shared().waitIdle(); }

    test::ScopedHome home;
    test::TempDir dir;
    std::shared_ptr<platform::Defaults> defaults =
        platform::Defaults::atPath(dir.path() / "standard.sqlite", "standard");
    AppPreferences prefs{defaults};
    std::unique_ptr<SettingsView> view = open();
};

// With nothing stored every control shows its default, and opening the window writes nothing.
TEST_F(SettingsTest, DefaultsAndOpeningWritesNothing) {
    QStringList titles;
    for (int i = 0; i < view->tabs()->count(); ++i) titles << view->tabs()->tabText(i);
    EXPECT_EQ(titles, QStringList({"General", "Security", "Telemetry", "Bandwidth", "Advanced", "About"}));
    EXPECT_EQ(settingsTabFromRawValue("bandwidth"), SettingsTab::bandwidth);
    EXPECT_FALSE(settingsTabFromRawValue("Bandwidth"));

    struct Toggle {
        const char* key;
        bool checked;
    };
    for (auto [key, checked] : {Toggle{P::kLaunchAtLogin, false}, Toggle{P::kShowMenuBarIcon, true},
                                Toggle{P::kTouchIDForMount, false}, Toggle{P::kTelemetryEnabled, false},
                                Toggle{P::kPauseOnMetered, false}, Toggle{P::kVerboseLogging, false}})
        EXPECT_EQ(find<QCheckBox>(key)->isChecked(), checked) << key;
    for (auto [key, placeholder] : {std::pair{P::kAuditLogPath, "~/.local/state/quillmere/audit.log"},
                                    std::pair{P::kLogFilePath, "~/.local/state/quillmere/quillmere.log"}}) {
        EXPECT_EQ(find<QLineEdit>(key)->text(), "");
        EXPECT_EQ(find<QLineEdit>(key)->placeholderText(), placeholder);
        EXPECT_FALSE(find<QPushButton>(QString(key) + ".default")->isEnabled());
    }
    EXPECT_EQ(limitText(P::kUploadLimitKbps), "Unlimited");
    EXPECT_EQ(limitText(P::kDownloadLimitKbps), "Unlimited");
    EXPECT_TRUE(find<QPushButton>("appearance.system")->isChecked());
    EXPECT_EQ(find<QLabel>("version")->text(), "1.2.0");
    EXPECT_EQ(find<QLabel>("build")->text(), "42");

    view->show();
    for (int i = 0; i < view->tabs()->count(); ++i) view->tabs()->setCurrentIndex(i);
    QApplication::processEvents();
    EXPECT_TRUE(defaults->keys().empty());
}

// Slider positions store whole steps of 256 and show them; a stored value off the steps is shown
// truncated and stays stored until the user moves the slider.
TEST_F(SettingsTest, SliderStepsAndStoredValuesKept) {
    auto* upload = find<QSlider>(P::kUploadLimitKbps);
    EXPECT_EQ(upload->minimum(), 0);
    EXPECT_EQ(upload->maximum(), 40);
    struct Step {
        int position;
        double stored;
        const char* shown;
    };
    for (auto [position, stored, shown] :
         {Step{1, 256, "256 kbps"}, Step{40, 10240, "10240 kbps"}, Step{0, 0, "Unlimited"}}) {
        upload->setValue(position);
        written();
        EXPECT_EQ(defaults->doubleValue(P::kUploadLimitKbps), stored);
        EXPECT_EQ(limitText(P::kUploadLimitKbps), shown);
    }

    defaults->setDouble(P::kDownloadLimitKbps, 1000.7);
    view = open();
    EXPECT_EQ(limitText(P::kDownloadLimitKbps), "1000 kbps");
    EXPECT_EQ(find<QSlider>(P::kDownloadLimitKbps)->value(), 4);
    EXPECT_EQ(defaults->doubleValue(P::kDownloadLimitKbps), 1000.7);

    struct Text {
        double value;
        const char* shown;
    };
    for (auto [value, shown] : {Text{2560, "2560 kbps"}, Text{-5.5, "-5 kbps"}, Text{0.4, "0 kbps"},
                                Text{std::numeric_limits<double>::infinity(), "Unlimited"},
                                Text{std::nan(""), "Unlimited"}, Text{1e30, "Unlimited"}})
        EXPECT_EQ(P::limitText(value), shown) << value;
}

// "Cancel" leaves every key; "Reset All Settings" writes every default and leaves other keys alone.
TEST_F(SettingsTest, ResetAllSettings) {
    defaults->setBool(P::kShowMenuBarIcon, false);
    defaults->setString(P::kAuditLogPath, "/var/tmp/audit.log");
    defaults->setDouble(P::kUploadLimitKbps, 512);
    defaults->setBool("com.quillmere.app.onboarding.complete", true);
    view = open();

    answerReset(false);
    EXPECT_EQ(defaults->boolValue(P::kShowMenuBarIcon), false);
    EXPECT_EQ(defaults->string(P::kAuditLogPath), "/var/tmp/audit.log");

    answerReset(true);
    written();
    for (const auto& key : P::keys()) EXPECT_TRUE(defaults->contains(key.name)) << key.name;
    EXPECT_EQ(defaults->boolValue(P::kShowMenuBarIcon), true);
    EXPECT_EQ(defaults->string(P::kAuditLogPath), "");
    EXPECT_EQ(defaults->doubleValue(P::kUploadLimitKbps), 0);
    EXPECT_EQ(defaults->string(P::kAppearance), "system");
    EXPECT_EQ(defaults->boolValue("com.quillmere.app.onboarding.complete"), true);
    EXPECT_TRUE(find<QCheckBox>(P::kShowMenuBarIcon)->isChecked());
    EXPECT_EQ(find<QLineEdit>(P::kAuditLogPath)->text(), "");
    EXPECT_EQ(limitText(P::kUploadLimitKbps), "Unlimited");
}

// Dark and light darken and lighten the whole application at once; "System" and a reset (even
// with "system" already stored) bring back the platform's own look.
TEST_F(SettingsTest, AppearanceChangesTheWholeApplication) {
    const QPalette platform = QApplication::palette();
    const QString platformStyle = QApplication::style()->name();
    auto windowLightness = [] { return QApplication::palette().color(QPalette::Window).lightness(); };

    find<QPushButton>("appearance.dark")->click();
    written();
    EXPECT_EQ(defaults->string(P::kAppearance), "dark");
    EXPECT_LT(windowLightness(), 80);
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    QWidget other;  // a window that is not the Settings window follows too
    EXPECT_LT(other.palette().color(QPalette::Window).lightness(), 80);

    find<QPushButton>("appearance.light")->click();
    written();
    EXPECT_EQ(defaults->string(P::kAppearance), "light");
    EXPECT_GT(windowLightness(), 180);

    find<QPushButton>("appearance.system")->click();
    written();
    EXPECT_EQ(defaults->string(P::kAppearance), "system");
    EXPECT_EQ(QApplication::palette(), platform);
    EXPECT_EQ(QApplication::style()->name(), platformStyle);

    QApplication::setPalette(QPalette(Qt::black));  // as if something else darkened it
    answerReset(true);
    EXPECT_EQ(QApplication::palette(), platform);
}

// Typing a path enables "Default"; pressing it empties the field, stores "" and disables it again.
TEST_F(SettingsTest, PathFieldAndDefaultButton) {
    auto* field = find<QLineEdit>(P::kLogFilePath);
    auto* reset = find<QPushButton>(QString(P::kLogFilePath) + ".default");
    EXPECT_EQ(reset->toolTip(), "Reset log file path to ~/.local/state/quillmere/quillmere.log");
    QTest::keyClicks(field, "/tmp/q.log");
    written();
    EXPECT_EQ(defaults->string(P::kLogFilePath), "/tmp/q.log");
    EXPECT_TRUE(reset->isEnabled());
    reset->click();
    written();
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(defaults->string(P::kLogFilePath), "");
    EXPECT_FALSE(reset->isEnabled());
}

// Missing version texts show an em dash; the telemetry list opens on demand; the toggles write.
TEST_F(SettingsTest, AboutTelemetryAndToggles) {
    view = open({"1.2.0", std::nullopt});
    EXPECT_EQ(find<QLabel>("build")->text(), "\u2014");
    view->show();
    view->selectTab(SettingsTab::telemetry);
    auto* list = find<QWidget>("collectedList");
    EXPECT_FALSE(list->isVisible());
    find<QToolButton>("whatWeCollect")->click();
    EXPECT_TRUE(list->isVisible());
    QStringList lines;
    for (auto* l : list->findChildren<QLabel*>())
        if (!l->text().isEmpty()) lines << l->text();
    EXPECT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines.contains("File paths \u2014 never collected"));

    find<QCheckBox>(P::kTelemetryEnabled)->click();
    written();
    EXPECT_EQ(defaults->boolValue(P::kTelemetryEnabled), true);
    find<QCheckBox>(P::kPauseOnMetered)->click();
    written();
    EXPECT_EQ(defaults->boolValue(P::kPauseOnMetered), true);
    EXPECT_FALSE(defaults->contains(P::kShowDockIcon));
}

// "Launch at login" writes its key and the autostart entry follows it.
TEST_F(SettingsTest, LaunchAtLoginFollowsTheToggle) {
    auto* launch = find<QCheckBox>(P::kLaunchAtLogin);
    launch->click();
    platform::TaskPool::shared().waitIdle();
    EXPECT_EQ(defaults->boolValue(P::kLaunchAtLogin), true);
    EXPECT_TRUE(platform::LoginItem::isRegistered());
    launch->click();
    platform::TaskPool::shared().waitIdle();
    EXPECT_EQ(defaults->boolValue(P::kLaunchAtLogin), false);
    EXPECT_FALSE(platform::LoginItem::isRegistered());
}

// "Reveal in Passwords and Keys…" starts the program directly, and is disabled without it.
TEST_F(SettingsTest, RevealInPasswordsAndKeys) {
    test::TempDir bin;
    {
        test::ScopedEnv path("PATH", bin.path().string());
        view = open();
        EXPECT_FALSE(find<QPushButton>("revealPasswords")->isEnabled());
    }
    const auto marker = bin.path() / "started";
    // Records how many arguments it got, complete before the marker appears.
    test::writeFile(bin.path() / "seahorse", "#!/bin/sh\necho \"$#\" > '" + marker.string() + ".part' && mv '" +
                                                 marker.string() + ".part' '" + marker.string() + "'\n");
    std::filesystem::permissions(bin.path() / "seahorse", std::filesystem::perms::owner_all);
    test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    view = open();
    auto* reveal = find<QPushButton>("revealPasswords");
    EXPECT_EQ(reveal->text(), "Reveal in Passwords and Keys\u2026");
    ASSERT_TRUE(reveal->isEnabled());
    reveal->click();
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) QTest::qWait(10);
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(test::readFile(marker), "0\n");
}

// A preference written elsewhere in the program shows in the open window.
TEST_F(SettingsTest, FollowsWritesMadeElsewhere) {
    platform::Defaults::atPath(dir.path() / "standard.sqlite", "standard")->setBool(P::kShowMenuBarIcon, false);
    defaults->setDouble(P::kDownloadLimitKbps, 512);
    QApplication::processEvents();
    EXPECT_FALSE(find<QCheckBox>(P::kShowMenuBarIcon)->isChecked());
    EXPECT_EQ(limitText(P::kDownloadLimitKbps), "512 kbps");
    EXPECT_EQ(find<QSlider>(P::kDownloadLimitKbps)->value(), 2);
}

// "Run onboarding again" clears the completion flag and announces it.
TEST_F(SettingsTest, RunOnboardingAgain) {
    auto& onboarding = OnboardingCoordinator::shared();
    onboarding.setComplete(true);
    int announced = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver("quillmere.showOnboarding",
                                                                          [&](const std::string&) { ++announced; });
    find<QPushButton>("runOnboardingAgain")->click();
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(onboarding.isComplete());
    EXPECT_EQ(announced, 1);
}

// One Settings window, raised again by the second call.
TEST(SettingsWindowTest, SingleWindow) {
    test::ScopedHome home;
    openSettingsWindow();
    openSettingsWindow();
    int windows = 0;
    for (auto* w : QApplication::topLevelWidgets())
        if (w->objectName() == "settingsWindow" && w->isVisible()) ++windows;
    EXPECT_EQ(windows, 1);
    for (auto* w : QApplication::topLevelWidgets())
        if (w->objectName() == "settingsWindow") w->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    platform::TaskPool::shared().waitIdle();
}

// The Settings window: its path fields and sliders are named after their rows, a slider reads the
// value it shows, and Escape closes the window.
TEST(SettingsWindowTest, NamesValuesAndEscape) {
    test::ScopedHome home;
    openSettingsWindow(nullptr);
    settle();
    QWidget* window = nullptr;
    for (auto* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "settingsWindow" && w->isVisible()) window = w;
    }
    ASSERT_TRUE(window);
    QApplication::setActiveWindow(window);
    for (const auto& [key, name] :
         std::vector<std::pair<const char*, const char*>>{{"com.quillmere.app.auditLogPath", "Audit log path"},
                                                          {"com.quillmere.app.logFilePath", "Log file path"}}) {
        auto* field = window->findChild<QLineEdit*>(key);
        ASSERT_TRUE(field) << key;
        EXPECT_EQ(nameOf(field), name);
    }
    auto sliders = window->findChildren<QSlider*>();
    ASSERT_EQ(sliders.size(), 2);
    QStringList names;
    for (auto* s : sliders) names << nameOf(s);
    names.sort();
    EXPECT_EQ(names, (QStringList{"Download limit", "Upload limit"}));
    sliders[0]->setValue(2);
    settle();
    auto* shown = window->findChild<QLabel*>(sliders[0]->objectName() + ".value");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(), "512 kbps");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(sliders[0])->text(QAccessible::Value), "512 kbps");
    sliders[0]->setValue(0);
    settle();

    QPointer<QWidget> open(window);
    QTest::keyClick(window, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(open.isNull() || !open->isVisible());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    platform::TaskPool::shared().waitIdle();
}

// A settings file that cannot be read gives the defaults and says so; nothing is thrown, and a write
// that cannot land is said in the window too.
TEST(SettingsFileTest, ACorruptFileGivesTheDefaultsAndAMessage) {
    test::ScopedHome home;
    test::TempDir dir;
    test::writeFile(dir.path() / "standard.sqlite", std::string(4096, 'x'));
    auto defaults = platform::Defaults::atPath(dir.path() / "standard.sqlite", "corrupt-standard");
    AppPreferences prefs(defaults);
    ASSERT_TRUE(prefs.loadError().has_value());
    EXPECT_TRUE(prefs.loadError()->startsWith("Could not read the settings")) << prefs.loadError()->toStdString();
    EXPECT_TRUE(prefs.boolValue(AppPreferences::kShowMenuBarIcon));
    SettingsView view(prefs, {"1.2.0", "42"});
    EXPECT_EQ(view.problemText(), *prefs.loadError());
    auto* toggle = view.findChild<QCheckBox*>(AppPreferences::kTelemetryEnabled);
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    platform::TaskPool::shared().waitIdle();
    QApplication::processEvents();
    EXPECT_TRUE(view.problemText().startsWith("Could not save the settings: ")) << view.problemText().toStdString();
    EXPECT_TRUE(prefs.boolValue(AppPreferences::kTelemetryEnabled));  // kept for this run
}

// A file that cannot be written: what it holds is shown, and a change that cannot be saved says so.
TEST(SettingsFileTest, AReadOnlyFileShowsItsValuesAndTheFailedWrite) {
    test::ScopedHome home;
    test::TempDir dir;
    const auto file = dir.path() / "standard.sqlite";
    platform::Defaults::atPath(file, "")->setBool(AppPreferences::kTelemetryEnabled, true);
    // Root writes whatever the permissions say: the file is made immutable then.
    const bool root = geteuid() == 0;
    if (root) {
        if (std::system(("chattr +i '" + file.string() + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "the file system cannot make a file immutable";
    } else {
        std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    }
    {
        auto defaults = platform::Defaults::atPath(file, "read-only-standard");
        AppPreferences prefs(defaults);
        SettingsView view(prefs, {"1.2.0", "42"});
        auto* telemetry = view.findChild<QCheckBox*>(AppPreferences::kTelemetryEnabled);
        ASSERT_TRUE(telemetry);
        if (!prefs.loadError()) {
            EXPECT_TRUE(telemetry->isChecked());
        }
        view.findChild<QCheckBox*>(AppPreferences::kPauseOnMetered)->click();
        platform::TaskPool::shared().waitIdle();
        QApplication::processEvents();
        EXPECT_FALSE(view.problemText().isEmpty());
        EXPECT_TRUE(prefs.boolValue(AppPreferences::kPauseOnMetered));
    }
    if (root) {
        EXPECT_EQ(std::system(("chattr -i '" + file.string() + "'").c_str()), 0);
    }
}

}  // namespace
}  // namespace qm::ui
