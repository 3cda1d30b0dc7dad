/*
 * Edits a mount's bandwidth schedule: a switch for metered networks, a list of throttle windows,
 * two presets and a sheet that adds a window. The view keeps no schedule of its own. Each edit
 * goes through change(), which reads with get_, modifies, writes with set_ and then rebuilds the
 * display from a fresh read. The metered switch is also written to the defaults in the background,
 * and a failure there appears as red text below it.
 */
#include "QuillmereUI/settings/BandwidthScheduleView.hpp"

#include "Platform/ErrorText.hpp"

#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// "MON" and "mon" both become "Mon". The check keeps an empty word from being indexed.
QString capitalised(const std::string& word) {
    QString w = QString::fromStdString(word).toLower();
    if (!w.isEmpty()) w[0] = w[0].toUpper();
    return w;
}

// The form in which everyDay() stores a window's ends: 7 becomes "07:00".
QString hourText(int hour) { return QString::asprintf("%02d:00", hour); }

// An hour of the day, shown with two digits ("07").
class HourStepper : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    // Changes the display alone; typed text is still parsed by QSpinBox, so "7" and "07" both give
    // 7.
    QString textFromValue(int value) const override { return QString::asprintf("%02d", value); }
};

QLabel* label(const QString& text, const QFont& font, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    // Day names, times and error messages come from data, so any markup in them is shown
    // literally.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    return l;
}

}  // namespace

QString BandwidthWindowText::dayLabel(const BandwidthSchedule::ScheduleWindow& w) {
    QStringList days;
    for (const auto& d : w.days) days << capitalised(d);
    return days.join(QStringLiteral(", "));
}

QString BandwidthWindowText::timeRange(const BandwidthSchedule::ScheduleWindow& w) {
    // Both ends are needed for a range; a window that lacks either one reads as all day.
    if (!w.from || !w.to) return QObject::tr("All day");
    return QString::fromStdString(*w.from) + QStringLiteral(" \u2013 ") + QString::fromStdString(*w.to);
}

QString BandwidthWindowText::limitLabel(const BandwidthSchedule::ScheduleWindow& w) {
    // Zero stands for no limit and is shown as an infinity sign; other values are shown in kbps.
    auto part = [](std::int64_t kbps) {
        return kbps == 0 ? QStringLiteral("\u221E") : QString::number(kbps) + QStringLiteral(" kbps");
    };
    return QStringLiteral("\u2191") + part(w.upKbps) + QStringLiteral("  \u2193") + part(w.downKbps);
}

// Uses one limit for both directions. The hours are taken as given, so the start may be later than
// the end: 22 and 7 give "22:00" and "07:00".
BandwidthSchedule::ScheduleWindow BandwidthWindowText::everyDay(int fromHour, int toHour, std::int64_t limitKbps) {
    return {{"mon", "tue", "wed", "thu", "fri", "sat", "sun"},
            hourText(fromHour).toStdString(),
            hourText(toHour).toStdString(),
            limitKbps,
            limitKbps};
}

// The same values that the add sheet starts with.
BandwidthSchedule::ScheduleWindow BandwidthWindowText::nightly() { return everyDay(22, 7, 2048); }

