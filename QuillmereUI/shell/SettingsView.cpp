/*
 * Builds the Settings window: a tab widget with one page per row of allSettingsTabs(), above a
 * line for preference problems. Most controls follow one loop: a user action writes a preference
 * by key, and the changed signal of AppPreferences brings the control back in step with the stored
 * value. Handlers therefore have to tell user input from values placed by code, or a mere refresh
 * would write. Login item work goes to the task pool after the preference is written.
 * openSettingsWindow() keeps at most one window, which owns both the preferences object and the
 * view.
 */
#include "QuillmereUI/shell/SettingsView.hpp"

#include "Platform/NotificationCenter.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereUI/kit/AppAppearance.hpp"
#include "QuillmereUI/kit/AppPreferences.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/kit/LoginItemRule.hpp"
#include "QuillmereUI/kit/PlainLabel.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/shell/UpdaterManager.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QStandardPaths>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// These defaults are display text only, for the placeholder and the tooltip of the "Default"
// button; neither is ever written to the preferences. An empty stored path is what makes them
// appear.
constexpr const char* kAuditLogPlaceholder = "~/.local/state/quillmere/audit.log";
constexpr const char* kLogFilePlaceholder = "~/.local/state/quillmere/quillmere.log";

// The style's standard pixmap is used when the icon theme has no icon of that name. It needs a
// running QApplication, since the fallback is fetched from its style on each call.
QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

// A form page inset like the window's grouped forms.
QFormLayout* formPage(QWidget* page) {
    auto* form = new QFormLayout(page);
    // Fields stretch to the full column under this policy. Rows that should keep their natural
    // width therefore end in a stretch or, as on the About tab, set their own size policy.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return form;
}

// Declared here because generalTab() uses it before its definition at the end; both unnamed
// namespace blocks are the same namespace, so this is one function.
void runOnboardingAgain();

}  // namespace

// ---- the window

SettingsView::SettingsView(AppPreferences& preferences, AppVersionInfo info, QWidget* parent)
    : QWidget(parent), prefs_(preferences), model_(preferences, std::move(info)) {
    rememberPlatformAppearance();  // before anything changes the look
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    tabs_ = new QTabWidget(this);
    tabs_->setUsesScrollButtons(false);  // every tab stays in view: the window is as wide as its tabs
    // Paired with the tabs by position, so a tab that is added or moved needs the same change
    // here.
    const QStyle::StandardPixmap fallbacks[6] = {QStyle::SP_ComputerIcon,       QStyle::SP_VistaShield,
                                                 QStyle::SP_FileDialogInfoView, QStyle::SP_DriveNetIcon,
                                                 QStyle::SP_FileDialogDetailedView, QStyle::SP_MessageBoxInformation};
    int i = 0;
    for (const auto& t : allSettingsTabs()) {
        // The page comes without a parent and addTab() takes ownership of it.
        tabs_->addTab(content(t.tab), themeIcon(t.iconName, fallbacks[i++]), tr(t.title));
        // The page just added is the last one. Its object name is the raw value, which stays the
        // same in every language, unlike the title.
        tabs_->widget(tabs_->count() - 1)->setObjectName(QString::fromLatin1(t.rawValue));
    }
    layout->addWidget(tabs_);
    // A settings file that could not be read, or a write that did not land, is said here.
    auto* problem = new QLabel(this);
    problem->setObjectName(QStringLiteral("settingsProblem"));
    problem->setTextFormat(Qt::PlainText);
    problem->setWordWrap(true);
    QPalette warn = problem->palette();
    warn.setColor(QPalette::WindowText, QMDesign::red());
    problem->setPalette(warn);
    // The label is created even when there is no load error, so that a later failed write has a
    // place to appear. A new message replaces the old one, and this code does not hide the label
    // again.
    problem->setText(prefs_.loadError().value_or(QString()));
    problem->setVisible(prefs_.loadError().has_value());
    connect(&prefs_, &AppPreferences::writeFailed, problem, [problem](const QString& message) {
        problem->setText(message);
        problem->show();
    });
    layout->addWidget(problem);
    nameFieldsByFormLabels(this);
    // Takes the larger of each dimension: a layout hint of 610 by 300 gives a minimum of 610 by
    // 340.
    setMinimumSize(minimumSizeHint().expandedTo(QSize(480, 340)));
}

