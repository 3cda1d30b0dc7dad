// qm_bench_fp_setup HOST PORT USER PASSWORD
// qm_bench_fp_setup s3 ENDPOINT BUCKET ACCESS_KEY SECRET_KEY
// Records an SFTP mount of the server's "/" (or an S3 mount of the bucket) in the group container,
// stores its password (the secret key) in the keychain and prints the mount's domain identifier,
// for quillmere-fileprovider to serve.
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/Mount.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const bool s3 = argc == 6 && std::string(argv[1]) == "s3";
    if (argc != 5 && !s3) {
        std::cerr << "usage: qm_bench_fp_setup HOST PORT USER PASSWORD\n"
                     "       qm_bench_fp_setup s3 ENDPOINT BUCKET ACCESS_KEY SECRET_KEY\n";
        return 2;
    }
    try {
        qm::MountStore::shared().open();
        qm::Mount m;
        m.uuid = qm::UUID::random();
        m.displayName = "bench";
        m.useTLS = false;
        m.createdAt = std::chrono::system_clock::now();
        std::string secret;
        if (s3) {
            m.protocolType = qm::rawValue(qm::QMMountProtocol::s3);
            m.host = argv[2];
            m.sharePath = argv[3];
            m.username = std::string(argv[4]);
            secret = argv[5];
        } else {
            m.protocolType = qm::rawValue(qm::QMMountProtocol::sftp);
            m.host = argv[1];
            m.port = std::stoll(argv[2]);
            m.sharePath = "/";
            m.username = std::string(argv[3]);
            secret = argv[4];
        }
        qm::MountStore::shared().upsert(m);
        if (!qm::CredentialStore::setPassword(secret, m.uuid)) {
            std::cerr << "qm_bench_fp_setup: the password could not be stored\n";
            return 1;
        }
        std::cout << qm::MountRegistrar::domainIdentifier(m.uuid) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "qm_bench_fp_setup: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
