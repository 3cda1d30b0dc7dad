#pragma once
// The order in which adapters that list whole folders return their items: by name, comparing the
// Unicode scalar values of the canonically composed (NFC) form one by one, with no case folding
// and no locale ("B" before "a"); items with equal keys keep their order.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <string>
#include <vector>

namespace qm {

// The NFC form of a name as UTF-8: its bytes compared as unsigned numbers sort exactly as the
// scalar values do. A name that is not valid UTF-8 is returned as it is.
std::string composedName(const std::string& name);

// Sorts listing items by the composed form of their names, stably.
void sortByComposedName(std::vector<QMItemMetadata>& items);

}  // namespace qm
