#pragma once
// Sends and renames that never leave a torn or missing file under the target's name. A send writes
// a hidden sibling first and renames it over the target; a rename over an existing item on a
// protocol without a replacing rename moves the target aside first and puts it back when the
// rename fails. Each adapter supplies its own requests; the order of steps and the clean-up on
// failure live here once.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qm {

// The longest name a file system on the other side takes (bytes).
inline constexpr std::size_t kMaxNameBytes = 255;

// True when a name of `path` is longer than kMaxNameBytes.
bool hasOverlongName(const QMPath& path);

// ".~qm-<UUID>.<name>", or ".~qm-<UUID>" when that would pass kMaxNameBytes: hidden, unique, and
// still recognisable as a temporary of ours.
std::string temporarySiblingName(const std::string& name);
// The sibling of `target` under temporarySiblingName(target's name).
QMPath temporarySibling(const QMPath& target);
// True for names made by temporarySiblingName.
bool isTemporarySiblingName(const std::string& name);

// One remote operation on a path, or on a pair of paths.
using RemoteStep = std::function<void(const QMPath&)>;
using RemoteMove = std::function<void(const QMPath& from, const QMPath& to)>;

// Writes through `send` to a temporary sibling of `target`, then `replace`s the target with it.
// When either step fails the sibling is removed with `remove` (best effort; its failure is only
// logged) and the first failure is rethrown: the target was not touched. While the sibling exists it
// is noted for `server` in LeftoverSiblings (when `server` is not empty), so that a process that
// ends meanwhile leaves its next start the sibling to remove.
void sendBesideThenReplace(const QMPath& target, const RemoteStep& send, const RemoteMove& replace,
                           const RemoteStep& remove, const char* protocol, const std::string& server = {});

// Moves `from` onto `to`, where an item exists, without deleting it first: `to` is renamed to a
// temporary sibling, `from` is renamed to `to`, and the sibling is removed afterwards (best effort).
// When the second rename fails the sibling is renamed back to `to` and that failure is rethrown.
void moveReplacingAside(const QMPath& from, const QMPath& to, const RemoteMove& rename, const RemoteStep& remove,
                        const char* protocol);

// Hidden siblings of sends that were cut off with their connection, so that they could not be
// removed then: the next request to the same server removes them once it answers again. Kept for the
// whole process, as an adapter whose connection went is replaced by a new one. `server` names the
// server and the login. (S3 notes its unfinished multipart uploads here the same way.)
//
// With a file to keep them in (keepIn), the siblings being written right now are noted there as
// well: a process that ends in the middle of a send leaves them to the next process, which removes
// them with the leftovers.
class LeftoverSiblings {
public:
    static LeftoverSiblings& shared();
    // From now on the notes are kept in `file`; what it holds (from an earlier process) is remembered
    // as left over.
    void keepIn(const std::filesystem::path& file);
    void remember(const std::string& server, const std::string& path);
    // A sibling that a send is writing now, until sent() (its rename or removal).
    void sending(const std::string& server, const std::string& path);
    void sent(const std::string& server, const std::string& path);
    // Calls `remove` for each sibling remembered for `server`; one for which it returns false (not
    // removed, to be tried again) stays remembered.
    void removeAll(const std::string& server, const std::function<bool(const std::string& path)>& remove);

private:
    // Writes the notes to the file (under mutex_); a failure is logged.
    void save();
    std::mutex mutex_;
    std::map<std::string, std::set<std::string>> paths_;
    std::map<std::string, std::multiset<std::string>> inFlight_;
    std::filesystem::path file_;
};

}  // namespace qm