BandwidthWindowRow::BandwidthWindowRow(const BandwidthSchedule::ScheduleWindow& window, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("BandwidthWindowRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    const QFont& callout = QMDesign::Typography::callout();
    const QString dayText = BandwidthWindowText::dayLabel(window);
    // Elided to the label's fixed width of 120; the tooltip keeps the full list of days.
    auto* days = label(QFontMetrics(callout).elidedText(dayText, Qt::ElideRight, 120), callout, this);
    days->setObjectName(QStringLiteral("days"));
    days->setToolTip(dayText);
    days->setFixedWidth(120);
    auto* range = label(BandwidthWindowText::timeRange(window), callout, this);
    range->setObjectName(QStringLiteral("timeRange"));
    // Fixed widths for the days and the range keep the columns aligned from row to row.
    range->setFixedWidth(120);
    range->setForegroundRole(QPalette::PlaceholderText);
    // Digits of the UI font are of one width, so the limits line up.
    auto* limit = label(BandwidthWindowText::limitLabel(window), callout, this);
    limit->setObjectName(QStringLiteral("limit"));
    row->addWidget(days);
    row->addWidget(range);
    row->addStretch();
    row->addWidget(limit);
}

AddBandwidthWindowView::AddBandwidthWindowView(std::function<void(BandwidthSchedule::ScheduleWindow)> onAdd,
                                               std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), onAdd_(std::move(onAdd)), onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("AddBandwidthWindowView"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(32, 32, 32, 32);
    stack->setSpacing(24);
    stack->addWidget(label(tr("Add Bandwidth Window"), QMDesign::Typography::title3(), this), 0, Qt::AlignHCenter);
    auto stepper = [&](const QString& prefix, int min, int max, int step, int value) {
        // The minimum tells the two kinds apart: hour fields start at 0 and get two digits, while
        // the limit starts at 128 and gets a plain box.
        auto* box = min == 0 ? new HourStepper(this) : new QSpinBox(this);
        box->setRange(min, max);
        box->setSingleStep(step);
        box->setValue(value);
        box->setPrefix(prefix);
        // The visible prefix doubles as the accessible name without its colon: "From: " becomes
        // "From".
        box->setAccessibleName(QString(prefix).remove(QLatin1Char(':')).trimmed());
        stack->addWidget(box, 0, Qt::AlignHCenter);
        return box;
    };
    from_ = stepper(tr("From: "), 0, 23, 1, 22);
    to_ = stepper(tr("To: "), 0, 23, 1, 7);
    for (auto* hour : {from_, to_}) {
        hour->setObjectName(hour == from_ ? QStringLiteral("fromHour") : QStringLiteral("toHour"));
        hour->setSuffix(QStringLiteral(":00"));
        hour->setMinimumWidth(140);
    }
    // With a minimum of 128, the sheet cannot produce a limit of 0, which would mean no limit.
    limit_ = stepper(tr("Limit: "), 128, 102400, 128, 2048);
    limit_->setObjectName(QStringLiteral("limit"));
    limit_->setSuffix(tr(" kbps"));
    limit_->setGroupSeparatorShown(false);
    limit_->setStepType(QAbstractSpinBox::DefaultStepType);
    limit_->setMinimumWidth(180);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto* addButton = new QPushButton(tr("Add"), this);
    addButton->setObjectName(QStringLiteral("add"));
    // Push buttons in a dialog are auto-default; turning that off for both keeps Return in a
    // number field from pressing one of them.
    addButton->setAutoDefault(false);
    cancel->setAutoDefault(false);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(addButton);
    buttons->addStretch();
    stack->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, [this] { onClose_(); });
    connect(addButton, &QPushButton::clicked, this, &AddBandwidthWindowView::add);
}

// Closing comes last because it closes the sheet that holds this view; the values have been handed
// over by then.
void AddBandwidthWindowView::add() {
    onAdd_(BandwidthWindowText::everyDay(from_->value(), to_->value(), limit_->value()));
    onClose_();
}

BandwidthScheduleView::BandwidthScheduleView(std::function<BandwidthSchedule()> get,
                                             std::function<void(BandwidthSchedule)> set, std::string mountUUID,
                                             std::shared_ptr<platform::Defaults> suite, QWidget* parent)
    : QWidget(parent), get_(std::move(get)), set_(std::move(set)), mountUUID_(std::move(mountUUID)),
      suite_(std::move(suite)) {
    setObjectName(QStringLiteral("BandwidthScheduleView"));
    setMinimumWidth(420);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(16);
    stack->addWidget(label(tr("Bandwidth Schedule"), QMDesign::Typography::headline(), this));
    metered_ = new QCheckBox(tr("Pause on metered network"), this);
    metered_->setObjectName(QStringLiteral("metered"));
    // clicked is sent for user action and not for setChecked(), so refresh() can set the box
    // without writing the value back.
    connect(metered_, &QCheckBox::clicked, this, &BandwidthScheduleView::setMetered);
    stack->addWidget(metered_);
    meteredProblem_ = label(QString(), QMDesign::Typography::caption(), this);
    meteredProblem_->setObjectName(QStringLiteral("meteredProblem"));
    meteredProblem_->setWordWrap(true);
    QPalette warn = meteredProblem_->palette();
    warn.setColor(QPalette::WindowText, QMDesign::red());
    meteredProblem_->setPalette(warn);
    meteredProblem_->hide();
    stack->addWidget(meteredProblem_);
    stack->addWidget(makeDivider(this));
    // A layout of its own, so that refresh() can empty and refill it without touching the widgets
    // around it.
    windows_ = new QVBoxLayout;
    windows_->setSpacing(16);
    stack->addLayout(windows_);
    stack->addWidget(makeDivider(this));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto button = [&](const QString& title, const char* name, void (BandwidthScheduleView::*action)()) {
        auto* b = new QPushButton(title, this);
        b->setObjectName(QLatin1String(name));
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, action);
        return b;
    };
    buttons->addWidget(button(tr("Full speed"), "fullSpeed", &BandwidthScheduleView::fullSpeed));
    buttons->addWidget(button(tr("Throttled"), "throttled", &BandwidthScheduleView::throttled));
    buttons->addStretch();
    buttons->addWidget(button(tr("Add window"), "addWindow", &BandwidthScheduleView::openAddSheet));
    stack->addLayout(buttons);
    stack->addStretch();
    refresh();
}

