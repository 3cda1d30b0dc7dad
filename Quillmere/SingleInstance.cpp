/*
 * Uses ownership of a session bus name to let one instance run, and has later launches call Raise
 * on the owner.
 */
#include "Quillmere/SingleInstance.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace qm::app {

bool SingleInstance::claim(std::function<void()> raise) {
    raise_ = std::move(raise);
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return true;
    // Exported before the name is requested, so a caller that sees the name owned also finds the
    // object.
    bus.registerObject(QStringLiteral("/"), this, QDBusConnection::ExportScriptableSlots);
    if (bus.registerService(QString::fromLatin1(kServiceName))) return true;
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(kServiceName), QStringLiteral("/"),
                                               QString::fromLatin1(kServiceName), QStringLiteral("Raise"));
    bus.call(call, QDBus::Block, 5000);
    return false;
}

void SingleInstance::Raise() {
    if (raise_) raise_();
}

}  // namespace qm::app
