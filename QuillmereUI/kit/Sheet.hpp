#pragma once
// Sheets over a window and the separator lines between their parts.

#include <QDialog>
#include <QFrame>
#include <QString>
#include <QWidget>

namespace qm::ui {

// A horizontal separator line.
QFrame* makeDivider(QWidget* parent);

// A window-modal sheet of a fixed size over `parent`, holding `content`; deleted when closed.
QDialog* makeSheet(QWidget* parent, QWidget* content, QSize size, const QString& objectName);

}  // namespace qm::ui
