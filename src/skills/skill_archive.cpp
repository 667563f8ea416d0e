// VadudOze archives: gzip-compressed tar files unpacked by libarchive, with the
// bounds checked while reading. A first pass over the raw tar headers judges
// every record by the size its header declares before inflating the data
// behind it, and stops at the end marker: an archive promising gigabytes is
// refused after a few blocks. It counts the long-name and pax records too,
// which libarchive applies to the entry they describe without delivering
// them, so an archive cannot hide its bulk in them either; a pax record's
// "size" is applied to the entry it describes, as libarchive applies it. Only
// regular files may carry data: a folder, link or any other entry whose header
// promises data is refused by both passes, before libarchive would inflate
// that data to skip it. Files unpacked are 0644, or 0755 when executable. Both
// passes look at the cancel token before each read, and so does every read of
// the compressed file, inside libarchive's own skips too.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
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
constexpr std::string_view kDataOutsideFile =
    "VadudOze archive holds data in an entry that is not a regular file.";

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unknown archive error";
}

bool cancelled(const std::optional<CancelToken>& cancel) {
  return cancel && cancel->is_cancelled();
}

Status check_cancel(const std::optional<CancelToken>& cancel) {
  if (cancelled(cancel)) return fail(std::string(kCancelled));
  return {};
}

// The compressed file as libarchive reads it. Every read looks at the cancel
// token first, so that even a skip libarchive makes on its own, inflating data
// nobody asked for, stops within one buffer of compressed input.
struct Source {
  UniqueFd fd;
  std::optional<CancelToken> cancel;
  std::string_view step;  // named for the fault hook, so tests can act between reads
  std::array<char, kReadBuffer> buffer{};
};

la_ssize_t read_source(archive* reader, void* data, const void** block) {
  auto* source = static_cast<Source*>(data);
  (void)fault_hook::at(source->step);
  if (cancelled(source->cancel)) {
    archive_set_error(reader, ECANCELED, "%s", std::string(kCancelled).c_str());
    return -1;
  }
  *block = source->buffer.data();
  while (true) {
    const ssize_t got = ::read(source->fd.get(), source->buffer.data(), source->buffer.size());
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    archive_set_error(reader, errno, "%s", std::error_code(errno, std::generic_category()).message().c_str());
    return -1;
  }
}

// An open archive and the source it reads; the reader goes first.
struct Stream {
  std::unique_ptr<Source> source;
  Reader reader{nullptr, &archive_read_free};
};

Result<Stream> open_stream(const fs::path& path, const std::optional<CancelToken>& cancel, bool raw) {
  Stream stream{.source = std::make_unique<Source>()};
  stream.source->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!stream.source->fd)
    return failf("failed to open VadudOze archive {}: {}", path_safety::display_path(path),
                 std::error_code(errno, std::generic_category()).message());
  stream.source->cancel = cancel;
  stream.source->step = raw ? "archive: read for headers" : "archive: read for entries";
  stream.reader.reset(archive_read_new());
  archive_read_support_filter_gzip(stream.reader.get());
  if (raw) {
    archive_read_support_format_raw(stream.reader.get());
  } else {
    archive_read_support_format_tar(stream.reader.get());
  }
  if (archive_read_open(stream.reader.get(), stream.source.get(), nullptr, read_source, nullptr) !=
      ARCHIVE_OK)
    return failf("failed to read VadudOze archive entries: {}", archive_text(stream.reader.get()));
  return stream;
}

