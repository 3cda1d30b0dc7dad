#include "QuillmereFileProvider/FileProviderExtensionDetail.hpp"

#include "Platform/ErrorText.hpp"
#include "Platform/FileMove.hpp"
#include "Platform/GrowingFile.hpp"
#include "Platform/TaskPool.hpp"
#include "Platform/UTF8.hpp"
#include "Platform/TempFile.hpp"
#include "QuillmereCore/FileProviderIdentityStore.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/AdapterEnumerator.hpp"
#include "QuillmereFileProvider/KeptModificationTimes.hpp"
#include "QuillmereFileProvider/QMFileProviderItem.hpp"
#include "QuillmereProtocols/SMB/SMBAdapter.hpp"
#include "QuillmereCore/MountStore.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

namespace qm {

using fp::ErrorCode;
using fp::FileProviderError;
using namespace extension_detail;

namespace {

// Throws when the caller cancelled the request: a request given up on is not begun, nor carried on
// to its next change on the server.
void checkNotCancelled(const fp::ProgressPtr& progress) {
    if (progress && progress->isCancelled()) {
        throw std::system_error(ECANCELED, std::generic_category(), "the request was cancelled");
    }
}

std::optional<std::string> utf8Text(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!platform::utf8::isValid(text)) return std::nullopt;
    return text;
}

std::int64_t fileSize(const std::filesystem::path& p, std::int64_t fallback) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? fallback : static_cast<std::int64_t>(n);
}

void removeQuietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// What an upload's read-back would have said: the version the upload reported, the size of what was
// sent (a file just written must not read as empty because its look-up failed).
QMItemMetadata substituteMetadata(const QMPath& path, const std::string& name, const QMPutResult& put,
                                  const std::filesystem::path& sent) {
    QMItemMetadata m;
    m.path = path;
    m.name = name;
    m.version = put.newVersion;
    m.size = fileSize(sent, 0);
    m.modifiedAt = put.newVersion.modifiedAt ? put.newVersion.modifiedAt : std::optional<Date>(currentClock().now());
    return m;
}

bool isUsableFilename(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::shared_ptr<const fp::Item> answerItem(const QMItemMetadata& meta, const std::string& domain) {
    auto& store = FileProviderIdentityStore::shared();
    store.open();
    auto ids = identifierPair(store, meta.path, domain);
    return std::make_shared<QMFileProviderItem>(KeptModificationTimes::forDomain(domain).shown(ids.item, meta),
                                                ids.item, ids.parent, fp::ContentPolicy::downloadLazily);
}

// The item a download answers with: the server's metadata, but the version and size of what was
// downloaded (the contents are those of the version the download returned, whatever changed since);
// the mount's bandwidth limit is held first.
fp::ItemPtr fetchedItem(QMProtocolAdapter& adapter, const QMPath& path, const QMVersion& got, std::int64_t size,
                        const std::optional<std::string>& mount, Date start, const std::string& domain) {
    QMItemMetadata m = adapter.stat(path);
    if (got.etag || got.modifiedAt) {
        m.version = got;
        if (got.modifiedAt) m.modifiedAt = got.modifiedAt;
        m.size = size;
    }
    throttleDownload(mount, size, start);
    return answerItem(m, domain);
}

// Gives the item the modification time a program set. The adapter sets it on the server where it
// can; where it cannot (it gives nothing, the server refuses the change, or reads back another time)
// the time is kept here with the item's version. Returns the item's metadata afterwards.
QMItemMetadata applyModificationTime(QMProtocolAdapter& adapter, QMItemMetadata meta, Date time,
                                     const std::string& domain) {
    std::optional<QMItemMetadata> after;
    try {
        after = adapter.setModificationTime(meta.path, time);
    } catch (...) {
        const int code = posixCodeForError(std::current_exception());
        if (code != EACCES && code != EPERM && code != ENOTSUP) throw;
        QMLog::fpx().notice("The server did not take the modification time of " + meta.path.description() +
                            "; it is kept here: " + platform::errorDescription(std::current_exception()));
    }
    if (after) meta = std::move(*after);
    auto& store = FileProviderIdentityStore::shared();
    store.open();
    const auto identifier = store.identifier(meta.path.description(), domain);
    auto& kept = KeptModificationTimes::forDomain(domain);
    if (after && after->modifiedAt == time) {
        kept.forget(identifier);
    } else {
        kept.keep(identifier, fileProviderVersionTag(meta), time);
    }
    return meta;
}

QMPath parentPath(const fp::ItemIdentifier& parent, const std::string& domain) {
    if (parent == fp::kRootContainerItemIdentifier) return QMPath();
    return FileProviderExtension::resolvePath(parent, domain);
}

}  // namespace

