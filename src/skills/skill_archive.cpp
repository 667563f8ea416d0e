// VadudOze archives: gzip-compressed tar files unpacked by libarchive, with the
// bounds checked while reading. A first pass over the raw tar headers judges
// every record by the size its header declares before inflating the data
// behind it, and stops at the end marker: an archive promising gigabytes is
// refused after a few blocks. It counts the long-name and pax records too,
// which libarchive applies to the entry they describe without delivering
// them, so an archive cannot hide its bulk in them either. Files unpacked are
// 0644, or 0755 when executable. Both passes look at the cancel token before
// each read.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <system_error>

#include "common/fault_hook.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "files/confined_open.h"
#include "files/path_safety.h"
#include "skills/skill_install.h"

namespace skill_install {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBuffer = 32'768;
constexpr std::size_t kBlock = 512;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unknown archive error";
}

Result<Reader> open_reader(const fs::path& path, int fd, bool raw) {
  Reader reader(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  if (raw) {
    archive_read_support_format_raw(reader.get());
  } else {
    archive_read_support_format_tar(reader.get());
  }
  if (archive_read_open_fd(reader.get(), fd, kReadBuffer) != ARCHIVE_OK)
    return failf("failed to read VadudOze archive entries: {}", archive_text(reader.get()));
  (void)path;
  return reader;
}

// A tar number field: octal text, or base-256 when its first byte has the high bit.
std::uint64_t tar_number(std::span<const std::uint8_t> field) {
  std::uint64_t value = 0;
  if ((field[0] & 0x80) != 0) {
    for (std::size_t i = 1; i < field.size(); ++i)
      value = (value << 8) | field[i];
    return value;
  }
  for (const std::uint8_t c : field) {
    if (c >= '0' && c <= '7') value = value * 8 + (c - '0');
  }
  return value;
}

struct Totals {
  std::uint64_t metadata_bytes = 0;
};

Status check_cancel(const std::optional<CancelToken>& cancel) {
  if (cancel && cancel->is_cancelled()) return fail(std::string(kCancelled));
  return {};
}

// Walks every header record of the decompressed tar stream: entries and the
// metadata records in front of them.
Result<Totals> count_records(const fs::path& path, const ArchiveBounds& bounds,
                             const std::optional<CancelToken>& cancel) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return failf("failed to open VadudOze archive {}: {}", path_safety::display_path(path),
                 std::error_code(errno, std::generic_category()).message());
  CORVI_TRY(reader, open_reader(path, fd.get(), true));
  archive_entry* entry = nullptr;
  if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK)
    return failf("failed to read VadudOze archive entries: {}", archive_text(reader.get()));
  Totals totals;
  std::uint64_t records = 0;
  std::uint64_t declared = 0;  // data bytes the headers so far promise
  std::uint64_t skip = 0;
  std::array<std::uint8_t, kBlock> header{};
  std::size_t filled = 0;
  std::array<char, kReadBuffer> buffer{};
  while (true) {
    CORVI_TRY_STATUS(check_cancel(cancel));
    const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
    if (got < 0) return failf("failed to read VadudOze archive entry: {}", archive_text(reader.get()));
    if (got == 0) return totals;
    std::span<const char> data(buffer.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      if (skip > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(skip, data.size()));
        skip -= step;
        data = data.subspan(step);
        continue;
      }
      const std::size_t step = std::min(kBlock - filled, data.size());
      std::memcpy(header.data() + filled, data.data(), step);
      filled += step;
      data = data.subspan(step);
      if (filled < kBlock) continue;
      filled = 0;
      if (std::ranges::all_of(header, [](std::uint8_t b) { return b == 0; })) return totals;
      if (++records > bounds.max_entries)
        return failf("VadudOze archive contains more than {} entries.", bounds.max_entries);
      const std::uint64_t size = tar_number(std::span(header).subspan(124, 12));
      const char type = static_cast<char>(header[156]);
      const bool metadata = type == 'L' || type == 'K' || type == 'x' || type == 'g';
      // Links and devices carry no data, whatever their size field says.
      const bool has_data = metadata || type == '0' || type == '\0' || type == '7' || type == 'S';
      if (!has_data) continue;
      // Judged by the header, before a byte of what it promises is inflated.
      if (!metadata && size > bounds.max_entry_bytes)
        return failf("VadudOze archive entry exceeds the {} byte limit.", bounds.max_entry_bytes);
      if (metadata) totals.metadata_bytes += size;
      declared = std::min(declared + size, bounds.max_total_bytes + 1);
      if (declared > bounds.max_total_bytes)
        return failf("VadudOze archive exceeds the {} byte extracted limit.", bounds.max_total_bytes);
      skip = (size + kBlock - 1) / kBlock * kBlock;
    }
  }
}