QString SettingsView::problemText() const {
    // The label is looked up by its object name, so the name here and in the constructor must
    // agree. isVisibleTo() asks whether it would show if this view did, so the answer is right
    // even before the window is on screen; isVisible() would be false then.
    auto* problem = findChild<QLabel*>(QStringLiteral("settingsProblem"));
    return problem && problem->isVisibleTo(this) ? problem->text() : QString();
}

SettingsView::~SettingsView() = default;

void SettingsView::selectTab(SettingsTab tab) {
    // Relies on the enum, the rows of allSettingsTabs() and the added pages sharing one order:
    // advanced is value 4 and so the fifth tab.
    tabs_->setCurrentIndex(static_cast<int>(tab));
}

QWidget* SettingsView::content(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::general: return generalTab();
        case SettingsTab::security: return securityTab();
        case SettingsTab::telemetry: return telemetryTab();
        case SettingsTab::bandwidth: return bandwidthTab();
        case SettingsTab::advanced: return advancedTab();
        case SettingsTab::about: return aboutTab();
    }
    // Reached only for a value outside the enum; an empty page keeps addTab() from being handed a
    // null widget.
    return new QWidget;
}

namespace {

// A check box showing a Boolean preference; only the user's clicks write it.
QCheckBox* toggle(AppPreferences& prefs, const char* key, const QString& title, QWidget* parent,
                  std::function<void(bool)> after = {}) {
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(QString::fromLatin1(key));
    box->setChecked(prefs.boolValue(key));
    // clicked is not emitted by setChecked(), so showing a stored value cannot write it back. The
    // lambda keeps the key as a bare pointer, so callers must pass a constant that outlives the
    // box. The optional callback runs after the preference has been set.
    QObject::connect(box, &QCheckBox::clicked, box, [&prefs, key, after](bool on) {
        prefs.setBool(key, on);
        if (after) after(on);
    });
    QObject::connect(&prefs, &AppPreferences::changed, box, [&prefs, key, box](const QString& changed) {
        if (changed != QLatin1String(key)) return;
        // Keeps toggled from being emitted when the box merely follows a change made elsewhere.
        QSignalBlocker block(box);
        box->setChecked(prefs.boolValue(key));
    });
    return box;
}

// A path field with its "Default" button, which empties it; the button is enabled while there is a
// path to clear.
QWidget* pathRow(AppPreferences& prefs, const char* key, const char* placeholder, const QString& subject,
                 QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto* field = new QLineEdit(row);
    field->setObjectName(QString::fromLatin1(key));
    field->setPlaceholderText(QString::fromUtf8(placeholder));
    // Wide enough for the default path shown as the placeholder.
    field->setMinimumWidth(field->fontMetrics().horizontalAdvance(field->placeholderText()) + 16);
    field->setText(QString::fromStdString(prefs.stringValue(key)));
    auto* reset = new QPushButton(SettingsView::tr("Default"), row);
    reset->setObjectName(QString::fromLatin1(key) + QStringLiteral(".default"));
    reset->setToolTip(SettingsView::tr("Reset %1 to %2").arg(subject, QString::fromUtf8(placeholder)));
    // Captures the two widget pointers by value, because the handlers below keep copies after
    // pathRow() has returned.
    auto refresh = [field, reset] { reset->setEnabled(!field->text().isEmpty()); };
    refresh();
    // textEdited comes only from the user's typing, not from setText(), so filling the field does
    // not write. Each edit is stored at once, without waiting for Enter or loss of focus.
    QObject::connect(field, &QLineEdit::textEdited, field, [&prefs, key, refresh](const QString& text) {
        prefs.setString(key, text.toStdString());
        refresh();
    });
    // Only the preference is emptied here. The field follows through the changed handler below,
    // which finds the stored text different, clears the field and then disables the button.
    QObject::connect(reset, &QPushButton::clicked, field, [&prefs, key] { prefs.setString(key, std::string()); });
    QObject::connect(&prefs, &AppPreferences::changed, field, [&prefs, key, field, refresh](const QString& changed) {
        if (changed != QLatin1String(key)) return;
        auto stored = QString::fromStdString(prefs.stringValue(key));
        // While the user types, the stored text already equals the field's, so it is left alone.
        // Setting it anyway would throw the cursor to the end and drop the undo history on every
        // keystroke.
        if (field->text() != stored) field->setText(stored);
        // Needed as well as the call in the edit handler, since setText() does not emit
        // textEdited.
        refresh();
    });
    h->addWidget(field);
    h->addWidget(reset);
    h->addStretch();
    return row;
}

// A limit slider in steps of 256 kbit/s with its value text. Placing the slider writes nothing: a
// stored 1000.7 stays stored (and shows "1000 kbps") until the user moves the slider.
QWidget* limitRow(AppPreferences& prefs, const char* key, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* slider = new QSlider(Qt::Horizontal, row);
    slider->setObjectName(QString::fromLatin1(key));
    slider->setRange(0, AppPreferences::kLimitSteps);
    slider->setSingleStep(1);
    // A page step is four slider steps, 4 × 256 = 1024 kbit/s.
    slider->setPageStep(4);
    slider->setMaximumWidth(200);
    slider->setTickPosition(QSlider::NoTicks);
    auto* value = new QLabel(row);
    value->setObjectName(QString::fromLatin1(key) + QStringLiteral(".value"));
    value->setTextFormat(Qt::PlainText);
    value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // A fixed width keeps the row from shifting as the number gains or loses digits.
    value->setFixedWidth(100);
    value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto show = [&prefs, key, slider, value] {
        double stored = prefs.doubleValue(key);
        // The slider's valueChanged also fires for setValue(), and its handler writes the
        // preference. Without the blocker, opening the tab would replace a stored 1000.7 with a
        // multiple of 256.
        QSignalBlocker block(slider);
        slider->setValue(AppPreferences::limitPosition(stored));
        // The text is made from the stored number, not from the slider position, so a value
        // between two steps is still shown as stored. It must be set before the next line, which
        // reads it for the accessible text.
        value->setText(AppPreferences::limitText(stored));
        setAccessibleValueText(slider, value->text());
    };
    show();
    // Position 4 stores 4 × 256 = 1024. The value label is not touched here; it is updated when
    // the preferences announce the change.
    QObject::connect(slider, &QSlider::valueChanged, slider, [&prefs, key](int position) {
        prefs.setDouble(key, static_cast<double>(position) * AppPreferences::kLimitStep);
    });
    QObject::connect(&prefs, &AppPreferences::changed, slider, [key, show](const QString& changed) {
        if (changed == QLatin1String(key)) show();
    });
    h->addWidget(slider);
    h->addWidget(value);
    h->addStretch();
    return row;
}

}  // namespace

