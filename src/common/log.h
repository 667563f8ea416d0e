#pragma once
// The one way to write a line to standard error, and to the log file once the
// program has opened it at start-up. Every line is redacted (API
// keys, authorization credentials, cookies, JSON web tokens, PEM blocks, the
// user information of URLs, and the values of keys that name a secret,
// singular or plural, in any case style, quoted at any depth, arrays
// included, in headers and query strings, also percent-encoded inside another
// URL) and its control characters are escaped, so neither a secret nor a
// forged line reaches a terminal or a collected log.
//
// The namespace is `logging`: a global `log` would clash with the C library's.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace logging {

// `text` with every given token (longest first, plainly and in its
// JSON-escaped form), API keys, authorization credentials, cookies and the
// values of secret-bearing keys replaced by "[REDACTED]".
std::string redact_secrets(std::string_view text, const std::vector<std::string>& tokens = {});

// `text` with control characters other than tab written as escapes ("\n",
// "\r", "\x1b", "\u009b"), so one record stays one line and no terminal
// sequence reaches a terminal.
std::string escape_controls(std::string_view text);

// Writes `text`, redacted and escaped, with a line feed, in one write; to the
// log file too, after the time in milliseconds since the epoch in brackets.
void line(std::string_view text);

// From now on every line also goes to `path` (created private, its folder
// too), appended; a file already past `max_bytes` is first moved to the same
// name with ".1" added, replacing an older one. For start-up: a second call
// changes the file (the earlier one stays open). Fails with the reason when the file cannot be opened, and
// lines then go to standard error only.
Status open_file(const std::filesystem::path& path, std::size_t max_bytes = std::size_t{5} << 20);

template <class... Args>
void linef(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
