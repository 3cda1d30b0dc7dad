#pragma once
// The mounts window's root: the stored mounts as rows. Every load opens the mount store, reads all
// mounts and hands them to the panel item's manager.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereUI/UIThread.hpp"

#include <QWidget>

#include <vector>

class QLabel;
class QVBoxLayout;

namespace qm::ui {

class QMMountRow;

class MountsListView : public QWidget {
    Q_OBJECT
public:
    explicit MountsListView(QWidget* parent = nullptr);

    void reload();
    const std::vector<Mount>& mounts() const { return mounts_; }
    std::vector<QMMountRow*> rows() const;

signals:
    void loaded();
    // The profile panels asked for by the menu commands.
    void exportProfilesRequested();
    void importProfilesRequested();

private:
    void showMounts(std::vector<Mount> mounts);
    std::vector<Mount> mounts_;
    LoadGeneration loads_;
    QVBoxLayout* list_;
    QLabel* empty_;
};

}  // namespace qm::ui
