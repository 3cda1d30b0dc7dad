#pragma once
// One mount as a row: a full card (sidebar of the mounts list) with hover highlight, context menu and
// the removal flows, or a compact line (icon, name, status dot) for short lists.
//
// The row never changes its mount and never removes itself: after a disconnect or delete it calls
// `onChanged` on the GUI thread, in which the owner reloads its list (and drops rows with
// deleteLater()). `onChanged` runs even when the row itself was dropped while the flow ran (a reload
// of its list meanwhile), so the owner must guard against its own end.

#include "QuillmereCore/Mount.hpp"

#include <QFrame>
#include <QMessageBox>
#include <QPointer>

#include <functional>

class QMenu;
class QVariantAnimation;

namespace qm::ui {

// The purple "Tailscale" capsule shown beside mounts that go through the tailnet.
QWidget* tailscaleBadge(QWidget* parent);

class QMMountRow : public QFrame {
    Q_OBJECT
public:
    enum class Size { full, compact };

    QMMountRow(Mount mount, Size size, std::function<void()> onEdit = {}, std::function<void()> onChanged = {},
               QWidget* parent = nullptr);

    const Mount& mount() const { return mount_; }
    Size size() const { return size_; }
    bool isRemoving() const { return isRemoving_; }
    bool isHovered() const { return isHovered_; }
    double backgroundOpacity() const { return backgroundOpacity_; }

    // host, ":" and the port when there is one, then the share path as stored.
    static QString hostLabel(const Mount& mount);
    // What screen readers read for the row: its name, host label and state ("Team, files/team, Active").
    static QString accessibleText(const Mount& mount);

    // The full row's context menu (null for compact rows); the caller owns it.
    QMenu* buildContextMenu();
    // The flows behind "Disconnect" and the confirmed "Delete". Both end with `onChanged` and
    // removalFinished().
    void disconnectMount();
    void deletePermanently();
    // Shows the delete confirmation (window-modal); its "Delete" runs deletePermanently().
    void requestDelete();
    QMessageBox* deleteConfirmation() const { return confirm_; }

signals:
    void removalFinished();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildFull();
    void buildCompact();
    QWidget* protocolIcon();
    void setHovered(bool hovered);
    void runRemoval(bool fallBackToRecordDeletion);
    void setRemoving(bool removing);

    Mount mount_;
    Size size_;
    std::function<void()> onEdit_;
    std::function<void()> onChanged_;
    bool isHovered_ = false;
    bool isRemoving_ = false;
    double backgroundOpacity_ = 0.7;
    QVariantAnimation* hoverAnimation_ = nullptr;
    QPointer<QMessageBox> confirm_;
};

}  // namespace qm::ui
