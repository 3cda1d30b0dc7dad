/*
 * Finds the folder where a mount is visible and asks the desktop to show it. The file manager is
 * tried first over the session bus, and the default handler for the folder's URL is the fallback.
 * A missing manager, an empty location and an exception all become an empty result, which ends the
 * request quietly.
 */
#include "QuillmereUI/kit/MountLauncher.hpp"

#include "Platform/FileProvider/FileProviderManager.hpp"
#include "QuillmereCore/MountRegistrar.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

namespace qm::ui {

std::optional<std::filesystem::path> MountLauncher::rootLocation(const Mount& mount) {
    try {
        auto manager = fp::FileProviderManager::forDomain(MountRegistrar::domain(mount));
        if (!manager) return std::nullopt;
        auto url = manager->userVisibleURL(fp::kRootContainerItemIdentifier);
        if (url.empty()) return std::nullopt;
        return url;
    } catch (...) {
        return std::nullopt;
    }
}

void MountLauncher::openInFinder(const Mount& mount) {
    if (auto location = rootLocation(mount)) openFolder(*location);
}

void MountLauncher::openFolder(const std::filesystem::path& folder) {
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                   "org.freedesktop.FileManager1", "ShowFolders");
        call << QStringList{url.toString()} << QString();
        // Waits up to five seconds; an error reply or a timeout falls through to the default
        // handler.
        if (bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage) return;
    }
    if (auto* app = QCoreApplication::instance()) {
        // Queued onto the application's thread because the caller is a worker; the URL is copied
        // into the lambda, which runs after this function has returned.
        QMetaObject::invokeMethod(app, [url] { QDesktopServices::openUrl(url); }, Qt::QueuedConnection);
    }
}

}  // namespace qm::ui
