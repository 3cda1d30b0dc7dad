/*
 * Wraps a content widget in a fixed-size, window-modal dialog and makes separator lines. The
 * dialog is returned unopened, so the caller shows it, and it owns the content from then on.
 */
#include "QuillmereUI/kit/Sheet.hpp"

#include <QCoreApplication>
#include <QVBoxLayout>

#include <utility>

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
    // Closing destroys the dialog along with its content, so a caller that keeps a pointer to
    // either needs a guarded one.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setFixedSize(size);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    content->setParent(sheet);
    layout->addWidget(content);
    // The sheet's name for screen readers: the content's own title, else what the sheet is for.
    static const std::pair<const char*, const char*> titles[] = {
        {"addSheet", QT_TRANSLATE_NOOP("Sheet", "Add Mount")},
        {"settingsSheet", QT_TRANSLATE_NOOP("Sheet", "Mount Settings")},
        {"addWindowSheet", QT_TRANSLATE_NOOP("Sheet", "Add Bandwidth Window")},
        {"revealSheet", QT_TRANSLATE_NOOP("Sheet", "Credential")},
        {"importSheet", QT_TRANSLATE_NOOP("Sheet", "Import")},
        {"versionHistorySheet", QT_TRANSLATE_NOOP("Sheet", "Version History")},
        {"diffSheet", QT_TRANSLATE_NOOP("Sheet", "Compare")}};
    QString title = content->windowTitle();
    for (const auto& [name, text] : titles) {
        // A title set by the content wins, and the first match ends further lookups because the
        // title is no longer empty. Untitled content in "diffSheet" gets the translation of
        // "Compare"; an unlisted name leaves the title empty.
        if (title.isEmpty() && objectName == QLatin1String(name)) title = QCoreApplication::translate("Sheet", text);
    }
    sheet->setWindowTitle(title);
    return sheet;
}

}  // namespace qm::ui