QWidget* SettingsView::generalTab() {
    auto* page = new QWidget;
    auto* form = formPage(page);
    // The callback runs on a click only, after the preference is set, and hands the login item
    // work to the pool so that the GUI thread does not wait for it.
    form->addRow(toggle(prefs_, AppPreferences::kLaunchAtLogin, tr("Launch at login"), page,
                        [](bool on) { platform::TaskPool::shared().submit([on] { syncLoginItem(on); }); }));
    // The panel has no per-application icon to hide, so "Show Dock icon" has no control here; its
    // key keeps its stored value.
    form->addRow(toggle(prefs_, AppPreferences::kShowMenuBarIcon, tr("Show panel icon"), page));
    auto* onboarding = new QGroupBox(tr("Onboarding"), page);
    auto* v = new QVBoxLayout(onboarding);
    auto* again = new QPushButton(tr("Run onboarding again"), onboarding);
    again->setObjectName(QStringLiteral("runOnboardingAgain"));
    connect(again, &QPushButton::clicked, this, [] { runOnboardingAgain(); });
    v->addWidget(again, 0, Qt::AlignLeft);
    form->addRow(onboarding);
    return page;
}

QWidget* SettingsView::securityTab() {
    auto* page = new QWidget;
    auto* form = formPage(page);
    form->addRow(toggle(prefs_, AppPreferences::kTouchIDForMount, tr("Require fingerprint when mounting"), page));
    form->addRow(tr("Audit log path"),
                 pathRow(prefs_, AppPreferences::kAuditLogPath, kAuditLogPlaceholder, tr("audit log path"), page));
    auto* reveal = new QPushButton(tr("Reveal in Passwords and Keys\u2026"), page);
    reveal->setObjectName(QStringLiteral("revealPasswords"));
    // Looked up once, when the tab is built. A program installed while the window is open is
    // noticed only when the window is next created.
    const QString seahorse = QStandardPaths::findExecutable(QStringLiteral("seahorse"));
    reveal->setEnabled(!seahorse.isEmpty());
    if (seahorse.isEmpty()) reveal->setToolTip(tr("Passwords and Keys is not installed."));
    // Started directly, never through a shell; the result is not awaited.
    connect(reveal, &QPushButton::clicked, this, [seahorse] { QProcess::startDetached(seahorse, {}); });
    // The wrapper and its stretch let the button keep its natural width; added to the form
    // directly, it would fill the field column.
    auto* keyringRow = new QWidget(page);
    auto* h = new QHBoxLayout(keyringRow);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(reveal);
    h->addStretch();
    form->addRow(tr("Keyring"), keyringRow);
    return page;
}

