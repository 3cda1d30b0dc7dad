#pragma once
// The page of one stored mount: a header (protocol tile, name, protocol and host, state), the actions
// (open in the file manager, edit, reconnect, re-import) and the tabs Overview, Sync, Activity and
// Files. The owner keeps one page and hands it each fresh record;
// after an action that may have changed stored mounts the page calls `onChanged`.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereUI/kit/LoadTickets.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QWidget>

#include <functional>
#include <string>

class QGridLayout;
class QLabel;
class QPushButton;
class QTabBar;
class QVBoxLayout;

namespace qm::ui {

class StatusPill;

class MountDetailView : public QWidget {
    Q_OBJECT
public:
    enum Tab { overview, sync, activity, files };
    static constexpr int kDueLimit = 200;

    MountDetailView(Mount mount, std::function<void()> onChanged, QWidget* parent = nullptr);

    const Mount& mount() const { return mount_; }
    // Shows another (or the same, freshly read) record; the selected tab and a running reconnect stay.
    void setMount(Mount mount);

    Tab selectedTab() const { return selectedTab_; }
    void selectTab(Tab tab);
    // Puts the keyboard focus on the page's first action ("Open in File Manager").
    void focusMainAction();
    bool isReconnecting() const { return isReconnecting_; }
    int pendingOps() const { return pendingOps_; }
    int deadLetterCount() const { return deadLetterCount_; }

    // The actions behind the buttons.
    void openInFileManager();
    void edit();
    void reconnect();
    void reindex();
    void togglePause();

signals:
    void syncStatsLoaded();
    void reconnectFinished();
    void pauseFinished();

private:
    void buildHeader(QVBoxLayout* page);
    void buildActions(QVBoxLayout* page);
    void refreshHeader();
    void rebuildTabContent();
    QWidget* overviewTab();
    QWidget* syncTab();
    QWidget* filesTab();
    QWidget* statCard(const QString& title, int value, const char* symbol, const QString& name, QWidget* parent);
    void loadSyncStats();
    void refreshPauseLabel();
    int tabIndex(Tab tab) const;

    Mount mount_;
    std::function<void()> onChanged_;
    Tab selectedTab_ = overview;
    bool isReconnecting_ = false;
    int pendingOps_ = 0;
    int deadLetterCount_ = 0;
    LoadTickets statLoads_;

    QLabel* tile_;
    QLabel* name_;
    QLabel* subtitle_;
    QWidget* marks_;
    QPushButton* reconnect_;
    QTabBar* tabs_;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentHost_;
    QPushButton* pauseButton_ = nullptr;
};

}  // namespace qm::ui