// The sheet's callbacks capture this view, so the sheet is deleted here, while the view's members
// still exist. If it is already gone, the pointer is null and the delete does nothing.
BandwidthScheduleView::~BandwidthScheduleView() {
    delete addSheet_.data();
}

void BandwidthScheduleView::refresh() {
    const BandwidthSchedule s = get_();
    metered_->setChecked(s.meteredPause);
    // takeAt() hands over the layout item but leaves its widget a child of this view, so both have
    // to be disposed of. The widget is hidden at once because deleteLater() acts only after
    // control returns to the event loop.
    while (auto* item = windows_->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (s.windows.empty()) {
        auto* empty =
            label(tr("No throttle windows \u2014 full speed at all times."), QMDesign::Typography::callout(), this);
        empty->setObjectName(QStringLiteral("emptyWindows"));
        empty->setForegroundRole(QPalette::PlaceholderText);
        // The placeholder sits in the same layout as the rows, so the next refresh() clears it in
        // the same way.
        windows_->addWidget(empty);
        return;
    }
    for (const auto& w : s.windows) windows_->addWidget(new BandwidthWindowRow(w, this));
}

QList<BandwidthWindowRow*> BandwidthScheduleView::rows() const {
    QList<BandwidthWindowRow*> out;
    for (int i = 0; i < windows_->count(); ++i) {
        // The cast leaves out the placeholder, so an empty schedule gives an empty list.
        if (auto* row = qobject_cast<BandwidthWindowRow*>(windows_->itemAt(i)->widget())) out << row;
    }
    return out;
}

// Starts from a fresh read, so fields that f does not touch keep their stored values. refresh()
// reads again right after set_, so set_ must have taken effect when it returns, or the old state
// is shown.
void BandwidthScheduleView::change(const std::function<void(BandwidthSchedule&)>& f) {
    BandwidthSchedule s = get_();
    f(s);
    set_(std::move(s));
    refresh();
}

void BandwidthScheduleView::setMetered(bool on) {
    change([on](BandwidthSchedule& s) { s.meteredPause = on; });
    // Without a defaults store, the schedule is the one place the switch is saved.
    if (!suite_) return;
    // The queue is named after the defaults file, so quick clicks are written in the order they
    // were made and the last one wins. The write holds its own copies of the store and the key and
    // leaves the widget alone.
    runInOrder(
        *OrderedQueue::named("defaults:" + suite_->file().string()), this,
        [suite = suite_, key = kPauseOnMetered + mountUUID_, on] { suite->setBool(key, on); },
        [this] { meteredProblem_->hide(); },
        [this](std::exception_ptr error) {
            // A failed write changes the message alone: the schedule and the checkbox keep the new
            // state. The next successful write hides it.
            meteredProblem_->setText(tr("Could not save the setting: %1")
                                         .arg(QString::fromStdString(platform::errorDescription(error))));
            meteredProblem_->show();
        });
}

QString BandwidthScheduleView::meteredProblem() const {
    // isVisibleTo() asks whether the label would show if this view were shown, so the answer is
    // right before the window opens. A hidden label may still hold an old message, which is not
    // returned.
    return meteredProblem_->isVisibleTo(this) ? meteredProblem_->text() : QString();
}

void BandwidthScheduleView::fullSpeed() {
    // Removes the windows and leaves the metered setting as it was.
    change([](BandwidthSchedule& s) { s.windows.clear(); });
}

void BandwidthScheduleView::throttled() {
    // Replaces the whole list, so pressing the button twice still leaves one window.
    change([](BandwidthSchedule& s) { s.windows = {BandwidthWindowText::nightly()}; });
}

void BandwidthScheduleView::openAddSheet() {
    // One sheet at a time: the pointer is null again once the sheet has been destroyed.
    if (addSheet_) return;
    auto* content = new AddBandwidthWindowView(
        [this](BandwidthSchedule::ScheduleWindow w) {
            // Appends at the end with no check for windows that are equal or overlap.
            change([&w](BandwidthSchedule& s) { s.windows.push_back(std::move(w)); });
        },
        [this] {
            // Reads addSheet_ when called, not when created, since the pointer is set only after
            // the content exists.
            if (addSheet_) addSheet_->close();
        });
    addSheet_ = makeSheet(this, content, QSize(320, 260), QStringLiteral("addWindowSheet"));
    addSheet_->open();
}

}  // namespace qm::ui
