#pragma once
// The rows of the file browser: the badge of a content policy, and the delegate that draws an item
// (kind symbol, name, size, history button for files, policy badge that opens the policy menu) and
// turns clicks on those hit areas into requests.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <QColor>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

namespace qm::ui {

class FileBrowserModel;

// What a row's badge says for a rule (none: the item has no rule and is online only).
struct PolicyBadge {
    QString text;
    QColor colour;
};
PolicyBadge policyBadge(const std::optional<SyncRule>& rule);

// The three policies the row's menu offers, in order, with their titles.
struct PolicyChoice {
    const char* title;
    ContentPolicy policy;
};
const std::vector<PolicyChoice>& policyChoices();

class FileBrowserRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit FileBrowserRowDelegate(const FileBrowserModel* browser, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where the row's controls sit within its rectangle (no history button for a folder).
    struct HitAreas {
        QRect history;  // empty for a folder
        QRect badge;
    };
    HitAreas hitAreas(const QRect& rowRect, int row) const;

signals:
    void rowActivated(int row);
    void historyRequested(int row);
    // The badge was clicked; `anchor` is the badge's bottom-left corner in global coordinates.
    void policyMenuRequested(int row, QPoint anchor);

private:
    const FileBrowserModel* browser_;
};

}  // namespace qm::ui