// The entry's path as kept components; refuses anything that leaves the root.
Result<fs::path> kept_components(std::string_view entry_path) {
  fs::path kept;
  for (const fs::path& part : fs::path(entry_path)) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.has_root_path())
      return failf("archive entry escapes the extraction root: {}", entry_path);
    kept /= part;
  }
  if (kept.empty()) return fail("archive entry path is empty");
  return kept;
}

Status write_entry(archive* reader, archive_entry* entry, int root_fd, const fs::path& relative,
                   const fs::path& target, const std::optional<CancelToken>& cancel) {
  const auto failed = [&](std::string_view cause) {
    return failf("failed to extract VadudOze file {}: {}", path_safety::display_path(target), cause);
  };
  // A file already there is replaced, never written through.
  ::unlinkat(root_fd, relative.c_str(), 0);
  // Executable or not, as the archive says; never writable by anyone else.
  const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
  auto fd =
      confined_open::open_beneath(root_fd, relative, {.flags = O_WRONLY | O_CREAT | O_EXCL, .mode = mode});
  if (!fd) return failed(fd.error());
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    CORVI_TRY_STATUS(check_cancel(cancel));
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return failed(archive_text(reader));
    if (::lseek(fd->get(), offset, SEEK_SET) < 0)
      return failed(std::error_code(errno, std::generic_category()).message());
    if (auto written = fd_io::write_all(fd->get(), {static_cast<const char*>(block), size}); !written)
      return failed(written.error());
  }
  ::fchmod(fd->get(), mode);
  const timespec times[2] = {{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)},
                             {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
  ::futimens(fd->get(), times);
  return {};
}

}  // namespace

Result<std::uint64_t> extract_bounded_skill_archive(const fs::path& archive_path, const fs::path& destination,
                                                    const ArchiveBounds& bounds,
                                                    const std::optional<CancelToken>& cancel) {
  CORVI_TRY(totals, count_records(archive_path, bounds, cancel));
  const UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return failf("failed to open VadudOze archive {}: {}", path_safety::display_path(archive_path),
                 std::error_code(errno, std::generic_category()).message());
  CORVI_TRY(root, confined_open::open_root(destination));
  CORVI_TRY(reader, open_reader(archive_path, fd.get(), false));
  std::uint64_t count = 0;
  std::uint64_t total = totals.metadata_bytes;
  while (true) {
    CORVI_TRY_STATUS(check_cancel(cancel));
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return count;
    if (status < ARCHIVE_WARN)
      return failf("failed to read VadudOze archive entry: {}", archive_text(reader.get()));
    if (count >= bounds.max_entries)
      return failf("VadudOze archive contains more than {} entries.", bounds.max_entries);
    const mode_t type = archive_entry_filetype(entry);
    const bool is_file = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                         archive_entry_sparse_count(entry) == 0;
    if (!is_file && type != AE_IFDIR)
      return fail("VadudOze archive contains a link or unsupported entry type.");
    const char* entry_path = archive_entry_pathname(entry);
    if (entry_path == nullptr)
      return failf("failed to read VadudOze archive path: {}", archive_text(reader.get()));
    ++count;
    CORVI_TRY(relative, kept_components(entry_path));
    const fs::path target = destination / relative;
    if (!is_file) {
      if (auto made = confined_open::make_folders(root.get(), relative); !made)
        return failf("failed to create VadudOze directory {}: {}", path_safety::display_path(target),
                     made.error());
      continue;
    }
    if (archive_entry_size_is_set(entry) == 0)
      return fail("failed to read VadudOze archive entry size: size unknown");
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    if (size > bounds.max_entry_bytes)
      return failf("VadudOze archive entry exceeds the {} byte limit.", bounds.max_entry_bytes);
    total += size;
    if (total > bounds.max_total_bytes)
      return failf("VadudOze archive exceeds the {} byte extracted limit.", bounds.max_total_bytes);
    if (relative.has_parent_path()) {
      if (auto made = confined_open::make_folders(root.get(), relative.parent_path()); !made)
        return failf("failed to create VadudOze directory {}: {}",
                     path_safety::display_path(target.parent_path()), made.error());
    }
    CORVI_TRY_STATUS(write_entry(reader.get(), entry, root.get(), relative, target, cancel));
    CORVI_TRY_STATUS(fault_hook::at("archive: file unpacked"));
  }
}

}  // namespace skill_install
