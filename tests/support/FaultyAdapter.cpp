#include "support/FaultyAdapter.hpp"

#include <chrono>

namespace qm::test {

void FaultyAdapter::failCall(int n, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    countdown_ = n;
    countdownError_ = error;
}
void FaultyAdapter::failOperation(const std::string& op, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failing_[op] = error;
}
int FaultyAdapter::calls(const std::string& op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}
void FaultyAdapter::holdOperation(const std::string& op, int nth) {
    std::lock_guard lock(mutex_);
    gateOperation_ = op;
    gateCountdown_ = nth;
    gateOpen_ = false;
}
bool FaultyAdapter::waitAtGate() {
    std::unique_lock lock(mutex_);
    return gateChanged_.wait_for(lock, std::chrono::seconds(120), [this] { return waiting_; });
}
void FaultyAdapter::holdEveryCall(const std::string& op) {
    std::lock_guard lock(mutex_);
    gateOperation_ = op;
    holdEvery_ = true;
    gateOpen_ = false;
}
int FaultyAdapter::waitingAtGate() const {
    std::lock_guard lock(mutex_);
    return waitingCount_;
}
void FaultyAdapter::openGate() {
    std::lock_guard lock(mutex_);
    holdEvery_ = false;
    gateOpen_ = true;
    gateOperation_.clear();
    gateChanged_.notify_all();
}
void FaultyAdapter::before(const std::string& op) {
    std::unique_lock lock(mutex_);
    ++calls_[op];
    if (op == gateOperation_ && (holdEvery_ || (gateCountdown_ > 0 && --gateCountdown_ == 0))) {
        waiting_ = true;
        ++waitingCount_;
        gateChanged_.notify_all();
        gateChanged_.wait(lock, [this] { return gateOpen_; });
        --waitingCount_;
        waiting_ = false;
    }
    if (auto it = failing_.find(op); it != failing_.end() && it->second) std::rethrow_exception(it->second);
    if (op != "connect" && countdown_ > 0 && --countdown_ == 0) std::rethrow_exception(countdownError_);
}
void FaultyAdapter::connect() {
    ++connects_;
    before("connect");
    inner_->connect();
}
void FaultyAdapter::disconnect() noexcept {
    ++disconnects_;
    inner_->disconnect();
}
QMEnumeration FaultyAdapter::enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) {
    before("enumerate");
    return inner_->enumerate(path, cursor);
}
QMFetchResult FaultyAdapter::fetch(const QMPath& path, const std::optional<ByteRange>& range) {
    before("fetch");
    return inner_->fetch(path, range);
}
QMPutResult FaultyAdapter::upload(const QMPath& path, const std::filesystem::path& contents,
                                  const std::optional<QMVersion>& modifyVersion) {
    before("upload");
    return inner_->upload(path, contents, modifyVersion);
}
void FaultyAdapter::deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) {
    before("delete");
    inner_->deleteItem(path, modifyVersion);
}
void FaultyAdapter::move(const QMPath& from, const QMPath& to) {
    before("move");
    inner_->move(from, to);
}
void FaultyAdapter::mkdir(const QMPath& path) {
    before("mkdir");
    inner_->mkdir(path);
}
QMItemMetadata FaultyAdapter::stat(const QMPath& path) {
    before("stat");
    return inner_->stat(path);
}
std::vector<QMFileVersion> FaultyAdapter::listVersions(const QMPath& path) {
    before("listVersions");
    return inner_->listVersions(path);
}
Bytes FaultyAdapter::downloadVersion(const QMPath& path, const std::string& versionID) {
    before("downloadVersion");
    return inner_->downloadVersion(path, versionID);
}
QMFetchResult FaultyAdapter::fetchVersion(const QMPath& path, const std::string& versionID) {
    before("fetchVersion");
    return inner_->fetchVersion(path, versionID);
}
bool FaultyAdapter::keepsReplacedVersions() {
    before("keepsReplacedVersions");
    return inner_->keepsReplacedVersions();
}

}  // namespace qm::test
