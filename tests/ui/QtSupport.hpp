#pragma once
// One QApplication for a GoogleTest program (offscreen), waiting for the event loop, one home for
// the program and sample mounts.

#include "QuillmereCore/Mount.hpp"
#include "support/TestSupport.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextDocument>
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

// A tool tip's text as Qt shows it: a text that looks like markup is rendered as rich text.
inline QString shownToolTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// One home for the whole program: the shared stores stay open on the files they first opened.
inline ScopedHome& programHome() {
    static auto* home = new ScopedHome;
    return *home;
}

// An SFTP mount on loopback, enabled or not, not stored.
inline Mount sampleMount(const std::string& name, bool enabled = true) {
    Mount m;
    m.uuid = UUID::random();
    m.displayName = name;
    m.protocolType = "sftp";
    m.host = "127.0.0.1";
    m.sharePath = "/";
    m.isEnabled = enabled;
    m.createdAt = std::chrono::system_clock::now();
    return m;
}

}  // namespace qm::test
