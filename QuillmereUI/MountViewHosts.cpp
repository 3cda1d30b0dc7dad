/*
 * Small builders for widgets that several views share.
 */
#include "QuillmereUI/MountViewHosts.hpp"

#include <QVBoxLayout>

namespace qm::ui {

QFrame* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QDialog* makeSheet(QWidget* parent, QWidget* content, QSize size, const QString& objectName) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(objectName);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setFixedSize(size);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    // The sheet takes ownership of the content and deletes it on closing, so it must be
    // heap-allocated. The sheet is returned unshown; the caller opens it.
    content->setParent(sheet);
    layout->addWidget(content);
    return sheet;
}

}  // namespace qm::ui
