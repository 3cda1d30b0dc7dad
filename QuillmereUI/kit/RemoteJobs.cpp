/*
 * Supplies connected adapters for background jobs and the shared header and page switching of
 * views that show remote data. A lease obtains its adapter on construction and hands it to the
 * task pool for disconnecting on destruction.
 */
#include "QuillmereUI/kit/RemoteJobs.hpp"

#include "Platform/ErrorText.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

namespace qm::ui {

AdapterSource factoryAdapterSource() {
    return [](const Mount& mount) {
        return MountAdapterFactory::connectedAdapter(mount, MountAdapterFactory::EncryptionDecision::disabled());
    };
}

// If the source throws, the exception leaves the constructor and the destructor does not run, so
// there is nothing to disconnect.
AdapterLease::AdapterLease(const AdapterSource& source, const Mount& mount) : adapter_(source(mount)) {}

AdapterLease::~AdapterLease() {
    if (!adapter_) return;
    // Moving the pointer into the task keeps the adapter alive until disconnect has returned,
    // after the lease itself is gone.
    platform::TaskPool::shared().submit([adapter = std::move(adapter_)] { adapter->disconnect(); });
}

QString errorText(const std::exception_ptr& error) {
    return QString::fromStdString(platform::errorDescription(error));
}

SheetHeader makeSheetHeader(QWidget* parent, const QString& title, const QString& buttonText) {
    SheetHeader h;
    h.widget = new QWidget(parent);
    auto* row = new QHBoxLayout(h.widget);
    row->setContentsMargins(16, 10, 12, 10);
    h.title = new QLabel(title, h.widget);
    h.title->setTextFormat(Qt::PlainText);
    h.title->setFont(QMDesign::Typography::headline());
    h.button = new QPushButton(buttonText, h.widget);
    // Inside a dialog a push button is auto-default, so Enter in an input could press it without
    // this.
    h.button->setAutoDefault(false);
    row->addWidget(h.title, 1);
    row->addWidget(h.button);
    return h;
}

// Loading wins over an old error, and an error wins over emptiness, so a failed load is not
// presented as an empty list.
void showLoadState(QStackedWidget* pages, QLabel* error, bool isLoading, const std::optional<QString>& errorMessage,
                   bool isEmpty) {
    if (isLoading) {
        pages->setCurrentIndex(loadingPage);
    } else if (errorMessage) {
        error->setText(*errorMessage);
        pages->setCurrentIndex(errorPage);
    } else {
        pages->setCurrentIndex(isEmpty ? emptyPage : listPage);
    }
}

QString loadPageName(const QStackedWidget* pages) {
    // The order must match LoadPage, and the stack must already have a current page.
    static const char* names[] = {"loading", "error", "list", "empty"};
    return QString::fromLatin1(names[pages->currentIndex()]);
}

}  // namespace qm::ui
