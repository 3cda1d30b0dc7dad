#pragma once
// What the files of the replicated extension share: the mapping of errors to File Provider codes,
// the mount's bandwidth limit and its clock, and the hand-over of failed writes for a later retry.
//   FileProviderExtensionErrors.cpp      errno values and File Provider errors of a request's failure
//   FileProviderExtensionThrottle.cpp    the clock and the bandwidth schedule of each transfer
//   FileProviderExtensionRetry.cpp       failed creations, modifications and deletions queued for retry
//   FileProviderExtensionItems.cpp       look-ups, fetches, creations, modifications and deletions
//   FileProviderExtensionEnumerator.cpp  the enumerator the system holds
// Private to those files.

#include "QuillmereCore/BandwidthGate.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereFileProvider/FileProviderExtension.hpp"

#include <optional>
#include <string>

namespace qm::extension_detail {

// Whether the error reaches the system as `code`.
bool mapsTo(const std::exception_ptr& error, fp::ErrorCode code);

// The time source of throttling as it stands now (the system's unless a test set another).
platform::Clock currentClock();
// The gate of the mount's schedule as it stands now.
BandwidthGate currentGate(const std::optional<std::string>& mount, const platform::Clock& clock);
// Holds the mount's bandwidth limit for a transfer of `bytes` that began at `start`: waits until the
// whole transfer has taken as long as the limit in force requires.
void throttleDownload(const std::optional<std::string>& mount, std::int64_t bytes, Date start);
void throttleUpload(const std::optional<std::string>& mount, std::int64_t bytes, Date start);
// Makes, once per process and on a worker, what the first transfer would otherwise set up on its way
// (the schedules' database and the transfers' threads), so that the first open waits for the server
// only. Called by the first look-ups and listings.
void prepareTransfers(const fp::DomainIdentifier& domain);

// Queues a failed remote operation for the application to retry. The queue is opened at the first
// hand-over of the process (opening it again would replace its connection each time); a failed
// opening is tried again next time. Never fails.
void handOverForRetry(SyncQueue::SyncOpType type, const std::string& itemID, const QMPath& path,
                      const std::optional<std::string>& mountUUID, std::exception_ptr error, TextObject payload = {});

}  // namespace qm::extension_detail
