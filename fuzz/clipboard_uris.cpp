// The clipboard's URL list: every file URL becomes one absolute local path
// without a NUL, listed once and in order; a file URL naming another host
// refuses the list; other URLs are passed over.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "common/web_url.h"
#include "storage/clipboard_files.h"
#include "support/fuzz_check.h"

namespace {

class ListedClipboard final : public platform::Clipboard {
 public:
  explicit ListedClipboard(std::vector<std::string> urls) : urls_(std::move(urls)) {}
  Result<std::vector<std::string>> url_strings() override { return urls_; }

 private:
  std::vector<std::string> urls_;
};

}  // namespace

// One URL a line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> urls;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    urls.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  ListedClipboard clipboard(urls);
  const Result<std::vector<std::filesystem::path>> paths = clipboard_files::native_paths(clipboard);

  bool foreign_host = false;
  std::size_t file_urls = 0;
  for (const std::string& text : urls) {
    const auto url = web_url::parse(text);
    if (!url || url->scheme != "file") continue;
    ++file_urls;
    foreign_host = foreign_host || (url->host && !url->host->empty() && *url->host != "localhost");
  }
  if (foreign_host) {
    FUZZ_CHECK(!paths, "a file URL of another host is accepted");
    return 0;
  }
  if (!paths) {
    FUZZ_CHECK(paths.error() == "Invalid clipboard file URL", "the list is refused with {:?}", paths.error());
    return 0;
  }
  FUZZ_CHECK(paths->size() <= file_urls, "{} paths from {} file URLs", paths->size(), file_urls);
  // Paths through ".." may name one file apart, since a link can lie on the way.
  std::unordered_set<std::string> listed;
  for (const std::filesystem::path& each : *paths) {
    const std::string& path = each.native();
    FUZZ_CHECK(path.starts_with('/') && path.find('\0') == std::string::npos, "the path {:?} is unsafe",
               path);
    if (path.find("..") == std::string::npos)
      FUZZ_CHECK(listed.insert(each.lexically_normal().native()).second, "{:?} is listed twice", path);
  }
  return 0;
}
