#pragma once
// A panel item without a tray host: remembers what the manager gave it.

#include "QuillmereUI/shell/StatusItem.hpp"

namespace qm::test {

class FakeStatusItem : public ui::StatusItem {
public:
    void setIcon(const QIcon& i, const QString& name) override {
        icon = i;
        accessibleName = name;
    }
    void setMenu(QMenu* m) override { attached = m; }
    QMenu* menu() const override { return attached; }
    void show() override { visible = true; }
    void hide() override { visible = false; }
    QRect geometry() const override { return where; }
    void click() { emit clicked(); }

    QIcon icon;
    QString accessibleName;
    QMenu* attached = nullptr;
    bool visible = false;
    QRect where;
};

}  // namespace qm::test
