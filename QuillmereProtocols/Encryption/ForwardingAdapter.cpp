/*
 * Takes shared ownership of the wrapped adapter and rejects null, so the forwarding methods can
 * dereference it unchecked.
 */
#include "QuillmereProtocols/Encryption/ForwardingAdapter.hpp"

#include <stdexcept>

namespace qm {

ForwardingAdapter::ForwardingAdapter(std::shared_ptr<QMProtocolAdapter> wrapping) : wrapped_(std::move(wrapping)) {
    if (!wrapped_) throw std::invalid_argument("a wrapping adapter needs an adapter to wrap");
}

}  // namespace qm
