#pragma once
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QWidget;

namespace qm::ui {

class UpdateChecker;
struct UpdateCheckResult;

// The application's check for a newer version of itself: fetches the update feed (and nothing else)
// on a worker and shows the outcome in a dialog: up to date, a newer version with a link to its
// page, the error, or that no feed is configured. Nothing is downloaded or run.
class UpdaterManager : public QObject {
    Q_OBJECT
public:
    // The first call creates the manager; the feed URL is read then, once per run.
    static UpdaterManager& shared();
    UpdaterManager(std::shared_ptr<UpdateChecker> checker, QObject* parent = nullptr);
    ~UpdaterManager() override;

    // Starts a check and returns at once; the dialog shows when it is done.
    void checkForUpdates();

    UpdateChecker& checker() const { return *checker_; }

    // The dialog that shows an outcome (not yet shown; deletes itself when closed).
    static QWidget* createDialog(const UpdateCheckResult& result);

signals:
    // The check has finished and its dialog is showing (tests).
    void checkFinished(QWidget* dialog);

private:
    void present(const UpdateCheckResult& result);

    std::shared_ptr<UpdateChecker> checker_;
    QPointer<QWidget> dialog_;
};

}  // namespace qm::ui
