// Downloaded models: whatever the bytes hold, the check ends within its work
// budget with faces and bounds of finite numbers whose size is max minus min,
// or with one of its two refusals; a binary chunk after the JSON changes
// nothing.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "media/three_d_glb.h"
#include "support/fuzz_check.h"

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>(value >> shift & 0xFF));
}

void set_u32(std::string& out, std::size_t offset, std::uint32_t value) {
  std::string bytes;
  put_u32(bytes, value);
  out.replace(offset, 4, bytes);
}

// A version 2 GLB around `gltf`, padded with spaces as writers do.
std::string wrap(std::string_view gltf) {
  std::string json(gltf);
  json.append((4 - json.size() % 4) % 4, ' ');
  std::string out = "glTF";
  put_u32(out, 2);
  put_u32(out, static_cast<std::uint32_t>(12 + 8 + json.size()));
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  return out + "JSON" + json;
}

// The largest `count` of any accessor: no primitive adds more than a third
// of it, and the walk reads at most its budget of primitives.
std::uint64_t largest_count(std::string_view bytes) {
  const std::uint32_t length = static_cast<unsigned char>(bytes[12]) |
                               static_cast<unsigned char>(bytes[13]) << 8 |
                               static_cast<unsigned char>(bytes[14]) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[15])) << 24;
  const Json gltf = Json::parse(bytes.substr(20, length), nullptr, false);
  std::uint64_t largest = 0;
  const Json& accessors = json_policy::member_or_null(gltf, "accessors");
  if (!accessors.is_array()) return 0;
  for (const Json& accessor : accessors)
    if (const Json& count = json_policy::member_or_null(accessor, "count"); count.is_number_unsigned())
      largest = std::max(largest, count.get<std::uint64_t>());
  return largest;
}

void check_refusal(const std::string& error) {
  const Result<Json> read = json_policy::parse(error);
  FUZZ_CHECK(read && read->is_object(), "the refusal is no JSON object: {}", error);
  FUZZ_CHECK(read->value("code", "") == "invalid_glb", "the refusal has another code: {}", error);
  const std::string message = read->value("message", "");
  FUZZ_CHECK(message == "The model could not be verified." || message == "Invalid model bounds.",
             "the refusal says {:?}", message);
}

void check_metadata(const Json& metadata, std::string_view bytes) {
  FUZZ_CHECK(metadata.is_object() && metadata.size() == 2, "the answer is {}", metadata.dump());
  const Json& faces = metadata.at("faces");
  FUZZ_CHECK(faces.is_number_unsigned() && faces.get<std::uint64_t>() > 0, "faces {}", faces.dump());
  const std::uint64_t per_primitive = largest_count(bytes) / 3;
  FUZZ_CHECK(faces.get<std::uint64_t>() / three_d::kMaxWalkWork <= per_primitive,
             "{} faces from accessors of at most {} each", faces.dump(), per_primitive);
  const Json& bounds = metadata.at("bounds");
  FUZZ_CHECK(bounds.is_object() && bounds.size() == 3, "bounds {}", bounds.dump());
  const auto axis = [&](const char* key, int i) {
    const Json& value = bounds.at(key);
    FUZZ_CHECK(value.is_array() && value.size() == 3 && value[i].is_number_float(), "{} is {}", key,
               value.dump());
    const double number = value[i].get<double>();
    FUZZ_CHECK(std::isfinite(number), "{} holds {}", key, number);
    return number;
  };
  for (int i = 0; i < 3; ++i) {
    const double min = axis("min", i);
    const double max = axis("max", i);
    FUZZ_CHECK(min <= max, "min {} above max {}", min, max);
    FUZZ_CHECK(axis("size", i) == max - min, "size {} for {} to {}", axis("size", i), min, max);
  }
}

}  // namespace

// The first byte's low bit: the rest is the glTF JSON to wrap in a GLB, or
// the GLB as it stands.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string bytes = (data[0] & 1) != 0 ? wrap(rest) : std::string(rest);
  const Result<Json> metadata = three_d::glb_metadata(bytes);
  if (!metadata) {
    check_refusal(metadata.error());
    return 0;
  }
  check_metadata(*metadata, bytes);

  std::string with_binary = bytes;
  put_u32(with_binary, 4);
  with_binary += std::string("BIN\0\xff\xfe\xfd\xfc", 8);
  set_u32(with_binary, 8, static_cast<std::uint32_t>(with_binary.size()));
  const Result<Json> again = three_d::glb_metadata(with_binary);
  FUZZ_CHECK(again && json_policy::same(*again, *metadata), "a binary chunk changes the answer {} to {}",
             metadata->dump(), again ? again->dump() : again.error());
  return 0;
}
