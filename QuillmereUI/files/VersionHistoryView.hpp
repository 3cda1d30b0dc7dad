#pragma once
// The server-side versions of one remote file, in the order the storage gives them, the current one
// marked; every other version can be compared with the current file or restored after confirmation.

#include "QuillmereUI/files/VersionHistoryModel.hpp"

#include <QStyledItemDelegate>
#include <QWidget>

class QLabel;
class QListView;
class QMessageBox;
class QStackedWidget;
class QDialog;

namespace qm::ui {

class TextDiffView;

// Draws a version row (date, "Current" badge, size; "Compare" and "Restore" for other versions) and
// turns clicks on its buttons into requests.
class VersionRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit VersionRowDelegate(const VersionHistoryModel* model, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    struct Buttons {
        QRect compare, restore;  // empty for the current version
    };
    Buttons buttons(const QRect& rowRect, int row) const;

signals:
    void compareRequested(int row);
    void restoreRequested(int row);

private:
    const VersionHistoryModel* model_;
};

class VersionHistoryView : public QWidget {
    Q_OBJECT
public:
    VersionHistoryView(const Mount& mount, const QMPath& path, AdapterSource source = factoryAdapterSource(),
                       QWidget* parent = nullptr);

    VersionHistoryModel* model() const { return model_; }
    QListView* list() const { return list_; }
    VersionRowDelegate* rowDelegate() const { return delegate_; }
    // "loading", "error", "list" or "empty".
    QString contentVariant() const;
    QString errorText() const;
    QString emptyHint() const;
    QMessageBox* restoreConfirmation() const { return confirmation_; }
    QDialog* diffSheet() const { return diffSheet_; }
    TextDiffView* diffView() const { return diffView_; }

signals:
    // "Done" was pressed.
    void doneRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updateContent();
    void askToRestore();
    void showDiff();

    VersionHistoryModel* model_;
    VersionRowDelegate* delegate_;
    QStackedWidget* content_;
    QLabel* error_;
    QLabel* hint_;
    QListView* list_;
    QMessageBox* confirmation_ = nullptr;
    QDialog* diffSheet_ = nullptr;
    TextDiffView* diffView_ = nullptr;
    bool started_ = false;
};

}  // namespace qm::ui
