/*
 * The constructor keeps the port, the selection callbacks and the daemon for the view and fills it
 * with a single stacked widget.
 */
#include "QuillmereUI/TailscalePeerPickerView.hpp"

#include <QStackedWidget>
#include <QVBoxLayout>

namespace qm::ui {

// A null daemon selects the shared one. Only the pointer is kept, so a daemon passed in must live
// as long as the view uses it.
TailscalePeerPickerView::TailscalePeerPickerView(int protocolPort, std::function<QString()> selectedIP,
                                                 std::function<void(const QString&)> onSelect,
                                                 TailscaleDaemon* daemon, QWidget* parent)
    : QWidget(parent), protocolPort_(protocolPort), selectedIP_(std::move(selectedIP)), onSelect_(std::move(onSelect)),
      daemon_(daemon ? daemon : &TailscaleDaemon::shared()), stack_(new QStackedWidget(this)) {
    (new QVBoxLayout(this))->addWidget(stack_);
}

void TailscalePeerPickerView::refreshSelection() {}
void TailscalePeerPickerView::showEvent(QShowEvent* event) { QWidget::showEvent(event); }

}  // namespace qm::ui