FileProviderExtension::FileProviderExtension(fp::Domain domain) : domain_(std::move(domain)) {}

std::string FileProviderExtension::refusedName(const std::string& name) const {
    return refusedName(domain_.identifier, name);
}

std::string FileProviderExtension::refusedName(const std::string& domain, const std::string& name) {
    // The mount's protocol, read once per domain from the mount store (no server is asked).
    static std::mutex mutex;
    static std::map<std::string, std::string> protocols;
    std::string protocol;
    {
        std::lock_guard lock(mutex);
        if (auto it = protocols.find(domain); it != protocols.end()) protocol = it->second;
    }
    if (protocol.empty()) {
        try {
            const auto uuidText = AdapterCache::mountUUIDText(domain);
            const auto uuid = uuidText ? UUID::parse(*uuidText) : std::nullopt;
            if (uuid) MountStore::shared().open();
            const auto mount = uuid ? MountStore::shared().fetchByUUID(*uuid) : std::nullopt;
            protocol = !mount ? "" : mount->encryption != MountEncryption::none ? "encrypted" : mount->protocolType;
        } catch (const std::exception&) {
        }
        if (protocol.empty()) return {};
        std::lock_guard lock(mutex);
        protocols[domain] = protocol;
    }
    return protocol == "smb" ? smbNameRefusal(name) : std::string();
}

std::optional<std::string> FileProviderExtension::mountUUID() const {
    return AdapterCache::mountUUIDText(domain_.identifier);
}

QMPath FileProviderExtension::resolvePath(const fp::ItemIdentifier& identifier, const std::string& domain) {
    auto& store = FileProviderIdentityStore::shared();
    store.open();
    auto path = store.path(identifier, domain);
    if (!path) throw FileProviderError(ErrorCode::noSuchItem);
    return QMPath::fromString(*path);
}

void FileProviderExtension::invalidate() {
    platform::TaskPool::shared().submit([id = domain_.identifier] { AdapterCache::shared().invalidate(id); });
}

fp::ProgressPtr FileProviderExtension::item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                            fp::ItemCompletion completion) {
    prepareTransfers(domain_.identifier);
    auto progress = std::make_shared<fp::Progress>();
    platform::TaskPool::shared().submit([identifier, domain = domain_.identifier, completion] {
        if (identifier == fp::kRootContainerItemIdentifier) {
            completion(QMFileProviderItem::rootItem(), nullptr);
            return;
        }
        fp::ItemPtr result;
        try {
            auto adapter = AdapterCache::shared().adapter(domain);
            const QMPath path = resolvePath(identifier, domain);
            result = answerItem(adapter->stat(path), domain);
        } catch (...) {
            completion(nullptr, mapError(std::current_exception()));
            return;
        }
        completion(result, nullptr);
    });
    return progress;
}

