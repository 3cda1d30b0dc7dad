#pragma once
// The dialog for a sync conflict on one file: the server's version and the local conflict copy with
// their names, sizes and ages, and three choices that call back whoever presents it. It performs none
// of them and does not close itself.

#include "QuillmereUI/kit/LoadTickets.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace qm::ui {

// What a row says about one local file, read from the file system (absent parts are left out).
struct FileFacts {
    QString name;                  // the last path component
    std::optional<QString> size;   // only for a readable file of at least one byte
    std::optional<QString> age;    // the time since its last change, relative to now
};
FileFacts readFileFacts(const QString& localPath);

class ConflictResolutionView : public QWidget {
    Q_OBJECT
public:
    ConflictResolutionView(QString originalPath, QString conflictPath, std::function<void()> onKeepBoth,
                           std::function<void()> onKeepRemote, std::function<void()> onKeepLocal,
                           QWidget* parent = nullptr);

    QPushButton* keepBothButton() const { return keepBoth_; }
    QPushButton* keepRemoteButton() const { return keepRemote_; }
    QPushButton* keepLocalButton() const { return keepLocal_; }
    // The texts of a row (0: "Remote (server)", 1: "Local copy"): label, name, size, age; absent
    // parts are empty.
    QStringList rowTexts(int row) const;

protected:
    // The files are read each time the dialog is shown (on a worker), never while painting.
    void showEvent(QShowEvent* event) override;

private:
    struct Row {
        QString path;
        QLabel* label;
        QLabel* name;
        QLabel* size;
        QLabel* age;
    };
    QWidget* makeRow(Row& row, const QString& label, const std::string& symbol, const QColor& tint);
    void refresh();
    void showFacts(const std::array<FileFacts, 2>& facts);

    Row rows_[2];
    QPushButton* keepBoth_;
    QPushButton* keepRemote_;
    QPushButton* keepLocal_;
    LoadTickets factsLoad_;
};

}  // namespace qm::ui
