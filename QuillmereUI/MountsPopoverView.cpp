/*
 * Builds the compact panel: mount rows, recent audit events and three buttons. The mounts are
 * fixed at construction, while the events are read in the background and added once they arrive.
 * Button actions are left to callbacks that the owner sets.
 */
#include "QuillmereUI/MountsPopoverView.hpp"

#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereUI/QMDesign.hpp"
#include "QuillmereUI/QMMountRow.hpp"
#include "QuillmereUI/UIThread.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qm::ui {

MountsPopoverView::MountsPopoverView(std::vector<Mount> mounts, QWidget* parent)
    : QWidget(parent), activity_(new QVBoxLayout) {
    setObjectName(QStringLiteral("MountsPopoverView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    auto* rows = new QVBoxLayout;
    rows->setContentsMargins(16, 0, 16, 0);
    if (mounts.empty()) {
        auto* none = new QLabel(tr("No mounts configured"), this);
        none->setForegroundRole(QPalette::PlaceholderText);
        rows->addWidget(none, 0, Qt::AlignCenter);
    }
    // Both callbacks are left empty here, so unlike the rows in the mounts window these do not
    // trigger a reload.
    for (auto& m : mounts) rows->addWidget(new QMMountRow(m, QMMountRow::Size::compact, {}, {}, this));
    layout->addLayout(rows);

    auto* header = new QLabel(tr("RECENT ACTIVITY"), this);
    header->setFont(QMDesign::sectionHeaderStyle());
    header->setForegroundRole(QPalette::PlaceholderText);
    header->setContentsMargins(16, 8, 16, 0);
    layout->addWidget(header);
    activity_->setContentsMargins(16, 0, 16, 0);
    // Placed while still empty, to hold the spot under the header until the events arrive.
    layout->addLayout(activity_);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 0, 16, 0);
    auto* pause = new QPushButton(tr("Pause All"), this);
    auto* open = new QPushButton(tr("Open"), this);
    auto* quit = new QPushButton(tr("Quit"), this);
    buttons->addWidget(pause);
    buttons->addStretch();
    buttons->addWidget(open);
    buttons->addWidget(quit);
    layout->addLayout(buttons);
    // The callbacks are looked up at the click, not now, so the owner can set them after
    // construction. A button whose callback is unset does nothing.
    connect(pause, &QPushButton::clicked, this, [this] { if (pauseAll) pauseAll(); });
    connect(open, &QPushButton::clicked, this, [this] { if (openApp) openApp(); });
    connect(quit, &QPushButton::clicked, this, [this] { if (quitApp) quitApp(); });
    loadRecentActivity();
}

// Asks for up to five events across mounts, since no UUID is passed. Labels are appended without
// clearing, so a second call would list events twice; the constructor calls it once.
void MountsPopoverView::loadRecentActivity() {
    runInBackground(
        this, [] { return AuditLog::shared().recentEvents(5); },
        [this](std::vector<AuditLog::AuditEvent> events) {
            for (const auto& e : events) {
                auto* l = new QLabel(QString::fromStdString(e.eventType), this);
                // Plain text keeps Qt from reading markup in a stored event type as rich text.
                l->setTextFormat(Qt::PlainText);
                l->setFont(QMDesign::Typography::caption());
                activity_->addWidget(l);
            }
        });
}

}  // namespace qm::ui
