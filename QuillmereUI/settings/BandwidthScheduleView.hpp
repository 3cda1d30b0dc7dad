#pragma once
// The Bandwidth tab: the metered-network switch and the schedule's throttle windows, two presets
// ("Full speed", "Throttled") and a small sheet that appends a window. The schedule belongs to the
// settings sheet (it is saved with the sheet); only the metered switch writes a key at once.

#include "Platform/Defaults.hpp"
#include "QuillmereCore/BandwidthSchedule.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QDialog;
class QLabel;
class QSpinBox;
class QVBoxLayout;

namespace qm::ui {

// How a window reads in its row, and the windows this editor makes.
struct BandwidthWindowText {
    // Each day code capitalised ("FRI" reads "Fri"), joined with ", ".
    static QString dayLabel(const BandwidthSchedule::ScheduleWindow& w);
    // "22:00 – 07:00", or "All day" when either end is missing.
    static QString timeRange(const BandwidthSchedule::ScheduleWindow& w);
    // "↑2048 kbps  ↓∞": 0 is no limit.
    static QString limitLabel(const BandwidthSchedule::ScheduleWindow& w);
    // Every day, from and to whole hours, one limit both ways.
    static BandwidthSchedule::ScheduleWindow everyDay(int fromHour, int toHour, std::int64_t limitKbps);
    // The "Throttled" preset's window: nightly 22:00 to 07:00 at 2048 kbit/s.
    static BandwidthSchedule::ScheduleWindow nightly();
};

// One line of the window list.
class BandwidthWindowRow : public QWidget {
    Q_OBJECT
public:
    explicit BandwidthWindowRow(const BandwidthSchedule::ScheduleWindow& window, QWidget* parent = nullptr);
};

// The add-window sheet's content: from and to hours and one limit; "Add" appends the window.
class AddBandwidthWindowView : public QWidget {
    Q_OBJECT
public:
    AddBandwidthWindowView(std::function<void(BandwidthSchedule::ScheduleWindow)> onAdd,
                           std::function<void()> onClose, QWidget* parent = nullptr);
    QSpinBox* fromHour() const { return from_; }
    QSpinBox* toHour() const { return to_; }
    QSpinBox* limit() const { return limit_; }
    void add();

private:
    std::function<void(BandwidthSchedule::ScheduleWindow)> onAdd_;
    std::function<void()> onClose_;
    QSpinBox* from_;
    QSpinBox* to_;
    QSpinBox* limit_;
};

class BandwidthScheduleView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kPauseOnMetered = "pauseOnMetered_";

    // `get` and `set` bind the host's schedule; `suite` receives the metered key (none: not written),
    // on a worker, the switches in the order they were made.
    BandwidthScheduleView(std::function<BandwidthSchedule()> get, std::function<void(BandwidthSchedule)> set,
                          std::string mountUUID, std::shared_ptr<platform::Defaults> suite, QWidget* parent = nullptr);
    // An add sheet still open goes first, while the editor its buttons call is whole.
    ~BandwidthScheduleView() override;

    // Re-reads the bound schedule (after the host changed it).
    void refresh();
    void setMetered(bool on);
    void fullSpeed();
    void throttled();
    void openAddSheet();
    QDialog* addSheet() const { return addSheet_; }
    QCheckBox* meteredToggle() const { return metered_; }
    // Why the metered key could not be written, as shown under the switch; empty when it was.
    QString meteredProblem() const;
    // The rows shown, in order.
    QList<BandwidthWindowRow*> rows() const;

private:
    void change(const std::function<void(BandwidthSchedule&)>& f);

    std::function<BandwidthSchedule()> get_;
    std::function<void(BandwidthSchedule)> set_;
    std::string mountUUID_;
    std::shared_ptr<platform::Defaults> suite_;
    QCheckBox* metered_;
    QLabel* meteredProblem_;
    QVBoxLayout* windows_;
    QPointer<QDialog> addSheet_;
};

}  // namespace qm::ui