QWidget* SettingsView::telemetryTab() {
    auto* page = new QWidget;
    auto* form = formPage(page);
    auto* enable = toggle(prefs_, AppPreferences::kTelemetryEnabled, tr("Enable anonymous telemetry"), page);
    enable->setToolTip(tr("Off by default. No personally identifiable information is ever sent."));
    form->addRow(enable);

    auto* disclosure = new QToolButton(page);
    disclosure->setObjectName(QStringLiteral("whatWeCollect"));
    disclosure->setText(tr("What we collect"));
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setArrowType(Qt::RightArrow);
    disclosure->setCheckable(true);
    disclosure->setAutoRaise(true);
    auto* list = new QWidget(page);
    list->setObjectName(QStringLiteral("collectedList"));
    auto* v = new QVBoxLayout(list);
    v->setContentsMargins(18, 6, 0, 0);
    v->setSpacing(6);
    for (const auto& item : SettingsModel::collectedItems()) {
        v->addWidget(bulletRow(item.negative ? "dialog-cancel" : "emblem-default", tr(item.text), item.negative, list));
    }
    // Matches the button's starting state, unchecked with a right arrow. From then on toggled
    // changes the arrow and the list together, so the two cannot disagree.
    list->setVisible(false);
    connect(disclosure, &QToolButton::toggled, list, [disclosure, list](bool open) {
        disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        list->setVisible(open);
    });
    form->addRow(disclosure);
    form->addRow(list);
    return page;
}

QWidget* SettingsView::bulletRow(const char* icon, const QString& text, bool negative, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* image = new QLabel(row);
    // The icon is a square as tall as one line in the view's font, so it scales with the user's
    // font size.
    const int size = fontMetrics().height();
    image->setPixmap(themeIcon(icon, negative ? QStyle::SP_DialogCancelButton : QStyle::SP_DialogApplyButton)
                         .pixmap(size, size));
    auto* label = plainLabel(text, row);
    label->setFont(QMDesign::Typography::callout());
    if (negative) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, QMDesign::red());
        label->setPalette(p);
    }
    h->addWidget(image);
    h->addWidget(label);
    h->addStretch();
    return row;
}

QWidget* SettingsView::bandwidthTab() {
    auto* page = new QWidget;
    auto* form = formPage(page);
    form->addRow(tr("Upload limit"), limitRow(prefs_, AppPreferences::kUploadLimitKbps, page));
    form->addRow(tr("Download limit"), limitRow(prefs_, AppPreferences::kDownloadLimitKbps, page));
    form->addRow(toggle(prefs_, AppPreferences::kPauseOnMetered, tr("Pause syncing on metered network"), page));
    return page;
}

