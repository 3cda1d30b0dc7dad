#include "QuillmereProtocols/NameOrder.hpp"

#include <glib.h>

#include <algorithm>
#include <numeric>

namespace qm {

std::string composedName(const std::string& name) {
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return name;
    gchar* nfc = g_utf8_normalize(name.data(), static_cast<gssize>(name.size()), G_NORMALIZE_NFC);
    if (!nfc) return name;
    std::string out(nfc);
    g_free(nfc);
    return out;
}

void sortByComposedName(std::vector<QMItemMetadata>& items) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& i : items) keys.push_back(composedName(i.name));
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<QMItemMetadata> sorted;
    sorted.reserve(items.size());
    for (auto i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

}  // namespace qm
