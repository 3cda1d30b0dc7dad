#include "QuillmereUI/shell/UpdaterManager.hpp"

#include "QuillmereUI/shell/AppVersionInfo.hpp"
#include "QuillmereUI/shell/UpdateChecker.hpp"
#include "QuillmereUI/kit/PlainToolTip.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#ifndef QM_UPDATE_FEED_URL
#define QM_UPDATE_FEED_URL ""
#endif
#ifndef QM_APP_VERSION
#define QM_APP_VERSION "0"
#endif

namespace qm::ui {

namespace {

struct DialogText {
    QString heading;
    QString message;
    QStyle::StandardPixmap icon;
};

DialogText textFor(const UpdateCheckResult& r) {
    const auto tr = [](const char* text) { return UpdaterManager::tr(text); };
    const QString current = QString::fromStdString(r.currentVersion);
    switch (r.kind) {
        case UpdateCheckResult::Kind::upToDate:
            return {tr("You\u2019re up to date"), tr("Quillmere %1 is the newest version available.").arg(current),
                    QStyle::SP_MessageBoxInformation};
        case UpdateCheckResult::Kind::newerVersion:
            return {tr("A new version of Quillmere is available"),
                    tr("Quillmere %1 is available \u2014 you have %2.")
                        .arg(QString::fromStdString(r.latestVersion), current),
                    QStyle::SP_MessageBoxInformation};
        case UpdateCheckResult::Kind::failed:
            return {tr("Could not check for updates"), QString::fromStdString(r.error), QStyle::SP_MessageBoxWarning};
        case UpdateCheckResult::Kind::notConfigured:
            break;
    }
    return {tr("Updates are not configured"),
            tr("This build of Quillmere has no update feed, so it cannot look for new versions."),
            QStyle::SP_MessageBoxInformation};
}

}  // namespace

UpdaterManager& UpdaterManager::shared() {
    // Created by the first request of a run; the feed URL is read here, once.
    static auto* manager = new UpdaterManager(std::make_shared<UpdateChecker>(UpdateChecker::Options{
        QM_UPDATE_FEED_URL, AppVersionInfo::current().version.value_or(QM_APP_VERSION), false}));
    return *manager;
}

UpdaterManager::UpdaterManager(std::shared_ptr<UpdateChecker> checker, QObject* parent)
    : QObject(parent), checker_(std::move(checker)) {}

UpdaterManager::~UpdaterManager() {
    delete dialog_.data();
}

void UpdaterManager::checkForUpdates() {
    runInBackground(
        this, [checker = checker_] { return checker->check(); },
        [this](const UpdateCheckResult& result) { present(result); });
}

void UpdaterManager::present(const UpdateCheckResult& result) {
    delete dialog_.data();
    QWidget* dialog = createDialog(result);
    dialog_ = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    emit checkFinished(dialog);
}

QWidget* UpdaterManager::createDialog(const UpdateCheckResult& result) {
    auto* dialog = new QDialog(nullptr, Qt::Dialog);
    dialog->setObjectName(QStringLiteral("updateDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Software Update"));
    const DialogText text = textFor(result);

    auto* layout = new QHBoxLayout(dialog);
    auto* icon = new QLabel(dialog);
    icon->setPixmap(QApplication::style()->standardIcon(text.icon).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon);
    auto* column = new QVBoxLayout;
    auto* heading = new QLabel(text.heading, dialog);
    heading->setObjectName(QStringLiteral("heading"));
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    auto* message = new QLabel(text.message, dialog);
    message->setObjectName(QStringLiteral("message"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(heading);
    column->addWidget(message);
    auto* buttons = new QDialogButtonBox(dialog);
    if (result.kind == UpdateCheckResult::Kind::newerVersion) {
        auto* open = buttons->addButton(tr("Open Release Page"), QDialogButtonBox::AcceptRole);
        open->setObjectName(QStringLiteral("openReleasePage"));
        const QUrl page(QString::fromStdString(result.pageURL));
        open->setProperty("pageURL", page);
        open->setToolTip(plainToolTip(page.toString()));
        connect(open, &QPushButton::clicked, dialog, [page] { QDesktopServices::openUrl(page); });
    }
    auto* close = buttons->addButton(QDialogButtonBox::Close);
    close->setDefault(result.kind != UpdateCheckResult::Kind::newerVersion);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addStretch();
    column->addWidget(buttons);
    layout->addLayout(column);
    dialog->setMinimumWidth(420);
    return dialog;
}

}  // namespace qm::ui
