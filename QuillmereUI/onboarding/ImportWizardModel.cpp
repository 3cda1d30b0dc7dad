/*
 * Keeps the candidate list, the ticks and the outcome of an import, and hands the slow work to
 * background tasks whose callback brings the result back to the model. A scan replaces the list;
 * ticks are row indices into it, so they are trimmed whenever a new list comes in. An import
 * copies the ticked candidates, turns each into a mount and writes it to the store. State is set
 * before changed() goes out, and scanFinished() or importFinished() follows it.
 */
#include "QuillmereUI/onboarding/ImportWizardModel.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <chrono>

namespace qm::ui {

namespace {

struct ImportCounts {
    int imported = 0;
    int failed = 0;
};

}  // namespace

ImportWizardModel::ImportWizardModel(QObject* parent, MountStore* store, Scanner scanner)
    : QObject(parent),
      store_(store ? *store : MountStore::shared()),
      scanner_(scanner ? std::move(scanner) : Scanner(&ImportWizardModel::scanInstalledApplications)) {}

std::vector<QMImportCandidate> ImportWizardModel::scanInstalledApplications() {
    std::vector<QMImportCandidate> all;
    for (auto* importer : {&MountainDuckImporter::importCandidates, &TransmitImporter::importCandidates,
                           &ExpanDriveImporter::importCandidates, &CloudMounterImporter::importCandidates}) {
        // An importer whose result is empty is skipped; the others still add theirs.
        if (auto found = importer(nullptr)) all.insert(all.end(), found->begin(), found->end());
    }
    return all;
}

Mount ImportWizardModel::mountFor(const QMImportCandidate& candidate) {
    Mount m;
    m.uuid = UUID::random();
    m.displayName = candidate.displayName;
    m.protocolType = candidate.protocolType;
    m.host = candidate.host;
    m.port = candidate.port;
    m.sharePath = candidate.sharePath;
    m.username = candidate.username;
    m.useTailscale = false;
    m.useTLS = true;
    m.isEnabled = true;
    m.createdAt = std::chrono::system_clock::now();
    m.encryption = MountEncryption::none;
    return m;
}

QString ImportWizardModel::resultText(int imported, int failed) {
    // One failure is enough to choose this form, even when nothing was stored: (0, 4) gives "0
    // imported, 4 failed."
    if (failed > 0) return tr("%1 imported, %2 failed.").arg(imported).arg(failed);
    return tr("%1 connection(s) imported successfully.").arg(imported);
}

void ImportWizardModel::scan() {
    ++scansRunning_;
    const auto ticket = scans_.begin();
    emit changed();
    runInBackground(this, scanner_, [this, ticket](std::vector<QMImportCandidate> found) {
        // Counted down for every scan that lands, admitted or not: with two running, the first
        // takes the count from 2 to 1 and isScanning() stays true.
        --scansRunning_;
        if (scans_.admit(ticket)) {
            candidates_ = std::move(found);
            // Ticks beyond the end of a shorter list name nothing any more.
            const int count = static_cast<int>(candidates_.size());
            selected_.erase(selected_.lower_bound(count), selected_.end());
        }
        emit changed();
        emit scanFinished();
    });
}

void ImportWizardModel::toggle(int index) {
    if (index < 0 || index >= static_cast<int>(candidates_.size())) return;
    // erase() returns how many entries it removed: 1 means the row was ticked and is now clear, 0
    // means it has to be added.
    if (!selected_.erase(index)) selected_.insert(index);
    emit changed();
}

void ImportWizardModel::selectAll() {
    for (int i = 0; i < static_cast<int>(candidates_.size()); ++i) selected_.insert(i);
    emit changed();
}

void ImportWizardModel::importSelected() {
    if (!canImport()) return;
    isImporting_ = true;
    std::vector<QMImportCandidate> chosen;
    for (int index : selected_) {  // ascending: stored in list order
        if (index < static_cast<int>(candidates_.size())) chosen.push_back(candidates_[index]);
    }
    emit changed();
    auto* store = &store_;
    // The worker gets its own copy of the candidates and a store pointer, not the model, so a
    // later scan can't change what is being stored.
    runInBackground(
        this,
        [store, chosen = std::move(chosen)] {
            try {
                store->open();
            } catch (...) {
                // Every write below then fails and is counted.
            }
            ImportCounts counts;
            for (const auto& candidate : chosen) {
                // Each record has its own try, so a failed write doesn't stop the rest: five
                // records with two throwing count as 3 and 2.
                try {
                    store->upsert(mountFor(candidate));
                    ++counts.imported;
                } catch (...) {
                    ++counts.failed;
                }
            }
            return counts;
        },
        [this](ImportCounts counts) {
            importPartialFailure_ = counts.failed > 0;
            importResult_ = resultText(counts.imported, counts.failed);
            importDone_ = true;
            isImporting_ = false;
            selected_.clear();
            emit changed();
            emit importFinished();
        });
}

}  // namespace qm::ui
