#pragma once
// Small helpers shared by the WebDAV adapter tests.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

inline QMPath P(const std::string& text) { return QMPath::fromString(text); }

inline std::vector<std::string> names(const QMEnumeration& e) {
    std::vector<std::string> out;
    for (const auto& i : e.items) out.push_back(i.name);
    return out;
}

inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

template <class F>
inline QMAdapterError adapterError(F&& f) {
    try {
        f();
    } catch (const QMAdapterError& e) {
        return e;
    }
    ADD_FAILURE() << "no QMAdapterError was thrown";
    return QMAdapterError::notImplemented("nothing thrown");
}

}  // namespace qm::test
