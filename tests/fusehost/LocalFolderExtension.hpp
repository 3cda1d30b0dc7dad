#pragma once
// A replicated extension over a local folder that plays the server: identifiers are the folder
// entries' inode numbers (stable across renames), versions their modification time and size. It can
// be switched offline and counts its calls, so the FUSE host's behaviour can be checked exactly.

#include "Platform/FileProvider/FileProvider.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <thread>
#include <vector>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace qm::test {

class LocalFolderExtension : public fp::ReplicatedExtension {
public:
    explicit LocalFolderExtension(std::filesystem::path remote) : remote_(std::move(remote)) {}
    ~LocalFolderExtension() override;

    std::atomic<bool> offline{false};
    std::atomic<int> fetches{0};
    std::atomic<int> creates{0};
    std::atomic<int> modifies{0};
    std::atomic<int> deletes{0};
    std::atomic<int> listings{0};  // pages listed
    // Look-ups of one name (itemNamed) answered; when off, names are found in listings (as on a server
    // that ignores case).
    std::atomic<int> namedLookups{0};
    std::atomic<int> itemLookups{0};  // item() answered
    std::atomic<bool> looksUpNames{true};
    // Runs at the start of every creation and modification, before the server is reached (set it
    // while the extension is idle).
    std::function<void()> beforeWrite;
    // The server's refusal of an operation ("create", "modify", "move", "delete") on a path: an errno
    // value (EACCES, EDQUOT, ...) carried as the refusal's cause, or 0 to let it through.
    std::function<int(const std::string& op, const std::filesystem::path& path)> refuse;
    // A server that stopped answering: requests are taken and never completed.
    std::atomic<bool> hung{false};
    // Streamed uploads begun, and the bytes they took before their file was finished.
    std::atomic<int> streams{0};
    std::atomic<std::int64_t> streamedBeforeEnd{0};
    // A streamed upload fails (the connection drops) once it has taken this many bytes (negative: never).
    std::atomic<std::int64_t> failStreamsAfter{-1};
    // Creations and modifications that are carried out but whose answer is lost on the way back
    // (the connection dropped): the next ones report the server unreachable after writing.
    std::atomic<int> answersToLose{0};
    // Streamed fetches come in pieces from a thread of their own (when off: whole, by the layer's own
    // fallback over fetchContents). One that reaches `holdAt` bytes waits there until releaseHeld();
    // with `failAtHold` (an errno value) it then fails instead of going on.
    std::atomic<bool> streamsFetches{true};
    std::atomic<std::int64_t> holdAt{-1};
    std::atomic<int> failAtHold{0};
    // A listing that goes round in circles: 1, every page offers the same next page; 2, every page
    // brings the first names again with a next page never seen before.
    std::atomic<int> listingsGoRound{0};
    // A server that sends this many bytes more than the file holds with a streamed fetch.
    std::atomic<std::int64_t> sendsMore{0};
    // Deletions and modifications are carried out at once but answered this many milliseconds later.
    std::atomic<int> lateAnswersMs{0};
    void releaseHeld();
    // How many streamed fetches wait at their hold now.
    int heldNow();

    void invalidate() override {}
    fp::ProgressPtr item(const fp::ItemIdentifier& id, const fp::Request&, fp::ItemCompletion done) override;
    fp::ProgressPtr itemNamed(const fp::ItemIdentifier& parent, const std::string& name, const fp::Request& request,
                              fp::ItemCompletion done) override;
    fp::ProgressPtr fetchContents(const fp::ItemIdentifier& id, const std::optional<fp::ItemVersion>&,
                                  const fp::Request&, fp::FetchCompletion done) override;
    fp::ProgressPtr createItem(const fp::Item& tmpl, fp::ItemFields,
                               const std::optional<std::filesystem::path>& contents, fp::CreateItemOptions,
                               const fp::Request&, fp::WriteCompletion done) override;
    fp::ProgressPtr modifyItem(const fp::Item& item, const fp::ItemVersion& base, fp::ItemFields changed,
                               const std::optional<std::filesystem::path>& contents, fp::ModifyItemOptions,
                               const fp::Request&, fp::WriteCompletion done) override;
    // Streamed contents are taken as they grow (into a file beside the remote folder) and stored
    // like a finished file once whole; abandoned, nothing is stored.
    fp::ProgressPtr createItemStreamed(const fp::Item& tmpl, fp::ItemFields fields,
                                       std::shared_ptr<platform::GrowingFile> contents, fp::CreateItemOptions options,
                                       const fp::Request& request, fp::WriteCompletion done) override;
    fp::ProgressPtr modifyItemStreamed(const fp::Item& item, const fp::ItemVersion& base, fp::ItemFields changed,
                                       std::shared_ptr<platform::GrowingFile> contents, fp::ModifyItemOptions options,
                                       const fp::Request& request, fp::WriteCompletion done) override;
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier& id, const fp::ItemVersion& base, fp::DeleteItemOptions options,
                               const fp::Request&, fp::DeleteCompletion done) override;
    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request&) override;
    fp::ProgressPtr fetchContentsInto(const fp::ItemIdentifier& id, const std::optional<fp::ItemVersion>& version,
                                      const fp::Request& request, std::shared_ptr<platform::GrowingFile> into,
                                      fp::StreamedFetchCompletion done) override;

    // The item for a path below the remote folder.
    fp::ItemPtr itemAt(const std::filesystem::path& p) const;
    std::filesystem::path pathOf(const fp::ItemIdentifier& id) const;  // throws noSuchItem
    const std::filesystem::path& remote() const { return remote_; }

private:
    // Takes streamed contents whole into a file of their own, or throws (abandoned, failed).
    std::filesystem::path receive(platform::GrowingFile& contents);
    // Receives the contents, then stores them with `store` (or answers the failure to receive them).
    fp::ProgressPtr whenReceived(platform::GrowingFile& contents, fp::WriteCompletion& done,
                                 const std::function<fp::ProgressPtr(const std::filesystem::path&)>& store);
    void checkOnline() const;
    void checkRefusal(const std::string& op, const std::filesystem::path& path) const;
    // Hands the file to `into` piece by piece, holding as asked.
    void feed(const std::string& data, std::int64_t holdAt, platform::GrowingFile& into);
    // The completion `done`, delivered `ms` milliseconds after it is called, from a thread of its own.
    template <class... A>
    std::function<void(A...)> later(int ms, std::function<void(A...)> done) {
        return [this, ms, done](A... args) {
            std::lock_guard lock(holdMutex_);
            feeders_.emplace_back([ms, done, args...] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                done(args...);
            });
        };
    }
    std::filesystem::path remote_;
    mutable std::recursive_mutex mutex_;
    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    std::uint64_t releases_ = 0;
    int heldNow_ = 0;
    bool closing_ = false;
    std::vector<std::thread> feeders_;
};

}  // namespace qm::test
