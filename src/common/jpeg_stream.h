#pragma once
// Where a JPEG stream ends, read from its markers alone.

#include <cstddef>
#include <optional>
#include <string_view>

namespace jpeg_stream {

// The length of the JPEG stream that `bytes` starts with, through its end
// marker; none when `bytes` is not a JPEG or stops before that marker (a
// truncated file). Bytes after the end marker are not looked at. Linear in
// the bytes read, and the same for every prefix as far as that prefix goes.
std::optional<std::size_t> end_of(std::string_view bytes);

}  // namespace jpeg_stream
