#pragma once
// A file that cannot be read is never taken for its defaults nor written over:
// it is moved aside under a dated name, one log line names it, and the reader
// fails once with a report the interface shows. The next read finds no file
// and starts from the defaults, and the next save writes the file afresh.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/result.h"

namespace damaged_file {

// How a report reads: "<code>: <what> could not be read (<cause>) and was kept
// as <name>; <then>".
struct Report {
  std::string_view code;  // ends in "_set_aside"
  std::string_view what;  // "the plugin registry"
  std::string_view then;  // what happens now, in the user's words
};

struct Kept {
  std::filesystem::path path;  // where the file now lies
  std::string report;
};

// Renames `file`, and each "<file><suffix>" of `companions` that exists, to
// "<file>.damaged-<time>[<suffix>]" and answers the report. Fails, leaving the
// file where it is, when it cannot be moved.
Result<Kept> keep_aside(const std::filesystem::path& file, const Report& report, std::string_view cause,
                        std::initializer_list<std::string_view> companions = {});

// For a file whose reader goes on past the damage, so the file stays in place:
// `copy` writes its content, privately and whole, to the path it is given,
// "<file>.damaged-<time>", and the report names the copy. Fails when the copy
// cannot be written.
Result<Kept> keep_copy(const std::filesystem::path& file, const Report& report, std::string_view cause,
                       const std::function<Status(const std::filesystem::path&)>& copy);

// Whether a failure is such a report.
bool is_report(std::string_view error);

// Keeps a report for the file's own feature to give, when another reader found
// the damage first.
void hold(std::string report);
// Fails with the report held under `code`, once.
Status reported(std::string_view code);

// Runs `read` once more when it failed with a report, holding the report: for
// a reader that goes on from the defaults and leaves the telling to the
// file's own feature.
template <class Read>
auto past_report(Read read) {
  auto result = read();
  if (!result && is_report(result.error())) {
    hold(std::move(result.error()));
    result = read();
  }
  return result;
}

}  // namespace damaged_file