fp::ProgressPtr FileProviderExtension::itemNamed(const fp::ItemIdentifier& parent, const std::string& name,
                                                 const fp::Request&, fp::ItemCompletion completion) {
    prepareTransfers(domain_.identifier);
    auto progress = std::make_shared<fp::Progress>();
    platform::TaskPool::shared().submit([parent, name, domain = domain_.identifier, completion] {
        fp::ItemPtr result;
        try {
            auto adapter = AdapterCache::shared().adapter(domain);
            if (!adapter->capabilities().caseSensitive) {
                throw std::system_error(ENOTSUP, std::generic_category(),
                                        "the server ignores case: names are found in its listings");
            }
            if (!isUsableFilename(name)) throw FileProviderError(ErrorCode::noSuchItem);
            result = answerItem(adapter->stat(parentPath(parent, domain).appending(name)), domain);
        } catch (...) {
            completion(nullptr, mapError(std::current_exception()));
            return;
        }
        completion(result, nullptr);
    });
    return progress;
}

fp::ProgressPtr FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                     const std::optional<fp::ItemVersion>&, const fp::Request&,
                                                     fp::FetchCompletion completion) {
    auto progress = std::make_shared<fp::Progress>();
    platform::TaskPool::transfers().submit(
        [identifier, domain = domain_.identifier, mount = mountUUID(), completion, progress] {
            std::filesystem::path file;
            fp::ItemPtr result;
            try {
                checkNotCancelled(progress);
                auto adapter = AdapterCache::shared().adapter(domain);
                const QMPath path = resolvePath(identifier, domain);
                const Date start = currentClock().now();
                const QMFetchResult fetched = adapter->fetch(path, std::nullopt);
                file = fetched.temporaryURL;
                // From here on the temporary file is ours to remove until it is handed over.
                platform::TemporaryFileGuard guard(file);
                result = fetchedItem(*adapter, path, fetched.version, fileSize(file, 0), mount, start, domain);
                guard.release();
            } catch (...) {
                completion(std::nullopt, nullptr, mapError(std::current_exception()));
                return;
            }
            completion(file, result, nullptr);
        });
    return progress;
}

fp::ProgressPtr FileProviderExtension::fetchContentsInto(const fp::ItemIdentifier& identifier,
                                                         const std::optional<fp::ItemVersion>& version,
                                                         const fp::Request& request,
                                                         std::shared_ptr<platform::GrowingFile> into,
                                                         fp::StreamedFetchCompletion completion) {
    // Under a download limit the contents are handed over whole once the transfer has taken as long as
    // the limit requires, as fetchContents does: a reader never gets them sooner. They arrive in a side
    // file held to the same limit as `into` meanwhile.
    const auto mount = mountUUID();
    // The mount's limit only decides where the bytes go: it is read here while the transfer begins.
    std::promise<bool> limited;
    auto heldLater = limited.get_future().share();
    auto progress = std::make_shared<fp::Progress>();
    platform::TaskPool::transfers().submit(
        [identifier, domain = domain_.identifier, mount, into, completion, progress, heldLater] {
            fp::ItemPtr result;
            try {
                checkNotCancelled(progress);
                auto adapter = AdapterCache::shared().adapter(domain);
                const QMPath path = resolvePath(identifier, domain);
                const bool held = heldLater.get();
                const Date start = currentClock().now();
                if (!held) {
                    const QMVersion got = adapter->fetchStream(path, *into);
                    result = fetchedItem(*adapter, path, got, into->finalLength().value_or(into->length()), mount,
                                         start, domain);
                } else {
                    platform::TemporaryFileGuard side(platform::makeTemporaryFile());
                    QMVersion got;
                    std::int64_t length = 0;
                    {
                        platform::GrowingFile arriving(side.path());
                        arriving.follow(*into);
                        got = adapter->fetchStream(path, arriving);
                        length = arriving.finalLength().value_or(arriving.length());
                    }
                    result = fetchedItem(*adapter, path, got, length, mount, start, domain);
                    platform::moveFileReplacing(side.path(), into->path());
                    side.release();
                    into->finish(length);
                }
            } catch (...) {
                auto error = mapError(std::current_exception());
                // Readers stop with the error the system understands.
                into->abandon(error);
                completion(nullptr, error);
                return;
            }
            completion(result, nullptr);
        });
    try {
        const auto clock = currentClock();
        limited.set_value(currentGate(mount, clock).downloadStream(clock.now())->limitKbps() > 0);
    } catch (...) {
        limited.set_exception(std::current_exception());
    }
    return progress;
}

