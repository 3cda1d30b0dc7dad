#pragma once
// One running application per session: the first one owns the bus name "com.quillmere.app"; a later
// one asks it to raise its window and ends.

#include <QObject>

#include <functional>

namespace qm::app {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quillmere.app")
public:
    static constexpr const char* kServiceName = "com.quillmere.app";

    // Claims the name. False when another instance holds it (it was asked to raise its window). With
    // no session bus there is nobody to ask: true. `raise` runs on this object's thread when a later
    // launch asks. Blocking (bus round trips): call from a worker.
    bool claim(std::function<void()> raise);

public slots:
    Q_SCRIPTABLE void Raise();

private:
    std::function<void()> raise_;
};

}  // namespace qm::app