QWidget* SettingsView::advancedTab() {
    auto* page = new QWidget;
    auto* form = formPage(page);

    auto* segments = new QWidget(page);
    segments->setObjectName(QStringLiteral("appearance"));
    auto* h = new QHBoxLayout(segments);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    auto* group = new QButtonGroup(segments);
    // Exclusive, so checking one segment unchecks the others.
    group->setExclusive(true);
    for (const auto& [title, value] : SettingsModel::appearanceOptions()) {
        auto* b = new QPushButton(segments);
        b->setObjectName(QStringLiteral("appearance.") + QLatin1String(value));
        b->setText(tr(title));
        b->setCheckable(true);
        // The stored value travels with the button, so the handlers compare it and never the
        // translated title.
        b->setProperty("appearanceValue", QString::fromLatin1(value));
        QFont bold = b->font();
        bold.setBold(true);
        // Measured in bold because the chosen segment turns bold; otherwise the segments would
        // change width as the choice moves. A title 50 pixels wide in bold gets a minimum of 82.
        b->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(b->text()) + 32);
        group->addButton(b);
        h->addWidget(b);
    }
    h->addStretch();
    // Sets each button from the stored value, the font included, so the bold follows the
    // preference and not the last click. A stored value that matches none of the three leaves no
    // title in bold.
    auto select = [this, group] {
        const QString stored = model_.appearance();
        for (auto* b : group->buttons()) {
            QSignalBlocker block(b);
            const bool on = b->property("appearanceValue").toString() == stored;
            b->setChecked(on);
            // Dark palettes show a pressed segment faintly: the chosen one is also in bold.
            QFont f = b->font();
            f.setBold(on);
            b->setFont(f);
        }
    };
    select();
    connect(group, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* b) {
        const QString value = b->property("appearanceValue").toString();
        // chooseAppearance() is true only when the value differed and was written, so clicking the
        // current segment neither writes nor applies the look again.
        if (model_.chooseAppearance(value)) applyAppearance(value);
    });
    // Follows changes of the stored appearance from outside this row, a reset for example. It only
    // redraws the segments; applying the look is left to the click handler above.
    connect(&prefs_, &AppPreferences::changed, group, [select](const QString& key) {
        if (key == QLatin1String(AppPreferences::kAppearance)) select();
    });
    form->addRow(tr("Appearance"), segments);
    form->addRow(toggle(prefs_, AppPreferences::kVerboseLogging, tr("Verbose logging"), page));
    form->addRow(tr("Log file path"),
                 pathRow(prefs_, AppPreferences::kLogFilePath, kLogFilePlaceholder, tr("log file path"), page));
    auto* reset = new QPushButton(tr("Reset all settings\u2026"), page);
    reset->setObjectName(QStringLiteral("resetAll"));
    connect(reset, &QPushButton::clicked, this, &SettingsView::confirmReset);
    auto* resetRow = new QWidget(page);
    auto* rh = new QHBoxLayout(resetRow);
    rh->setContentsMargins(0, 0, 0, 0);
    rh->addWidget(reset);
    rh->addStretch();
    form->addRow(tr("Reset"), resetRow);
    return page;
}

void SettingsView::confirmReset() {
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Reset all Quillmere settings?"),
                                tr("Reset all Quillmere settings?"), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("resetConfirmation"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        tr("This cannot be undone. Your mount configurations are stored separately and will not be affected."));
    auto* confirm = box->addButton(tr("Reset All Settings"), QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    // Enter then picks Cancel, so a reset takes a deliberate click or a move of the focus.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // open() returns at once, so the answer arrives here. The box has two buttons, and anything
    // but the destructive one leaves the settings untouched.
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
        if (clicked != confirm) return;
        prefs_.resetAll();
        // The "Launch at login" box passes its change on only when clicked, and a reset is not a
        // click, so the login item has to be switched off separately.
        platform::TaskPool::shared().submit([] { syncLoginItem(false); });
    });
    box->open();
}

