#pragma once
// What the HTTP adapters share for transfers that overlap a program's writing or reading of a file:
// a request body read from a file that is still being written, and a download handed on piece by
// piece as it arrives.

#include "Platform/GrowingFile.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace qm {

// Hands one received piece on; false stops the transfer.
using PieceReader = std::function<bool(std::string_view piece)>;

// A request body source (http::Request::bodySource) reading `file` from its start as it grows: it
// waits for bytes, gives 0 at the file's end, and throws the writer's reason when the file is
// abandoned. The file must outlive the request.
std::function<std::size_t(char* buffer, std::size_t capacity)> readingInOrder(platform::GrowingFile& file);

// Runs `download` with a reader that appends every piece to `into`, then finishes `into` (a
// download of nothing still leaves an empty file) and gives the version `download` returned. When
// anything fails, `into` is abandoned with the error and the error is thrown; a failed local write
// (a full disk) is a localIOError.
QMVersion downloadInto(platform::GrowingFile& into, const std::function<QMVersion(const PieceReader&)>& download);

}  // namespace qm
