#pragma once
// One QApplication for a GoogleTest program (offscreen) and waiting for the event loop.

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace qm::test {

inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "ui-tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop until `done` holds; false when it did not within 30 seconds (a hang, not a
// speed limit).
inline bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 30000) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace qm::test
