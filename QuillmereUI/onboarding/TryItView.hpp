#pragma once
// The onboarding's last page: how a mount's folder behaves, "Open in File Manager" for the first stored
// mount (the home folder when there is none or it has no folder) and "Done", which completes onboarding.

#include <QWidget>

#include <filesystem>

namespace qm {
class MountStore;
}

namespace qm::ui {

class OnboardingCoordinator;

class TryItView : public QWidget {
    Q_OBJECT
public:
    // `store` is where mounts are read (the process-wide store when null); it must outlive the page's
    // work.
    explicit TryItView(OnboardingCoordinator& coordinator, QWidget* parent = nullptr, MountStore* store = nullptr);

    // The folder "Open in File Manager" shows: the root location of the mount created first, else `home`.
    // Blocking: call from a worker; never throws.
    static std::filesystem::path folderToOpen(MountStore& store, const std::filesystem::path& home);

signals:
    // A folder was handed to the file manager (emitted only while the page lives).
    void folderOpened(const QString& folder);
    // "Done" has stored the completion flag.
    void completionStored();

private:
    void openInFileManager();

    OnboardingCoordinator& coordinator_;
    MountStore& store_;
};

}  // namespace qm::ui
