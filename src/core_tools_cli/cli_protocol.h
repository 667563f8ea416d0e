#pragma once
// The one-request protocol of corvi-core-tools-cli: the request read from
// stdin, the two folders every request settles, dispatch by tool name, and the
// result shapes the tools share.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_policy.h"

namespace cli_protocol {

// The request as the tools see it; its folders are already settled.
struct Request {
  std::string tool;
  Json args;
  std::filesystem::path app_data_dir;
  std::filesystem::path resource_dir;
};

// The request read from stdin's text. Text that is not one JSON value reads
// as the fallback request (no tool, empty appDataDir), and `invalid_json`
// receives the reader's error.
Request parse_request(std::string_view input, std::string* invalid_json);

// The result object of one request: the tool's answer, or the unknown-tool
// failure.
Json dispatch(const Request& request);

// The result as its single output line, line feed included.
std::string result_line(const Json& result);

// The string member `key` of the arguments, or null when `args` is not an
// object or the member is missing or of another type.
const std::string* string_arg(const Json& args, std::string_view key);

// {"ok": false, "error": {code, message, classification "recoverable"}}.
Json error_result(std::string_view code, std::string message);

// The first `max_chars` characters of `text` (all of it when shorter).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The desktop's application-data folder, so both programs scan the same Skill
// folders; relative to the working folder when no home folder is known.
std::filesystem::path default_app_data_dir();

// Where the application's resources are when the request names none: beside
// the bundle's executables, else the development tree's, else ".".
std::filesystem::path default_resource_dir();

}  // namespace cli_protocol