// A failure of libarchive, or the cancellation that caused it.
std::unexpected<std::string> read_failure(archive* reader, const std::optional<CancelToken>& cancel,
                                          std::string_view what) {
  if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
  return std::unexpected(fmt::format("failed to read VadudOze archive {}: {}", what, archive_text(reader)));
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

// The "size" a pax record sets for the entry after it, read as libarchive
// reads it: the record's leading digits.
std::optional<std::uint64_t> pax_size(std::string_view records) {
  std::optional<std::uint64_t> size;
  while (!records.empty()) {
    std::size_t length = 0;
    std::size_t at = 0;
    while (at < records.size() && records[at] >= '0' && records[at] <= '9')
      length = std::min(length * 10 + static_cast<std::size_t>(records[at++] - '0'), records.size() + 1);
    if (at == 0 || at >= records.size() || records[at] != ' ' || length <= at || length > records.size())
      return size;
    std::string_view record = records.substr(at + 1, length - at - 1);
    records.remove_prefix(length);
    if (record.ends_with('\n')) record.remove_suffix(1);
    if (!record.starts_with("size=")) continue;
    std::uint64_t value = 0;
    for (const char c : record.substr(5)) {
      if (c < '0' || c > '9') break;
      value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    size = value;
  }
  return size;
}

struct Totals {
  std::uint64_t metadata_bytes = 0;
};

// Long names and pax records larger than this are refused: libarchive keeps
// them in memory, and no Skill needs one.
constexpr std::uint64_t kMaxMetadataRecord = std::uint64_t{1} << 20;

// Walks every header record of the decompressed tar stream: entries and the
// metadata records in front of them.
Result<Totals> count_records(const fs::path& path, const ArchiveBounds& bounds,
                             const std::optional<CancelToken>& cancel) {
  CORVI_TRY(stream, open_stream(path, cancel, true));
  archive* const reader = stream.reader.get();
  archive_entry* entry = nullptr;
  if (archive_read_next_header(reader, &entry) != ARCHIVE_OK) return read_failure(reader, cancel, "entries");
  Totals totals;
  std::uint64_t records = 0;
  std::uint64_t declared = 0;  // data bytes the headers so far promise
  std::uint64_t skip = 0;
  std::uint64_t keep = 0;  // of what is skipped, the bytes of a pax record to read
  std::string pax;
  std::optional<std::uint64_t> override_size;  // set by the pax record of the next entry
  std::array<std::uint8_t, kBlock> header{};
  std::size_t filled = 0;
  std::array<char, kReadBuffer> buffer{};
  while (true) {
    CORVI_TRY_STATUS(check_cancel(cancel));
    const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
    if (got < 0) return read_failure(reader, cancel, "entry");
    if (got == 0) return totals;
    std::span<const char> data(buffer.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      if (skip > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(skip, data.size()));
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(keep, step));
        pax.append(data.data(), kept);
        keep -= kept;
        skip -= step;
        data = data.subspan(step);
        if (skip == 0 && !pax.empty()) {
          if (auto size = pax_size(pax)) override_size = size;
          pax.clear();
        }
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
      std::uint64_t size = tar_number(std::span(header).subspan(124, 12));
      const char type = static_cast<char>(header[156]);
      const bool metadata = type == 'L' || type == 'K' || type == 'x' || type == 'g';
      if (metadata) {
        if (size > kMaxMetadataRecord)
          return failf("VadudOze archive holds a metadata record over {} bytes.", kMaxMetadataRecord);
        totals.metadata_bytes += size;
        if (type == 'x') keep = size;
      } else {
        if (override_size) size = *override_size;
        override_size.reset();
        // Judged by the header, before a byte of what it promises is inflated.
        const bool regular = type == '0' || type == '\0' || type == '7';
        if (!regular && size > 0) return fail(std::string(kDataOutsideFile));
        if (size > bounds.max_entry_bytes)
          return failf("VadudOze archive entry exceeds the {} byte limit.", bounds.max_entry_bytes);
      }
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
    if (status < ARCHIVE_WARN) {
      CORVI_TRY_STATUS(check_cancel(cancel));
      return failed(archive_text(reader));
    }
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
  CORVI_TRY(root, confined_open::open_root(destination));
  CORVI_TRY(stream, open_stream(archive_path, cancel, false));
  archive* const reader = stream.reader.get();
  std::uint64_t count = 0;
  std::uint64_t total = totals.metadata_bytes;
  while (true) {
    CORVI_TRY_STATUS(check_cancel(cancel));
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return count;
    // A damaged header (ARCHIVE_RETRY) is refused too, not skipped over.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return read_failure(reader, cancel, "entry");
    if (count >= bounds.max_entries)
      return failf("VadudOze archive contains more than {} entries.", bounds.max_entries);
    const mode_t type = archive_entry_filetype(entry);
    const bool is_file = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                         archive_entry_sparse_count(entry) == 0;
    // Asking for the next header would inflate this entry's data to skip it.
    if (!is_file && archive_entry_size(entry) != 0) return fail(std::string(kDataOutsideFile));
    if (!is_file && type != AE_IFDIR)
      return fail("VadudOze archive contains a link or unsupported entry type.");
    const char* entry_path = archive_entry_pathname(entry);
    if (entry_path == nullptr) return read_failure(reader, cancel, "path");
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
    CORVI_TRY_STATUS(write_entry(reader, entry, root.get(), relative, target, cancel));
    CORVI_TRY_STATUS(fault_hook::at("archive: file unpacked"));
  }
}

}  // namespace skill_install
