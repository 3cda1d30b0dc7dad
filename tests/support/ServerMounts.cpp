/*
 * Turns the settings that serverEnv() gives for each test server into a mount record plus the
 * secret and address a test needs beside it. SMB and SFTP records hold host and port in separate
 * fields, while WebDAV and S3 records hold a whole URL in the host field. throughPort() relies on
 * that split when it points a copy of the record at a relay.
 */
#include "support/ServerMounts.hpp"

#include "QuillmereProtocols/S3/S3Client.hpp"
#include "support/TestSupport.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace qm::test {

namespace {

std::string bucket(const std::map<std::string, std::string>& env) {
    // A function-local static runs this once per process, and concurrent first callers wait for
    // it. Later calls return the same name whatever `env` they pass. If creating the bucket
    // throws, the next call tries again with a new name.
    static const std::string name = [&] {
        std::string b = "qm-test-" + UUID::random().uuidString().substr(0, 8);
        // S3 bucket names may not contain upper-case letters.
        std::transform(b.begin(), b.end(), b.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        s3::S3Client admin(s3::ClientConfig{
            env.at("REGION"), env.at("ENDPOINT"), false, {env.at("ACCESS_KEY"), env.at("SECRET_KEY")}});
        s3::Call create;
        create.method = "PUT";
        create.bucket = b;
        admin.send(create);
        return b;
    }();
    return name;
}

// "http://127.0.0.1:<port>/path" with another port.
std::string withPort(const std::string& url, const std::string& host, int port) {
    const auto at = url.find(host);
    const auto end = url.find('/', at + host.size());
    return url.substr(0, at) + host + ":" + std::to_string(port) + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace

Mount wizardRecord(const std::string& protocol) {
    Mount m;
    m.uuid = UUID::random();
    m.displayName = protocol + " test server";
    m.protocolType = protocol;
    m.createdAt = std::chrono::system_clock::now();
    return m;
}

ServerMount serverMount(const std::string& protocol) {
    ServerMount s;
    s.name = protocol;
    s.mount = wizardRecord(protocol);
    if (protocol == "smb") {
        auto env = serverEnv("smb");
        s.secret = env.at("SMB_PASSWORD");
        s.host = env.at("SMB_HOST");
        s.port = std::stoi(env.at("SMB_PORT"));
        s.mount.host = s.host;
        s.mount.port = s.port;
        s.mount.sharePath = env.at("SMB_SHARE");
        s.mount.username = env.at("SMB_USER");
    } else if (protocol == "sftp") {
        auto env = serverEnv("sshd");
        s.secret = env.at("PASSWORD");
        // The mount itself starts at "/", so a test has to write below this folder. The other
        // protocols leave `rootPath` at its default.
        s.rootPath = QMPath::fromString(env.at("ROOT"));
        s.host = env.at("HOST");
        s.port = std::stoi(env.at("PORT"));
        s.mount.host = s.host;
        s.mount.port = s.port;
        s.mount.sharePath = "/";
        s.mount.username = env.at("USER");
    } else if (protocol == "webdav") {
        auto env = serverEnv("webdav");
        s.secret = env.at("password");
        s.host = env.at("host");
        s.port = std::stoi(env.at("port"));
        s.mount.host = env.at("base_url");  // the whole URL the user typed
        s.mount.sharePath = "/";
        s.mount.username = env.at("user");
        // True when the URL starts with "https": rfind() with position 0 can match only at the
        // front.
        s.mount.useTLS = s.mount.host.rfind("https", 0) == 0;
    } else if (protocol == "s3") {
        auto env = serverEnv("s3");
        s.secret = env.at("SECRET_KEY");
        s.host = "127.0.0.1";
        s.port = std::stoi(env.at("PORT"));
        s.mount.host = env.at("ENDPOINT");  // the endpoint field as typed, "http://127.0.0.1:<port>"
        s.mount.sharePath = bucket(env);
        s.mount.username = env.at("ACCESS_KEY");
    } else {
        throw std::invalid_argument("no test server speaks " + protocol);
    }
    return s;
}

std::vector<ServerMount> serverMounts() {
    return {serverMount("smb"), serverMount("sftp"), serverMount("webdav"), serverMount("s3")};
}

void setBucketVersioning(s3::S3Client& owner, const std::string& bucket, const std::string& status) {
    s3::Call call;
    call.method = "PUT";
    call.bucket = bucket;
    // The `versioning` parameter directs the PUT at the bucket's versioning setting; without it
    // the same call would ask to create the bucket.
    call.query = {{"versioning", ""}};
    call.body.data = "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>" + status +
                     "</Status></VersioningConfiguration>";
    owner.send(call);
}

Mount throughPort(const ServerMount& server, int port) {
    Mount m = server.mount;
    if (server.name == "webdav" || server.name == "s3") {
        // The port is part of the URL here, so changing `m.port` would leave the URL pointing at
        // the server itself.
        m.host = withPort(m.host, server.host, port);
    } else {
        m.port = port;
    }
    return m;
}

}  // namespace qm::test
