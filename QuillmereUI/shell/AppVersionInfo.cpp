/*
 * Keeps one process-wide version record behind a mutex and hands out copies of it.
 */
#include "QuillmereUI/shell/AppVersionInfo.hpp"

#include <mutex>

#ifndef QM_APP_VERSION
#define QM_APP_VERSION "0"
#endif

namespace qm::ui {

namespace {
std::mutex versionMutex;
std::optional<AppVersionInfo> versionSet;
}  // namespace

AppVersionInfo AppVersionInfo::current() {
    std::lock_guard lock(versionMutex);
    // The record counts as a whole: a set one lacking its version gets no fallback.
    return versionSet.value_or(AppVersionInfo{std::string(QM_APP_VERSION), std::nullopt});
}

void AppVersionInfo::setCurrent(AppVersionInfo info) {
    std::lock_guard lock(versionMutex);
    versionSet = std::move(info);
}

}  // namespace qm::ui