namespace {

// The new contents of a creation or modification: a finished file, or one still being written.
struct NewContents {
    std::optional<std::filesystem::path> file;
    std::shared_ptr<platform::GrowingFile> stream;

    bool present() const { return file || stream; }
    std::filesystem::path path() const { return stream ? stream->path() : *file; }

    // Uploads to `path` against `expected`, held by the mount's bandwidth limit for the bytes moved.
    QMPutResult uploadTo(QMProtocolAdapter& adapter, const QMPath& path, const std::optional<QMVersion>& expected,
                         const std::optional<std::string>& mount) const {
        const Date start = currentClock().now();
        if (stream) {
            const QMPutResult put = adapter.uploadStream(path, *stream, expected);
            throttleUpload(mount, stream->finalLength().value_or(stream->length()), start);
            return put;
        }
        const std::int64_t bytes = fileSize(*file, 0);
        const QMPutResult put = adapter.upload(path, *file, expected);
        throttleUpload(mount, bytes, start);
        return put;
    }
};

struct CreateRequest {
    fp::DomainIdentifier domain;
    fp::ItemIdentifier parent;
    std::string filename;
    bool isFolder = false;
    NewContents contents;
    std::optional<Date> setTime;
    std::optional<std::string> mount;
    bool callerRetries = false;
    fp::WriteCompletion completion;
    fp::ProgressPtr progress = std::make_shared<fp::Progress>();
};

CreateRequest createRequest(const fp::Domain& domain, std::optional<std::string> mount, const fp::Item& itemTemplate,
                            fp::ItemFields fields, NewContents contents, const fp::Request& request,
                            fp::WriteCompletion completion) {
    const auto type = itemTemplate.contentType();
    CreateRequest r{domain.identifier, itemTemplate.parentItemIdentifier(), itemTemplate.filename(),
                    type && *type == platform::UTType::folder(), std::move(contents), std::nullopt, std::move(mount),
                    request.callerRetries, std::move(completion)};
    if (fields & fp::fieldContentModificationDate) r.setTime = itemTemplate.contentModificationDate();
    return r;
}

void runCreate(const CreateRequest& r) {
    const auto& domain = r.domain;
    const auto& filename = r.filename;
    auto fail = [&](std::exception_ptr e) { r.completion(nullptr, 0, false, e); };
    // Refusals that no retry could mend are answered before any remote call and never queued.
    if (!isUsableFilename(filename) || !FileProviderExtension::refusedName(domain, filename).empty())
        return fail(std::make_exception_ptr(InvalidFilenameError(filename)));
    QMPath remotePath;
    try {
        remotePath = parentPath(r.parent, domain).appending(filename);
    } catch (...) {
        return fail(mapError(std::current_exception()));
    }

    std::optional<std::filesystem::path> temporary;
    fp::ItemPtr result;
    try {
        checkNotCancelled(r.progress);
        auto adapter = AdapterCache::shared().adapter(domain);
        // An item already at the path is not overwritten.
        auto exists = [&] {
            try {
                adapter->stat(remotePath);
                return true;
            } catch (...) {
                if (!mapsTo(std::current_exception(), ErrorCode::noSuchItem)) throw;
                return false;
            }
        };
        auto collision = [&] {
            if (temporary) removeQuietly(*temporary);
            fail(std::make_exception_ptr(FileProviderError(ErrorCode::filenameCollision)));
        };
        QMItemMetadata meta;
        if (r.isFolder) {
            if (exists()) return collision();
            checkNotCancelled(r.progress);
            adapter->mkdir(remotePath);
            meta = adapter->stat(remotePath);
        } else {
            NewContents source = r.contents;
            if (!source.present()) {
                temporary = platform::makeTemporaryFile();
                source.file = *temporary;
            }
            // Where the adapter can create a finished file exclusively, the test for an item, the
            // upload and the read-back are one operation.
            std::optional<QMItemMetadata> created;
            if (!source.stream) {
                const std::int64_t bytes = fileSize(*source.file, 0);
                const Date start = currentClock().now();
                try {
                    created = adapter->uploadIfAbsent(remotePath, *source.file);
                } catch (const QMAdapterError& e) {
                    if (e.kind() != QMAdapterError::Case::conflict) throw;
                    return collision();
                }
                if (created) throttleUpload(r.mount, bytes, start);
            }
            if (created) {
                meta = std::move(*created);
            } else {
                if (exists()) return collision();
                const QMPutResult put = source.uploadTo(*adapter, remotePath, std::nullopt, r.mount);
                try {
                    meta = adapter->stat(remotePath);
                } catch (...) {
                    meta = substituteMetadata(remotePath, filename, put, source.path());
                }
            }
        }
        if (r.setTime) meta = applyModificationTime(*adapter, std::move(meta), *r.setTime, domain);
        result = answerItem(meta, domain);
    } catch (...) {
        auto error = std::current_exception();
        if (temporary) removeQuietly(*temporary);
        if (!r.callerRetries) {
            handOverForRetry(r.isFolder ? SyncQueue::SyncOpType::mkdir : SyncQueue::SyncOpType::upload, filename,
                             remotePath, r.mount, error);
        }
        return fail(mapError(error));
    }
    r.completion(result, 0, false, nullptr);
    if (temporary) removeQuietly(*temporary);
}

struct ModifyRequest {
    fp::DomainIdentifier domain;
    fp::ItemIdentifier identifier;
    fp::ItemIdentifier parent;
    std::string filename;
    fp::ItemFields changedFields = 0;
    NewContents contents;
    fp::Bytes base;
    std::optional<Date> setTime;
    std::optional<std::string> mount;
    bool callerRetries = false;
    fp::WriteCompletion completion;
    fp::ProgressPtr progress = std::make_shared<fp::Progress>();
};

ModifyRequest modifyRequest(const fp::Domain& domain, std::optional<std::string> mount, const fp::Item& item,
                            const fp::ItemVersion& baseVersion, fp::ItemFields changedFields, NewContents contents,
                            const fp::Request& request, fp::WriteCompletion completion) {
    ModifyRequest r{domain.identifier, item.itemIdentifier(), item.parentItemIdentifier(), item.filename(),
                    changedFields, std::move(contents), baseVersion.contentVersion, std::nullopt, std::move(mount),
                    request.callerRetries, std::move(completion)};
    if (changedFields & fp::fieldContentModificationDate) r.setTime = item.contentModificationDate();
    return r;
}

void runModify(const ModifyRequest& r) {
    const auto& domain = r.domain;
    const auto& identifier = r.identifier;
    auto fail = [&](std::exception_ptr e) { r.completion(nullptr, 0, false, e); };
    std::shared_ptr<QMProtocolAdapter> adapter;
    QMPath currentPath;
    try {
        checkNotCancelled(r.progress);
        adapter = AdapterCache::shared().adapter(domain);
        currentPath = FileProviderExtension::resolvePath(identifier, domain);
    } catch (...) {
        return fail(mapError(std::current_exception()));
    }
    const bool rename = (r.changedFields & (fp::fieldFilename | fp::fieldParentItemIdentifier)) != 0;
    const bool upload = (r.changedFields & fp::fieldContents) != 0 && r.contents.present();

    // Uploads the new contents to `path` against the base version; a failed read-back afterwards
    // is answered with what the upload reported.
    auto uploadTo = [&](const QMPath& path) {
        std::optional<QMVersion> expected;
        if (auto tag = utf8Text(r.base)) expected = QMVersion{*tag, std::nullopt};
        const QMPutResult put = r.contents.uploadTo(*adapter, path, expected, r.mount);
        try {
            return adapter->stat(path);
        } catch (...) {
            QMLog::fpx().notice("modifyItem: post-upload stat failed for " + path.description() +
                                " — returning synthesized item with upload-version only; Finder metadata may "
                                "be stale until next enumeration");
            return substituteMetadata(path, r.filename, put, r.contents.path());
        }
    };
    // The item's metadata after the change, with a time a program set.
    auto finish = [&](QMItemMetadata meta) {
        if (r.setTime) meta = applyModificationTime(*adapter, std::move(meta), *r.setTime, domain);
        return answerItem(meta, domain);
    };

    fp::ItemPtr result;
    if (rename) {
        QMPath targetPath;
        try {
            if ((r.changedFields & fp::fieldFilename) &&
                !FileProviderExtension::refusedName(domain, r.filename).empty())
                throw InvalidFilenameError(r.filename);
            targetPath = parentPath(r.parent, domain).appending(r.filename);
        } catch (...) {
            return fail(mapError(std::current_exception()));
        }
        bool moved = false;
        try {
            checkNotCancelled(r.progress);
            adapter->move(currentPath, targetPath);
            auto& store = FileProviderIdentityStore::shared();
            store.rebind(identifier, targetPath.description(), domain);
            moved = true;
            result = finish(upload ? uploadTo(targetPath) : adapter->stat(targetPath));
        } catch (...) {
            auto error = std::current_exception();
            // Once the item has moved, what remains to be done is the upload of its contents.
            const auto type = moved && upload ? SyncQueue::SyncOpType::upload : SyncQueue::SyncOpType::move;
            if (!r.callerRetries) handOverForRetry(type, identifier, targetPath, r.mount, error);
            return fail(mapError(error));
        }
    } else if (upload) {
        try {
            result = finish(uploadTo(currentPath));
        } catch (...) {
            auto error = std::current_exception();
            if (!r.callerRetries)
                handOverForRetry(SyncQueue::SyncOpType::upload, identifier, currentPath, r.mount, error);
            return fail(mapError(error));
        }
    } else {
        try {
            result = finish(adapter->stat(currentPath));
        } catch (...) {
            return fail(mapError(std::current_exception()));
        }
    }
    r.completion(result, 0, false, nullptr);
}

}  // namespace

