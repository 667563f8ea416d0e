#pragma once
// Raw tar streams written by hand, for archives whose headers say what no
// archive writer would write (a size far beyond the data behind it), and
// their gzip-compressed form.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace test_support {

// One ustar header block for `name` of type `type` (a regular file by
// default) whose size field says `size` bytes.
inline std::string tar_header(std::string_view name, std::uint64_t size, char type = '0') {
  std::string block(512, '\0');
  std::memcpy(block.data(), name.data(), name.size());
  for (const auto& [at, text] : {std::pair{100, "0000644"}, {108, "0000000"}, {116, "0000000"}})
    std::memcpy(block.data() + at, text, 7);
  const std::string octal = fmt::format("{:011o}", size);
  std::memcpy(block.data() + 124, octal.data(), octal.size());
  std::memcpy(block.data() + 136, "00000000000", 11);
  block[156] = type;
  std::memcpy(block.data() + 257, "ustar", 6);
  std::memcpy(block.data() + 263, "00", 2);
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : block)
    sum += static_cast<unsigned char>(c);
  const std::string checksum = fmt::format("{:06o}", sum);
  std::memcpy(block.data() + 148, checksum.data(), checksum.size());
  block[154] = '\0';
  return block;
}

// A pax extended header of `key`=`value` for the entry after it, padded to
// whole blocks.
inline std::string pax_header(std::string_view key, std::string_view value) {
  const std::string tail = fmt::format(" {}={}\n", key, value);
  std::size_t length = tail.size() + 1;
  while (fmt::format("{}", length).size() + tail.size() != length)
    ++length;
  std::string record = fmt::format("{}{}", length, tail);
  const std::size_t size = record.size();
  record.resize((size + 511) / 512 * 512, '\0');
  return tar_header("PaxHeader", size, 'x') + record;
}

// The end of a tar stream: two zero blocks.
inline std::string tar_end() {
  return std::string(1024, '\0');
}

// `bytes` gzip-compressed into `path`.
inline void write_gzip(const std::filesystem::path& path, std::string_view bytes) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_raw(writer);
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) std::abort();
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(writer, entry);
  archive_write_data(writer, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
}

// `bytes` gzip-compressed.
inline std::string gzipped(std::string_view bytes) {
  const auto path = std::filesystem::temp_directory_path() / fmt::format("corvi-gzip-{}", ::getpid());
  write_gzip(path, bytes);
  std::string out(std::filesystem::file_size(path), '\0');
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fread(out.data(), 1, out.size(), file) != out.size()) std::abort();
  std::fclose(file);
  std::filesystem::remove(path);
  return out;
}

}  // namespace test_support
