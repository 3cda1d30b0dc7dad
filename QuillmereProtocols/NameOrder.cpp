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
    // Keys only for names that composing changes; the others are their own key.
    std::vector<std::string> composed(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto c = composedName(items[i].name);
        if (c != items[i].name) composed[i] = std::move(c);
    }
    auto key = [&](std::size_t i) -> const std::string& { return composed[i].empty() ? items[i].name : composed[i]; };
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    // Moves the items into place along the cycles of the permutation: no second copy of a large
    // listing is held.
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        QMItemMetadata held = std::move(items[start]);
        std::size_t at = start;
        while (order[at] != start) {
            std::size_t from = order[at];
            items[at] = std::move(items[from]);
            order[at] = at;
            at = from;
        }
        items[at] = std::move(held);
        order[at] = at;
    }
}

}  // namespace qm
