#pragma once
// The application's bundle keys: a typed table fixed at build time (see BundleInfo.cpp.in). A key that
// was not set is absent.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace qm::app {

using BundleValue = std::variant<std::string, std::int64_t>;
using BundleInfo = std::map<std::string, BundleValue>;

// The table of this build.
const BundleInfo& mainBundleInfo();

// The text under `key`, or nothing when it is absent or not text.
const std::string* bundleText(const BundleInfo& info, const std::string& key);

}  // namespace qm::app
