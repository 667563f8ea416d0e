#pragma once
// What the two diagnostic writers (traces and the harness log) share: a write
// failure that keeps the operating system's error number apart from the
// writers' own refusals, and the short kind name their one standard-error
// notice carries.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace harness_diagnostics {

struct Failure {
  int os_error = 0;     // 0 for a refusal of the writer's own
  std::string message;  // the refusal's text; unused for an OS error

  static Failure os(int error);
  static Failure refusal(std::string message);

  // "NotFound", "PermissionDenied", ... for an OS error; "Other" for a refusal.
  std::string_view kind() const;
  // The refusal's text, or the system's description followed by " (os error N)".
  std::string text() const;
};

// Appends the bytes to the file, creating it with mode 0600; with `no_follow`
// a symbolic link in the file's place is refused.
std::expected<void, Failure> append_private(const std::filesystem::path& path, std::string_view bytes,
                                            bool no_follow);

// Writes "<prefix><kind>)" as one line to standard error.
void print_unavailable(std::string_view prefix, const Failure& failure);

}  // namespace harness_diagnostics
