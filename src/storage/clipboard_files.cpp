#include "storage/clipboard_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/fd_io.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/url_encoding.h"
#include "common/web_url.h"
#include "files/path_safety.h"
#include "files/source_rules.h"

namespace clipboard_files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidUrl = "Invalid clipboard file URL";
constexpr std::string_view kOnlyFiles = "Only files can be attached.";

// What two spellings of one path share: its components without the empty and
// "." ones that repeated or trailing separators and "./" leave. ".." stays, as
// the path may pass through a link.
std::string path_key(const fs::path& path) {
  std::string key = path.is_absolute() ? "/" : "";
  for (const fs::path& part : path.relative_path())
    if (!part.empty() && part != ".") key.append(part.native()).push_back('/');
  return key;
}

Result<fs::path> file_path(const web_url::Url& url) {
  if ((url.host && !url.host->empty() && *url.host != "localhost") || url.path.empty())
    return fail(std::string(kInvalidUrl));
  std::string path;
  for (const std::string& segment : url.path)
    path += "/" + url_encoding::percent_decode(segment);
  // A NUL would make the system act on another path than the one listed.
  if (path.find('\0') != std::string::npos) return fail(std::string(kInvalidUrl));
  return fs::path(path);
}

std::string mime_type(const fs::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
  }};
  const std::string extension = text::ascii_lower(path.extension().native());
  for (const auto& [known, type] : kTypes)
    if (extension == known) return std::string(type);
  return std::string(path_safety::mime_type_for_path(path.filename()));
}

bool regular(const struct stat& info) {
  return S_ISREG(info.st_mode);
}

// Whether `path`, as named and as the links on its way lead, may be attached.
Status allowed(const fs::path& path, const source_rules::Places& places) {
  if (auto refused = source_rules::name_refusal(path.filename())) return fail(std::move(*refused));
  std::error_code error;
  const fs::path reached = fs::weakly_canonical(path, error);
  if (error) return fail("Cannot read pasted file: " + error.message());
  if (auto refused = source_rules::name_refusal(reached.filename())) return fail(std::move(*refused));
  if (auto refused = source_rules::refusal(reached, places)) return fail(std::move(*refused));
  return {};
}

}  // namespace

Result<std::vector<fs::path>> native_paths(platform::Clipboard& clipboard) {
  CORVI_TRY(urls, clipboard.url_strings());
  std::vector<fs::path> paths;
  std::unordered_set<std::string> listed;
  for (const std::string& text : urls) {
    auto url = web_url::parse(text);
    if (!url || url->scheme != "file") continue;
    CORVI_TRY(path, file_path(*url));
    if (listed.insert(path_key(path)).second) paths.push_back(std::move(path));
  }
  return paths;
}

Result<Json> list(const std::vector<fs::path>& paths) {
  Json files = Json::array();
  for (const fs::path& path : paths) {
    struct stat info {};
    const std::uint64_t length =
        ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    const fs::path name = path.filename();
    if (name.empty()) return fail("Pasted file has no name");
    // A path is answered as it is or not at all: a garbled one would name another file.
    if (!text::is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
    Json file = Json::object();
    file["path"] = path_safety::display_path(path);
    file["name"] = path_safety::display_path(name);
    file["size"] = length;
    file["mimeType"] = mime_type(path);
    files.push_back(std::move(file));
  }
  return files;
}

Result<std::string> read_pasted_file(const std::vector<fs::path>& paths, std::string_view requested,
                                     const source_rules::Places& places) {
  const fs::path path{std::string(requested)};
  const std::string key = path_key(path);
  if (std::ranges::none_of(paths, [&](const fs::path& pasted) { return path_key(pasted) == key; }))
    return fail("File is no longer on the clipboard. Copy it again.");
  // The rules of what may leave its place, on the name pasted and on the
  // file reached, before it is opened and again once it is open.
  CORVI_TRY_STATUS(allowed(path, places));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("Cannot stat pasted file: " + errno_text());
  if (!regular(info)) return fail(std::string(kOnlyFiles));
  // Non-blocking, so that a FIFO swapped in after the check cannot hold the
  // open; the second check refuses it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail("Cannot open pasted file: " + errno_text());
  if (::fstat(fd.get(), &info) != 0) return fail(errno_text());
  if (!regular(info)) return fail(std::string(kOnlyFiles));
  std::error_code error;
  const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), error);
  if (error) return fail("Cannot read pasted file: " + error.message());
  CORVI_TRY_STATUS(allowed(opened, places));
  // One byte over the limit is enough to refuse the file.
  auto content = fd_io::read_all(fd.get(), kMaxBytes + 1);
  if (!content) return fail("Cannot read pasted file: " + content.error());
  if (content->size() > kMaxBytes) return fail("Attachment is larger than 25 MB.");
  return content;
}

}  // namespace clipboard_files
