// The file views: the remote browser listing and failing, the version history with versions and
// empty, the comparison sheet and the conflict dialog. A canned adapter stands in for the server.

#include "Quillmere/screenshots/Screenshots.hpp"
#include "Platform/TempFile.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/files/ConflictResolutionView.hpp"
#include "QuillmereUI/files/FileBrowserView.hpp"
#include "QuillmereUI/files/TextDiffView.hpp"
#include "QuillmereUI/files/VersionHistoryView.hpp"

#include <chrono>
#include <fstream>

namespace qm::shots {

namespace {

using namespace std::chrono;

// Lists a few folders and files and keeps three versions of every file.
class CannedAdapter : public QMProtocolAdapter {
public:
    QMCapabilities capabilities() const override { return {}; }
    void connect() override {}
    void disconnect() noexcept override {}
    // The cursor is ignored and the whole listing comes back as one page: the same six items
    // whatever the path. Only the item paths vary, as each name is appended to the listed path.
    // Listing /Projects/2026/Launch thus yields /Projects/2026/Launch/budget-2026.xlsx, the
    // spelling that the sync rules in browserList use.
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>&) override {
        QMEnumeration e;
        auto add = [&](const std::string& name, bool folder, std::int64_t size) {
            QMItemMetadata m;
            m.path = path.appending(name);
            m.name = name;
            m.isDirectory = folder;
            m.size = size;
            e.items.push_back(m);
        };
        add("Quarterly Reports", true, 0);
        add("Photos & Scans", true, 0);
        add("budget-2026.xlsx", false, 48'213);
        add("meeting notes.md", false, 3'904);
        add("site-backup.tar.zst", false, 2'348'810'112);
        add("empty.txt", false, 0);
        return e;
    }
    // Hands back a new temporary file without writing content to it; the path and the range have
    // no effect.
    QMFetchResult fetch(const QMPath&, const std::optional<ByteRange>&) override {
        return {platform::makeTemporaryFile(), {}};
    }
    QMPutResult upload(const QMPath&, const std::filesystem::path&, const std::optional<QMVersion>&) override {
        return {};
    }
    void deleteItem(const QMPath&, const std::optional<QMVersion>&) override {}
    void move(const QMPath&, const QMPath&) override {}
    void mkdir(const QMPath&) override {}
    QMItemMetadata stat(const QMPath& path) override {
        QMItemMetadata m;
        m.path = path;
        return m;
    }
    bool supportsVersioning() const override { return true; }
    std::vector<QMFileVersion> listVersions(const QMPath&) override {
        // A fixed instant instead of the current time keeps these times the same from run to run.
        // The list runs from newest to oldest: v2 lies 26 hours before v3, so it falls on an
        // earlier calendar day, and v1 lies nine days before v3. The size of v3, 3'904, agrees
        // with meeting notes.md in enumerate.
        const auto base = system_clock::time_point(seconds(1'797'460'560));
        return {{"v3", base, 3'904, true},
                {"v2", base - hours(26), 3'711, false},
                {"v1", base - hours(24 * 9), 2'048, false}};
    }
};

ui::AdapterSource canned() {
    return [](const Mount&) { return std::shared_ptr<QMProtocolAdapter>(std::make_shared<CannedAdapter>()); };
}

// The source itself throws, before an adapter exists. The explicit return type is needed because a
// body that only throws would deduce void.
ui::AdapterSource refusing() {
    return [](const Mount&) -> std::shared_ptr<QMProtocolAdapter> {
        throw QMAdapterError::serverError(401, "SSH authentication failed");
    };
}

// Works on a copy, so the context's mount keeps its own name and protocol. The uuid carries over
// from the first mount, which lets browserList store rules under the same uuid that the browser's
// own sample has. Without mounts it starts from a default Mount.
Mount sample(Context& c, const std::string& protocol) {
    Mount m = c.mounts.empty() ? Mount{} : c.mounts.front();
    m.displayName = "Team Share";
    m.protocolType = protocol;
    return m;
}

ui::FileBrowserView* browser(Context& c, ui::AdapterSource source) {
    auto* view = new ui::FileBrowserView(sample(c, "s3"), std::move(source));
    view->resize(640, 420);
    bool listed = false;
    // Connected before show, so a listing that ends as early as during show still sets the flag.
    QObject::connect(view->model(), &ui::FileBrowserModel::listingFinished, [&listed] { listed = true; });
    view->show();
    c.waitUntil([&listed] { return listed; });
    return view;
}

// The rules go into the store before the view exists and are loaded explicitly at the end, once
// the folder holding their files has been listed. One folder is excluded, one file always offline
// and one pinned; the other three items have no rule.
const Scene browserList("file-browser", [](Context& c) -> QWidget* {
    MountStore::shared().open();
    const Mount m = sample(c, "s3");
    MountStore::shared().upsertSyncRule(SyncRule{"/Projects/2026/Launch/Photos & Scans", ContentPolicy::excluded},
                                        m.uuid);
    MountStore::shared().upsertSyncRule(
        SyncRule{"/Projects/2026/Launch/budget-2026.xlsx", ContentPolicy::alwaysOffline}, m.uuid);
    MountStore::shared().upsertSyncRule(SyncRule{"/Projects/2026/Launch/meeting notes.md", ContentPolicy::pinned},
                                        m.uuid);
    auto* view = browser(c, canned());
    // The rules name full paths under this folder, so the view has to move here for its items to
    // match them.
    view->model()->setCurrentPath(QMPath::fromString("/Projects/2026/Launch"));
    bool listed = false;
    QObject::connect(view->model(), &ui::FileBrowserModel::listingFinished, [&listed] { listed = true; });
    c.waitUntil([&listed] { return listed; });
    view->model()->loadSyncRules();
    c.waitUntil([view] { return !view->model()->syncRules().empty(); });
    return view;
});

const Scene browserError("file-browser-error", [](Context& c) -> QWidget* { return browser(c, refusing()); });

ui::VersionHistoryView* history(Context& c, const std::string& protocol, ui::AdapterSource source) {
    auto* view =
        new ui::VersionHistoryView(sample(c, protocol), QMPath::fromString("/meeting notes.md"), std::move(source));
    view->resize(560, 440);
    bool loaded = false;
    QObject::connect(view->model(), &ui::VersionHistoryModel::versionsLoaded, [&loaded] { loaded = true; });
    view->show();
    c.waitUntil([&loaded] { return loaded; });
    return view;
}

const Scene historyList("version-history", [](Context& c) -> QWidget* { return history(c, "s3", canned()); });

// Only supportsVersioning differs from CannedAdapter. The inherited listVersions would still
// return three versions, so the empty state depends on the false answer here.
const Scene historyEmpty("version-history-empty", [](Context& c) -> QWidget* {
    return history(c, "sftp", [](const Mount&) {
        struct Plain : CannedAdapter {
            bool supportsVersioning() const override { return false; }
        };
        return std::shared_ptr<QMProtocolAdapter>(std::make_shared<Plain>());
    });
});

const Scene historyError("version-history-error", [](Context& c) -> QWidget* { return history(c, "s3", refusing()); });

const Scene diff("text-diff", [](Context&) -> QWidget* {
    QStringList before, after;
    for (int i = 1; i <= 60; ++i) {
        before << QStringLiteral("line %1 of the meeting notes").arg(i);
        after << before.back();
    }
    after[11] = QStringLiteral("line 12 of the meeting notes, now with the decisions we took on Tuesday and a rather "
                               "long tail that wraps onto a second line of the row");
    after[14] = QStringLiteral("line 15 rewritten");
    after << QStringLiteral("a line added at the end");
    auto* view = new ui::TextDiffView(before.join('\n'), after.join('\n'), QStringLiteral("meeting notes.md"));
    view->resize(760, 500);
    view->show();
    return view;
});

const Scene conflict("conflict-dialog", [](Context&) -> QWidget* {
    static const auto dir = platform::makeTemporaryFile();
    // A file at this path would keep create_directories from making the folder, so it has to go
    // first.
    std::filesystem::remove(dir);
    std::filesystem::create_directories(dir);
    // Each stream is a temporary that closes at the end of its statement, so the files have their
    // 48'213 and 51'020 bytes on disk before the view is given their paths.
    std::ofstream(dir / "Budget 2026.xlsx") << std::string(48'213, 'x');
    std::ofstream(dir / "Budget 2026 (Conflict copy from laptop, 16 December 2026 at 22.40).xlsx")
        << std::string(51'020, 'y');
    auto* view = new ui::ConflictResolutionView(
        QString::fromStdString((dir / "Budget 2026.xlsx").string()),
        QString::fromStdString(
            (dir / "Budget 2026 (Conflict copy from laptop, 16 December 2026 at 22.40).xlsx").string()),
        {}, {}, {});
    view->show();
    return view;
});

}  // namespace

}  // namespace qm::shots
