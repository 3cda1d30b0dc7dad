// quillmere-fileprovider DOMAIN_IDENTIFIER [--mountpoint DIR] [--foreground]
// Serves one registered domain as a folder: the domain's File Provider extension behind a FUSE mount.
// Everything else (the mount record, its secrets) comes from the group container and the keychain.
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Platform/ProcessInfo.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/ConflictResolver.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/FileProviderExtension.hpp"
#include "QuillmereProtocols/AtomicReplace.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

int main(int argc, char** argv) {
    // One malloc arena for every thread. Listings are built on pool threads and kept by the FUSE
    // threads; with an arena per thread each of them would keep its own high-water mark of freed
    // memory, so the process would hold several times what it uses.
    mallopt(M_ARENA_MAX, 1);
    // The conflict notifications of the shared code are this program's own.
    qm::platform::setMainBundleIdentifier("com.quillmere.app.fileprovider");
    // A listing hands the adapter's error on unchanged: a program learns its cause all the same.
    qm::fp::setErrnoTranslation([](const std::exception_ptr& e) { return qm::posixCodeForError(e); });
    qm::fp::ConflictCopies conflictCopies;
    conflictCopies.name = [](const std::string& name, const std::function<bool(const std::string&)>& taken) {
        return qm::ConflictResolver::freeConflictName(name, std::chrono::system_clock::now(), taken);
    };
    conflictCopies.kept = [](const qm::fp::Domain& domain, const std::string& name) {
        static std::once_flag opened;
        std::call_once(opened, [] {
            try {
                qm::AuditLog::shared().open();
            } catch (...) {
            }
        });
        qm::ConflictResolver::announce(name, qm::AdapterCache::mountUUIDText(domain.identifier), domain.displayName);
    };
    int status = qm::fp::runFileProviderHost(
        argc, argv,
        [](const qm::fp::Domain& domain) {
            // Temporary files that a send of this process leaves on the server while it runs are noted
            // in the mount's local data: when the process ends in the middle of a send, the next one
            // removes them once the server answers.
            qm::LeftoverSiblings::shared().keepIn(qm::fp::FuseDomainRegistry::dataDirectory(domain.identifier) /
                                                  "leftovers.json");
            return std::make_shared<qm::FileProviderExtension>(domain);
        },
        conflictCopies);
    // The folder is unmounted and every pending write is on disk. Worker threads may still be inside
    // a network library; leave without running the libraries' exit handlers under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
