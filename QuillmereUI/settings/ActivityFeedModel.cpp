/*
 * Holds one mount's activity as two lists, loaded history and live events, and derives from them
 * what a view shows.
 */
#include "QuillmereUI/settings/ActivityFeedModel.hpp"

#include <QLocale>
#include <QStringList>

namespace qm::ui {

bool ActivityFeedModel::intake(const SyncQueue::SyncEvent& event) {
    if (event.mountUUID != mountUUID_) return false;
    liveEvents_.push_back(event);
    // One event goes in and at most one comes out, so the list keeps the newest `kLimit` events.
    if (liveEvents_.size() > kLimit) liveEvents_.pop_front();
    return true;
}

void ActivityFeedModel::historyLoaded(std::vector<AuditLog::AuditEvent> events) {
    events_ = std::move(events);
    isLoadingHistory_ = false;
}

// Loading wins even when live events have already arrived.
ActivityFeedModel::Content ActivityFeedModel::content() const {
    if (isLoadingHistory_) return Content::loading;
    return events_.empty() && liveEvents_.empty() ? Content::empty : Content::list;
}

QString ActivityFeedModel::itemName(const std::string& itemID) {
    const QString id = QString::fromStdString(itemID);
    const QStringList pieces = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "docs/a.txt/" gives "a.txt"; an id of slashes alone has no pieces and is returned whole.
    return pieces.isEmpty() ? id : pieces.last();
}

const char* ActivityFeedModel::opIcon(const std::string& opType) {
    if (opType == "upload") return "arrow.up.circle.fill";
    if (opType == "delete") return "trash.circle.fill";
    if (opType == "move") return "arrow.right.circle.fill";
    return "circle.fill";
}

QString ActivityFeedModel::liveDetail(const SyncQueue::SyncEvent& event) {
    // With an English locale, an upload of 1,500,000 bytes reads "upload · 1.5 MB".
    return QString::fromStdString(event.opType) + QStringLiteral(" \u00B7 ") +
           QLocale().formattedDataSize(event.bytesTransferred, 1, QLocale::DataSizeSIFormat);
}

}  // namespace qm::ui
