#include "QuillmereCore/ExponentialBackoff.hpp"

#include <algorithm>
#include <cmath>

namespace qm {

double ExponentialBackoff::delay(int attempt) const {
    // An overflowing power is +inf, which the cap turns into maxDelay.
    return std::min(initialDelay * std::pow(multiplier, static_cast<double>(attempt)), maxDelay);
}

}  // namespace qm
