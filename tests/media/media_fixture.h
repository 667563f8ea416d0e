#pragma once
// Small pictures and files for the local media tests, made by the tests.

#include <openssl/evp.h>
#include <vips/vips.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/image_layer.h"
#include "support/temp_dir.h"

namespace media_fixture {

inline const image_layer::Functions& vips() {
  static const image_layer::Functions* linked = *image_layer::linked();
  return *linked;
}

// A grey picture of the given size, encoded as "png" or "jpg".
inline std::string picture(int width, int height, std::string_view format = "png", int bands = 3) {
  vips();
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", bands, nullptr) != 0) throw std::runtime_error("vips_black");
  VipsImage* grey = nullptr;
  vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr);
  g_object_unref(black);
  void* buffer = nullptr;
  std::size_t length = 0;
  const int status = format == "png" ? vips_pngsave_buffer(grey, &buffer, &length, nullptr)
                                     : vips_jpegsave_buffer(grey, &buffer, &length, nullptr);
  g_object_unref(grey);
  if (status != 0) throw std::runtime_error("encode");
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

inline std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

inline std::string chunk(std::string_view type, std::string_view data) {
  std::string body(type);
  body.append(data);
  const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return big_endian(static_cast<std::uint32_t>(data.size())) + body +
         big_endian(static_cast<std::uint32_t>(crc));
}

// A PNG whose header declares the size, holding one tiny row of data: a
// decoder that trusts the header allocates the whole picture.
inline std::string declared_png(std::uint32_t width, std::uint32_t height) {
  std::string ihdr = big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n") + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// Width and height from the IHDR of a "data:image/png;base64," URL.
inline image_layer::Size png_size_of_data_url(std::string_view url) {
  url.remove_prefix(std::string_view("data:image/png;base64,").size());
  std::string png(url.size(), '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                  reinterpret_cast<const unsigned char*>(url.data()), static_cast<int>(url.size()));
  const auto at = [&](std::size_t offset) {
    return static_cast<int>((static_cast<std::uint32_t>(static_cast<unsigned char>(png[offset])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(png[offset + 1])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(png[offset + 2])) << 8) |
                            static_cast<unsigned char>(png[offset + 3]));
  };
  return {at(16), at(20)};
}

inline void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

// `bytes` padded (sparsely) to exactly `size` bytes.
inline void write_padded(const std::filesystem::path& path, std::string_view bytes, std::uintmax_t size) {
  write(path, bytes);
  std::filesystem::resize_file(path, size);
}

}  // namespace media_fixture