fp::ProgressPtr FileProviderExtension::createItem(const fp::Item& itemTemplate, fp::ItemFields fields,
                                                  const std::optional<std::filesystem::path>& contents,
                                                  fp::CreateItemOptions, const fp::Request& request,
                                                  fp::WriteCompletion completion) {
    auto r =
        createRequest(domain_, mountUUID(), itemTemplate, fields, {contents, nullptr}, request, std::move(completion));
    auto progress = r.progress;
    // A folder is a short call; a file's contents are a transfer.
    auto& pool = r.isFolder ? platform::TaskPool::shared() : platform::TaskPool::transfers();
    pool.submit([r = std::move(r)] { runCreate(r); });
    return progress;
}

// A streamed upload lasts as long as its writer writes: it runs on the caller's thread, never holding
// a worker of the shared pool that other requests need meanwhile.
fp::ProgressPtr FileProviderExtension::createItemStreamed(const fp::Item& itemTemplate, fp::ItemFields fields,
                                                          std::shared_ptr<platform::GrowingFile> contents,
                                                          fp::CreateItemOptions, const fp::Request& request,
                                                          fp::WriteCompletion completion) {
    runCreate(createRequest(domain_, mountUUID(), itemTemplate, fields, {std::nullopt, std::move(contents)}, request,
                            std::move(completion)));
    return std::make_shared<fp::Progress>();
}

