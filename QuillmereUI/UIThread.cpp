#include "QuillmereUI/UIThread.hpp"

namespace qm::ui {

void onGuiThread(QObject* receiver, std::function<void()> fn) {
  QMetaObject::invokeMethod(receiver, std::move(fn), Qt::QueuedConnection);
}

}  // namespace qm::ui
