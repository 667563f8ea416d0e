// Byte arrays read in place: the reader agrees with the plain one, each array
// where a path points becomes the binary value of its elements, nothing else
// changes, and an element that is no byte refuses the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_policy.h"
#include "support/fuzz_check.h"

namespace {

constexpr std::string_view kPaths[] = {"/items/*/bytes", "/top", "/a/b/c"};

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    path.remove_prefix(1);
    const std::size_t end = path.find('/');
    out.push_back(path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  return out;
}

// Turns the arrays `path` reaches in `node` into binary values; false when one
// holds an element that is no byte.
bool decode_at(Json& node, std::span<const std::string_view> path) {
  if (path.empty()) {
    if (!node.is_array()) return true;
    Json::binary_t bytes;
    for (const Json& element : node) {
      const Result<std::uint8_t> byte = json_policy::read<std::uint8_t>(element);
      if (!byte) return false;
      bytes.push_back(*byte);
    }
    node = Json::binary(std::move(bytes));
    return true;
  }
  if (path.front() == "*") {
    if (!node.is_array()) return true;
    for (Json& element : node)
      if (!decode_at(element, path.subspan(1))) return false;
    return true;
  }
  if (!node.is_object()) return true;
  const auto found = node.find(path.front());
  return found == node.end() || decode_at(*found, path.subspan(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Json> dom = json_policy::parse(text);
  const Result<Json> read = json_policy::parse_with_byte_arrays(text, kPaths);
  if (!dom) {
    FUZZ_CHECK(!read, "{:?} is refused as JSON but read with byte arrays", text);
    return 0;
  }
  Json expected = *dom;
  bool bytes_only = true;
  for (const std::string_view path : kPaths) {
    const std::vector<std::string_view> parts = segments(path);
    bytes_only = bytes_only && decode_at(expected, parts);
  }
  if (!bytes_only) {
    FUZZ_CHECK(!read && read.error().ends_with(", expected u8"), "{:?}: an element that is no byte gives {}",
               text, read ? "a value" : read.error());
    return 0;
  }
  FUZZ_CHECK(read.has_value(), "{:?} reads as JSON but not with byte arrays: {}", text, read.error());
  FUZZ_CHECK(*read == expected, "{:?} reads as {}, expected {}", text, read->dump(), expected.dump());
  FUZZ_CHECK(json_policy::canonical(*read) == json_policy::canonical(*dom),
             "{:?}: the bytes write back otherwise", text);
  return 0;
}