fp::ProgressPtr FileProviderExtension::modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                                  fp::ItemFields changedFields,
                                                  const std::optional<std::filesystem::path>& contents,
                                                  fp::ModifyItemOptions, const fp::Request& request,
                                                  fp::WriteCompletion completion) {
    auto r = modifyRequest(domain_, mountUUID(), item, baseVersion, changedFields, {contents, nullptr}, request,
                           std::move(completion));
    auto progress = r.progress;
    // New contents are a transfer; a rename or a new time is a short call.
    auto& pool = (changedFields & fp::fieldContents) && contents ? platform::TaskPool::transfers()
                                                                 : platform::TaskPool::shared();
    pool.submit([r = std::move(r)] { runModify(r); });
    return progress;
}

fp::ProgressPtr FileProviderExtension::modifyItemStreamed(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                                          fp::ItemFields changedFields,
                                                          std::shared_ptr<platform::GrowingFile> contents,
                                                          fp::ModifyItemOptions, const fp::Request& request,
                                                          fp::WriteCompletion completion) {
    runModify(modifyRequest(domain_, mountUUID(), item, baseVersion, changedFields, {std::nullopt, std::move(contents)},
                            request, std::move(completion)));
    return std::make_shared<fp::Progress>();
}

fp::ProgressPtr FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                  const fp::ItemVersion& baseVersion, fp::DeleteItemOptions options,
                                                  const fp::Request& request, fp::DeleteCompletion completion) {
    auto progress = std::make_shared<fp::Progress>();
    const bool recursive = (options & fp::deleteRecursive) != 0;
    platform::TaskPool::shared().submit([domain = domain_.identifier, identifier, base = baseVersion.contentVersion,
                                         recursive, mount = mountUUID(), callerRetries = request.callerRetries,
                                         completion, progress] {
        QMPath path;
        try {
            checkNotCancelled(progress);
            path = resolvePath(identifier, domain);
        } catch (...) {
            return completion(mapError(std::current_exception()));
        }
        const std::optional<std::string> baseTag = utf8Text(base);
        // A queued deletion carries what the retry must check again before it deletes.
        auto handOver = [&](std::exception_ptr error) {
            TextObject payload{{"recursive", recursive ? "true" : "false"}};
            if (baseTag) payload["baseVersion"] = *baseTag;
            if (!callerRetries)
                handOverForRetry(SyncQueue::SyncOpType::deleteItem, identifier, path, mount, error, payload);
            completion(mapError(error));
        };
        auto forget = [&] {
            try {
                KeptModificationTimes::forDomain(domain).forget(identifier);
                FileProviderIdentityStore::shared().forget(identifier, domain);
            } catch (...) {
            }
        };

        std::shared_ptr<QMProtocolAdapter> adapter;
        try {
            adapter = AdapterCache::shared().adapter(domain);
        } catch (...) {
            return handOver(std::current_exception());
        }
        QMItemMetadata m;
        try {
            m = adapter->stat(path);
        } catch (...) {
            auto error = std::current_exception();
            if (!mapsTo(error, ErrorCode::noSuchItem)) return handOver(error);
            forget();  // already gone: that is what was asked for
            return completion(nullptr);
        }
        if (m.isDirectory && !recursive) {
            QMEnumeration page;
            try {
                page = adapter->enumerate(path, std::nullopt);
            } catch (...) {
                return handOver(std::current_exception());
            }
            if (!page.items.empty()) {
                return completion(std::make_exception_ptr(FileProviderError(ErrorCode::directoryNotEmpty)));
            }
        }
        if (!m.isDirectory && baseTag) {
            const std::string current = fileProviderVersionTag(m);
            if (!versionTagsMatch(*baseTag, current)) {
                return completion(std::make_exception_ptr(FileProviderError(ErrorCode::deletionRejected)));
            }
        }
        std::optional<QMVersion> expected;
        if (baseTag) expected = QMVersion{*baseTag, std::nullopt};
        try {
            checkNotCancelled(progress);
        } catch (...) {
            return completion(mapError(std::current_exception()));
        }
        try {
            adapter->deleteItem(path, expected);
        } catch (...) {
            return handOver(std::current_exception());
        }
        forget();
        completion(nullptr);
    });
    return progress;
}

}  // namespace qm