QWidget* SettingsView::aboutTab() {
    auto* page = new QWidget;
    auto* form = formPage(page);
    auto secondary = [page](const QString& text, const char* name) {
        auto* l = plainLabel(text, page);
        l->setObjectName(QString::fromLatin1(name));
        // Secondary text: the palette's placeholder colour, so it follows the appearance.
        l->setForegroundRole(QPalette::PlaceholderText);
        // Lets the user select and copy the version or build text.
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return l;
    };
    form->addRow(tr("Version"), secondary(model_.versionText(), "version"));
    form->addRow(tr("Build"), secondary(model_.buildText(), "build"));
    auto* check = new QPushButton(tr("Check for Updates\u2026"), page);
    check->setObjectName(QStringLiteral("checkForUpdates"));
    connect(check, &QPushButton::clicked, this, [] { UpdaterManager::shared().checkForUpdates(); });
    form->addRow(tr("Updates"), check);
    auto* licences = new QPushButton(tr("Open Source Licences\u2026"), page);
    licences->setObjectName(QStringLiteral("licences"));
    connect(licences, &QPushButton::clicked, this, [this] { showLicences(); });
    form->addRow(tr("Acknowledgements"), licences);
    // The form would stretch both buttons across the field column; Maximum holds them to their
    // size hint.
    for (auto* b : {check, licences}) b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return page;
}

// The component list is one translatable string with a line per component, so a new component
// changes the source text that translations are keyed on. The box does not block the caller and
// deletes itself when closed.
void SettingsView::showLicences() {
    auto* box = new QMessageBox(QMessageBox::Information, tr("Open Source Licences"),
                                tr("Quillmere is built with these open source components:"), QMessageBox::Close, this);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        tr("Qt 6 (LGPL 3)\nSQLite (public domain)\nOpenSSL 3 (Apache 2.0)\nlibcurl (curl licence)\nlibxml2 (MIT)\n"
           "libssh (LGPL 2.1)\nSamba libsmbclient (GPL 3)\nlibfuse 3 (LGPL 2.1)\nlibsecret (LGPL 2.1)\n"
           "systemd sd-bus (LGPL 2.1)\nICU (Unicode licence)\nnlohmann/json (MIT)\n"
           "Adwaita icon theme symbols, the GNOME Project (CC BY-SA 3.0 or LGPL 3)"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// ---- the single window

void openSettingsWindow(QWidget* anchor) {
    // The window deletes itself on close, and QPointer then turns null, so the next call builds a
    // fresh one. A plain pointer would be left dangling.
    static QPointer<QWidget> window;
    if (!window) {
        window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("settingsWindow"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(SettingsView::tr("Settings"));
        // The window owns this object as well as the view that refers to it. Qt does not promise
        // which child goes first, so the view's destructor must not use the preferences.
        auto* prefs = new AppPreferences(platform::Defaults::standard(), window);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SettingsView(*prefs, AppVersionInfo::current(), window));
        window->resize(window->sizeHint().expandedTo(QSize(520, 380)));
        auto* close = new QShortcut(QKeySequence::Close, window);
        QObject::connect(close, &QShortcut::activated, window, &QWidget::close);
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
        QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);
        // Runs only for a new window, so one that is already open stays where the user put it.
        // With an anchor centred on (800, 500) and a window of 520 by 380, the top left corner
        // goes to (540, 310). Without a visible anchor the placement is left to the platform.
        if (anchor && anchor->isVisible()) {
            QRect a = anchor->frameGeometry();
            window->move(a.center() - QPoint(window->width() / 2, window->height() / 2));
        }
    }
    // Done for new and existing windows alike, so a second call brings the open one to the front.
    window->show();
    window->raise();
    window->activateWindow();
}

namespace {

void runOnboardingAgain() {
    // The restart comes before the post, so whoever reacts to the notification finds the
    // coordinator already restarted.
    OnboardingCoordinator::shared().restart();
    platform::NotificationCenter::defaultCenter().post("quillmere.showOnboarding");
}

}  // namespace

}  // namespace qm::ui
