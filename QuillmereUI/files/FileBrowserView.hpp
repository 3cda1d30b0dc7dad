#pragma once
// Walks one mount's remote folders inside the application: a crumb bar for the folder being browsed,
// its items (folders first, then by name) with their content policies, and a file's version history
// in a sheet. Hosted by whoever passes a mount; the application's own pages do not embed it.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereUI/files/FileBrowserModel.hpp"

#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QListView;
class QStackedWidget;
class QDialog;
class QPushButton;

namespace qm::ui {

class FileBrowserRowDelegate;

class FileBrowserView : public QWidget {
    Q_OBJECT
public:
    explicit FileBrowserView(const Mount& mount, AdapterSource source = factoryAdapterSource(),
                             QWidget* parent = nullptr);

    FileBrowserModel* model() const { return model_; }
    QListView* list() const { return list_; }
    FileBrowserRowDelegate* rowDelegate() const { return delegate_; }
    // The crumb buttons, root first.
    QList<QPushButton*> crumbs() const;
    // Which content variant shows: "loading", "error", "list" or "empty".
    QString contentVariant() const;
    QString errorText() const;
    const std::optional<QMItemMetadata>& historyItem() const { return historyItem_; }
    bool showVersionHistory() const { return showVersionHistory_; }
    QDialog* historySheet() const { return historySheet_; }

    // The history action of a row: opens the version history of the item's path in a sheet.
    void showHistory(int row);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildCrumbs();
    void updateContent();
    void openPolicyMenu(int row, QPoint anchor);

    FileBrowserModel* model_;
    FileBrowserRowDelegate* delegate_;
    QHBoxLayout* crumbRow_;
    QStackedWidget* content_;
    QLabel* error_;
    QListView* list_;
    bool started_ = false;
    std::optional<QMItemMetadata> historyItem_;
    bool showVersionHistory_ = false;
    QDialog* historySheet_ = nullptr;
};

}  // namespace qm::ui
