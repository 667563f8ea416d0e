/*
 * Preserves an unreadable file under a timestamped name and builds the report that tells the user
 * about it. keep_aside() renames the file and its companions, keep_copy() leaves it in place and
 * has a callback write the copy, and both finish in kept_file(), which logs the event and words
 * the report. Reports found by another reader wait in one mutex-guarded list, where hold() adds
 * them and reported() takes them out.
 */
#include "common/damaged_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "common/log.h"
#include "common/text.h"
#include "common/timestamps.h"

namespace damaged_file {
namespace fs = std::filesystem;

namespace {

// is_report() recognises a report by this text, so it must match what kept_file() writes: a code
// ending in "_set_aside", then a colon and a space.
constexpr std::string_view kCodeEnd = "_set_aside: ";

struct Held {
  std::mutex mutex;
  std::vector<std::string> reports;
};

Held& held() {
  static Held* const reports = new Held();  // lives until the process exits
  return *reports;
}

bool entry_exists(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

fs::path kept_path(const fs::path& file) {
  std::string stamp = current_timestamp();
  std::ranges::replace(stamp, ':', '-');
  return file.string() + ".damaged-" + stamp;
}

Kept kept_file(const fs::path& path, const Report& report, std::string_view cause, std::string_view verb) {
  logging::linef("Corvi: {} {} as {}: {}", report.what, verb, text::decode_lossy(path.native()), cause);
  return Kept{
      .path = path,
      .report = fmt::format("{}: {} could not be read ({}) and was kept as {}; {}", report.code, report.what,
                            cause, text::decode_lossy(path.filename().native()), report.then)};
}

}  // namespace

Result<Kept> keep_aside(const fs::path& file, const Report& report, std::string_view cause,
                        std::initializer_list<std::string_view> companions) {
  // The name is built once, so the file and its companions share one timestamp and still belong
  // together: with suffix "-x", "a" and "a-x" become "a.damaged-<time>" and "a.damaged-<time>-x".
  const fs::path kept_as = kept_path(file);
  auto move = [&](std::string_view suffix) -> Status {
    const std::string live = file.string() + std::string(suffix);
    // An absent companion is normal and counts as success.
    if (!entry_exists(live)) return {};
    if (std::rename(live.c_str(), (kept_as.string() + std::string(suffix)).c_str()) != 0)
      return failf("{} cannot be read ({}) nor set aside: {}", report.what, cause, errno_text());
    return {};
  };
  // The main file goes first, so if it cannot be moved, no companion has been touched.
  CORVI_TRY_STATUS(move(""));
  for (const std::string_view suffix : companions)
    CORVI_TRY_STATUS(move(suffix));
  return kept_file(kept_as, report, cause, "set aside");
}

Result<Kept> keep_copy(const fs::path& file, const Report& report, std::string_view cause,
                       const std::function<Status(const fs::path&)>& copy) {
  const fs::path kept_as = kept_path(file);
  if (Status copied = copy(kept_as); !copied)
    return failf("{} cannot be read ({}) nor copied aside: {}", report.what, cause, copied.error());
  return kept_file(kept_as, report, cause, "copied aside");
}

bool is_report(std::string_view error) {
  const std::size_t end = error.find(kCodeEnd);
  // Only lower-case letters and underscores may precede the marker, so "cache_set_aside: ..."
  // passes, but an error that merely quotes a report after other words, as in "load failed:
  // cache_set_aside: ...", does not.
  return end != std::string_view::npos && end > 0 &&
         std::ranges::all_of(error.substr(0, end), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

void hold(std::string report) {
  Held& kept = held();
  std::lock_guard lock(kept.mutex);
  kept.reports.push_back(std::move(report));
}

Status reported(std::string_view code) {
  Held& kept = held();
  std::lock_guard lock(kept.mutex);
  const auto found = std::ranges::find_if(kept.reports, [&](const std::string& report) {
    // Requiring the colon right after the code keeps a code from matching a longer one that begins
    // with it.
    return report.starts_with(code) && report.substr(code.size()).starts_with(": ");
  });
  // Nothing held under this code is the ordinary case and gives success. Otherwise the earliest
  // match is removed, and a second report with the same code stays for the next call.
  if (found == kept.reports.end()) return {};
  std::string report = std::move(*found);
  kept.reports.erase(found);
  return fail(std::move(report));
}

}  // namespace damaged_file
