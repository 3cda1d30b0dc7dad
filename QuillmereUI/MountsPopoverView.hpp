#pragma once
// The panel popover's content: the mounts as compact rows, the recent activity and the buttons
// "Pause All", "Open" and "Quit".

#include "QuillmereCore/Mount.hpp"

#include <QWidget>

#include <functional>
#include <vector>

class QVBoxLayout;

namespace qm::ui {

class MountsPopoverView : public QWidget {
    Q_OBJECT
public:
    explicit MountsPopoverView(std::vector<Mount> mounts, QWidget* parent = nullptr);

    std::function<void()> pauseAll;
    std::function<void()> openApp;
    std::function<void()> quitApp;

private:
    void loadRecentActivity();
    QVBoxLayout* activity_;
};

}  // namespace qm::ui
