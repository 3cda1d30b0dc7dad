/*
 * Shows three tips about the mount's folder and offers two actions, both of which do their
 * blocking work in the background. Opening the folder reads the first mount from the store,
 * resolves its location and falls back to the home folder. "Done" stores the completion flag
 * through the coordinator but does not change the page. Each action emits its signal after its
 * work has ended.
 */
#include "QuillmereUI/onboarding/TryItView.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/kit/MountLauncher.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/onboarding/OnboardingKit.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QDir>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// A failing `open` does not end the attempt: `all` is still asked. An exception there or an empty
// list gives no mount. The mount is returned by value, so it outlives the local list.
std::optional<Mount> firstMount(MountStore& store) {
    try {
        store.open();
    } catch (...) {
        // A store that did not open lists nothing.
    }
    try {
        auto all = store.all();
        if (!all.empty()) return all.front();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

TryItView::TryItView(OnboardingCoordinator& coordinator, QWidget* parent, MountStore* store)
    : QWidget(parent), coordinator_(coordinator), store_(store ? *store : MountStore::shared()) {
    setObjectName(QStringLiteral("TryItView"));
    setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(32);

    QFont title = QMDesign::Typography::title();
    title.setBold(true);
    auto* heading = pageHeading(tr("Your mount is ready!"), title, tr("Here's how it works"),
                                QMDesign::Typography::body(), this);
    heading->setContentsMargins(0, 16, 0, 0);
    layout->addLayout(heading);

    // What the mount's folder does: listed at once, fetched on first open, written back on save.
    const std::pair<const char*, QString> tips[] = {
        {"icloud.and.arrow.down", tr("Files are listed at once and download when you first open them")},
        {"cursorarrow.click.2", tr("Double-click any file to download it on demand")},
        {"pin.fill", tr("Opened files stay cached; your changes go back to the server when you save")},
    };
    auto* coach = new QVBoxLayout;
    coach->setContentsMargins(8, 0, 8, 0);
    coach->setSpacing(20);
    for (const auto& [symbol, detail] : tips) {
        auto* row = new QHBoxLayout;
        row->setSpacing(16);
        auto* image = symbolImage(symbol, QMDesign::accent(), 22, this);
        // A fixed width gives the symbols one column, so the tips start at the same left edge
        // however wide each symbol is.
        image->setFixedWidth(32);
        // Keeps the symbol level with the first line when a tip wraps.
        row->addWidget(image, 0, Qt::AlignTop);
        auto* text = plainLabel(detail, QMDesign::Typography::body(), this);
        text->setObjectName(QStringLiteral("tip"));
        text->setWordWrap(true);
        row->addWidget(text, 1);
        coach->addLayout(row);
    }
    layout->addLayout(coach);
    layout->addStretch();

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(12);
    auto* open = new QPushButton(tr("Open in File Manager"), this);
    open->setObjectName(QStringLiteral("openInFileManager"));
    open->setMinimumHeight(32);
    buttons->addWidget(open, 0, Qt::AlignHCenter);
    auto* done = prominentButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    buttons->addWidget(done, 0, Qt::AlignHCenter);
    layout->addLayout(buttons);

    connect(open, &QPushButton::clicked, this, [this] { openInFileManager(); });
    connect(done, &QPushButton::clicked, this, [this] {
        // Only the flag: the step stays, and the main window follows the flag.
        auto* c = &coordinator_;
        // The worker captures the coordinator rather than the page, so the page may go away during
        // the write; the coordinator has to outlive it. The signal follows once `setComplete` has
        // returned.
        runInBackground(this, [c] { c->setComplete(true); }, [this] { emit completionStored(); });
    });
}

// Two things lead to `home`: no mount could be read, or the first one has no root location. Later
// mounts are not tried in its place.
std::filesystem::path TryItView::folderToOpen(MountStore& store, const std::filesystem::path& home) {
    if (auto mount = firstMount(store)) {
        if (auto root = MountLauncher::rootLocation(*mount)) return *root;
    }
    return home;
}

void TryItView::openInFileManager() {
    // Every press opens its folder once; presses are not merged.
    auto* store = &store_;
    // Read before the worker starts and captured by value, as is the store's address, so the
    // worker needs nothing from the page itself.
    const std::filesystem::path home = QDir::homePath().toStdString();
    runInBackground(
        this,
        [store, home] {
            auto folder = folderToOpen(*store, home);
            MountLauncher::openFolder(folder);
            // Hands back the path that was actually opened, so `folderOpened` reports the home
            // folder when that was the fallback.
            return QString::fromStdString(folder.string());
        },
        [this](const QString& folder) { emit folderOpened(folder); });
}

}  // namespace qm::ui
