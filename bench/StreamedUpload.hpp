#pragma once
// What the protocol benchmarks share to time an upload that overlaps the writing of its file.

#include "Platform/GrowingFile.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace qm::bench {

// Copies `source` into `file` in pieces of 1 MiB, as a program writes, while `adapter` already sends
// it under `path`; returns once the adapter has stored it. `file` is removed afterwards.
inline void uploadWhileWriting(QMProtocolAdapter& adapter, const QMPath& path, const std::filesystem::path& source,
                               const std::filesystem::path& file) {
    platform::GrowingFile growing(file);
    std::thread writer([&] {
        std::ifstream in(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            growing.append(block.data(), static_cast<std::size_t>(in.gcount()));
        }
        growing.finish();
    });
    try {
        adapter.uploadStream(path, growing, std::nullopt);
    } catch (...) {
        writer.join();
        throw;
    }
    writer.join();
    std::filesystem::remove(file);
}

}  // namespace qm::bench
