#pragma once
// Two versions of a text side by side, one line per row, paired by position. Unchanged stretches fold
// away except three lines of context around each changed line; a fold opens when clicked and stays
// open. The pairing and the folding are pure functions the view first evaluates on a worker.

#include "QuillmereUI/files/TextDiffModel.hpp"

#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>

class QListView;

namespace qm::ui {

// Draws a line row as two halves (number and text each, tinted when changed; long lines wrap at the
// character) and a fold row as its centred text. Only the visible part of a long line is drawn.
class TextDiffDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TextDiffDelegate(const TextDiffModel* model, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    struct Metrics {
        int charWidth, lineHeight, ascent, numberWidth, halfWidth, textWidth, charsPerLine;
    };
    Metrics metrics(int rowWidth) const;
    const TextDiffModel* model_;
    QFont mono_;
    QFont numbers_;
};

class TextDiffView : public QWidget {
    Q_OBJECT
public:
    TextDiffView(const QString& oldText, const QString& newText, const QString& filename, QWidget* parent = nullptr);

    TextDiffModel* model() const { return model_; }
    QListView* list() const { return list_; }

signals:
    // "Close" was pressed.
    void closeRequested();

private:
    TextDiffModel* model_;
    QListView* list_;
};

}  // namespace qm::ui
