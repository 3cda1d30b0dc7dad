#pragma once
// Mount records for the real test servers, as the mount wizard writes them: one per protocol, with the
// secret the wizard puts into the keychain and a folder below which a test may write.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"

#include <string>
#include <vector>

namespace qm::test {

struct ServerMount {
    std::string name;    // "smb", "sftp", "webdav", "s3"
    Mount mount;         // as the wizard writes it
    std::string secret;  // what the wizard puts into the keychain
    QMPath rootPath;     // a folder the adapter may write below
    std::string host;    // where the server listens (for a relay in front of it)
    int port = 0;
};

// A fresh record of the protocol with nothing but its identity filled in.
Mount wizardRecord(const std::string& protocol);

// The record of one test server ("smb", "sftp", "webdav", "s3"); S3 gets a bucket of this process's
// own, made once. Reads the servers' state files (throws when a server is not running).
ServerMount serverMount(const std::string& protocol);
std::vector<ServerMount> serverMounts();

// Sets an S3 bucket's versioning ("Enabled" or "Suspended") through a client of the bucket's owner.
void setBucketVersioning(s3::S3Client& owner, const std::string& bucket, const std::string& status);

// The record pointed at another port of the same host (a relay in front of the server).
Mount throughPort(const ServerMount& server, int port);

}  // namespace qm::test
