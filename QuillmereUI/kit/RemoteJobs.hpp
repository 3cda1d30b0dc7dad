#pragma once
// The ground the file views' remote work stands on: where a view gets its adapters, a lease that
// disconnects an adapter on a task of its own, and what a job throws when a later one overtook it.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QWidget;
class QLabel;
class QStackedWidget;
class QPushButton;

namespace qm::ui {

// Gives a connected adapter for a mount, or throws. Called on a worker thread, once per use.
using AdapterSource = std::function<std::shared_ptr<QMProtocolAdapter>(const Mount&)>;

// The factory's raw adapter (no encryption layer: the views work on the stored bytes).
AdapterSource factoryAdapterSource();

// Holds a connected adapter for one job; when the lease ends (success, failure, exception) the adapter
// is disconnected on a task of its own, so the job's result does not wait for the connection to close.
class AdapterLease {
public:
    AdapterLease(const AdapterSource& source, const Mount& mount);
    ~AdapterLease();
    AdapterLease(const AdapterLease&) = delete;
    AdapterLease& operator=(const AdapterLease&) = delete;
    QMProtocolAdapter& operator*() const { return *adapter_; }
    QMProtocolAdapter* operator->() const { return adapter_.get(); }

private:
    std::shared_ptr<QMProtocolAdapter> adapter_;
};

// Thrown by a job that stopped because it was overtaken; its result is never published.
struct JobOvertaken : std::exception {
    const char* what() const noexcept override { return "overtaken"; }
};

// The text of an error for a view: platform::errorDescription as a QString.
QString errorText(const std::exception_ptr& error);

// The header row of a sheet: a bold title on the left, one button (the sheet's "Done" or "Close") on
// the right, which is also the sheet's default answer to Esc.
struct SheetHeader {
    QWidget* widget = nullptr;
    QLabel* title = nullptr;
    QPushButton* button = nullptr;
};
SheetHeader makeSheetHeader(QWidget* parent, const QString& title, const QString& buttonText);

// The pages of a view that loads a remote list, in the order they are inserted into its stack.
enum LoadPage { loadingPage, errorPage, listPage, emptyPage };
// Shows the page the load's state calls for; an error's text goes into `error` first.
void showLoadState(QStackedWidget* pages, QLabel* error, bool isLoading, const std::optional<QString>& errorMessage,
                   bool isEmpty);
// The shown page's name: "loading", "error", "list" or "empty".
QString loadPageName(const QStackedWidget* pages);

}  // namespace qm::ui
