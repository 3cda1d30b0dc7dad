#pragma once
// Moving work off the GUI thread and results back onto it.
#include <QObject>
#include <QPointer>
#include <QMetaObject>
#include <functional>

namespace qm::ui {

// Runs fn on the GUI thread (queued), unless receiver is gone by then.
void onGuiThread(QObject* receiver, std::function<void()> fn);

}  // namespace qm::ui
