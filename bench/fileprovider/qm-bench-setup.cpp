// qm_bench_fp_setup HOST PORT USER PASSWORD
// Records an SFTP mount of the server's "/" in the group container, stores its password in the
// keychain and prints the mount's domain identifier, for quillmere-fileprovider to serve.
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/Mount.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: qm_bench_fp_setup HOST PORT USER PASSWORD\n";
        return 2;
    }
    try {
        qm::MountStore::shared().open();
        qm::Mount m;
        m.uuid = qm::UUID::random();
        m.displayName = "bench";
        m.protocolType = qm::rawValue(qm::QMMountProtocol::sftp);
        m.host = argv[1];
        m.port = std::stoll(argv[2]);
        m.sharePath = "/";
        m.username = std::string(argv[3]);
        m.useTLS = false;
        m.createdAt = std::chrono::system_clock::now();
        qm::MountStore::shared().upsert(m);
        if (!qm::CredentialStore::setPassword(argv[4], m.uuid)) {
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
