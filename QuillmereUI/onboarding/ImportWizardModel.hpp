#pragma once
// The import sheet's state and rules: scanning the four other applications' settings, ticking
// candidates and storing the ticked ones as new mounts (records only: no password, no folder).

#include "QuillmereCore/Importers.hpp"
#include "QuillmereCore/Mount.hpp"
#include "QuillmereUI/kit/LoadTickets.hpp"

#include <QObject>
#include <QString>

#include <functional>
#include <set>
#include <vector>

namespace qm {
class MountStore;
}

namespace qm::ui {

class ImportWizardModel : public QObject {
    Q_OBJECT
public:
    using Scanner = std::function<std::vector<QMImportCandidate>()>;

    // `store` receives the imported mounts (the process-wide store when null) and must outlive every
    // import; `scanner` finds the candidates (the four importers when empty).
    explicit ImportWizardModel(QObject* parent = nullptr, MountStore* store = nullptr, Scanner scanner = {});

    // Mountain Duck's, Transmit's, ExpanDrive's, then CloudMounter's connections, each in its
    // importer's order. Blocking.
    static std::vector<QMImportCandidate> scanInstalledApplications();
    // The new mount stored for a candidate: a fresh UUID, the candidate's six fields as found, TLS on,
    // enabled, created now, no encryption.
    static Mount mountFor(const QMImportCandidate& candidate);
    // The result line of an import.
    static QString resultText(int imported, int failed);

    const std::vector<QMImportCandidate>& candidates() const { return candidates_; }
    const std::set<int>& selected() const { return selected_; }
    bool isScanning() const { return scansRunning_ > 0; }
    bool isImporting() const { return isImporting_; }
    bool importDone() const { return importDone_; }
    const QString& importResult() const { return importResult_; }
    bool importPartialFailure() const { return importPartialFailure_; }
    bool canImport() const { return !selected_.empty() && !isImporting_; }

    // Starts a scan off the GUI thread; the latest started scan that lands sets the candidates.
    void scan();
    // Ticks or unticks the row at the index.
    void toggle(int index);
    void selectAll();
    // Stores the ticked candidates in list order, one record at a time, off the GUI thread. The import
    // runs to its end even when the model goes meanwhile (nobody then hears of it).
    void importSelected();

signals:
    void changed();
    void scanFinished();
    void importFinished();

private:
    MountStore& store_;
    Scanner scanner_;
    std::vector<QMImportCandidate> candidates_;
    std::set<int> selected_;
    int scansRunning_ = 0;
    LoadTickets scans_;
    bool isImporting_ = false;
    bool importDone_ = false;
    QString importResult_;
    bool importPartialFailure_ = false;
};

}  // namespace qm::ui
