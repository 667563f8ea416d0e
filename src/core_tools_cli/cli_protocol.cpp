#include "core_tools_cli/cli_protocol.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/build_config.h"
#include "common/text.h"
#include "core_tools_cli/cli_files.h"
#include "core_tools_cli/image_view.h"
#include "core_tools_cli/skill_tools.h"
#include "platform/platform.h"

namespace cli_protocol {
namespace fs = std::filesystem;
namespace {

// A development build points this at the source tree, whose resources/ stands
// in for the bundle's.
constexpr const char* kSourceTreeVariable = "CORVI_SOURCE_DIR";

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The folder a request names, or the default when the member is missing or
// not a string; an empty string is a folder name like any other.
fs::path folder(const Json& request, std::string_view key, fs::path (*fallback)()) {
  const Json* value = member(request, key);
  if (value != nullptr && value->is_string()) return fs::path(value->get_ref<const std::string&>());
  return fallback();
}

Json unknown_tool(const std::string& tool) {
  Json result =
      error_result("UNKNOWN_TOOL", fmt::format("corvi-core-tools-cli: unsupported tool '{}'", tool));
  result["error"]["classification"] = "fatal";
  result["toolName"] = tool;
  return result;
}

}  // namespace

Request parse_request(std::string_view input, std::string* invalid_json) {
  Result<Json> parsed = json_policy::parse(text::trim(input));
  if (!parsed) {
    if (invalid_json != nullptr) *invalid_json = parsed.error();
    // The fallback names an empty appDataDir, so no default folder is scanned.
    parsed = Json{{"appDataDir", ""}};
  }
  const Json& request = *parsed;
  Request out;
  if (const Json* tool = member(request, "tool"); tool != nullptr && tool->is_string()) {
    out.tool = tool->get<std::string>();
  }
  // Any value goes to the tool as it came; a tool finds its arguments only in an object.
  const Json* args = member(request, "args");
  out.args = args != nullptr ? *args : Json::object();
  out.app_data_dir = folder(request, "appDataDir", default_app_data_dir);
  out.resource_dir = folder(request, "resourceDir", default_resource_dir);
  return out;
}

Json dispatch(const Request& request) {
  const std::string& tool = request.tool;
  if (tool == "view_image") return image_view::view_image(request.args);
  if (tool == "corvi_read_skill") return skill_tools::read_skill(request);
  if (tool == "corvi_read_skill_file") return skill_tools::read_skill_file(request);
  if (tool == "corvi_list_skill_files") return skill_tools::list_skill_files(request);
  return unknown_tool(tool);
}

std::string result_line(const Json& result) {
  std::string line = json_policy::canonical(result);
  line.push_back('\n');
  return line;
}

const std::string* string_arg(const Json& args, std::string_view key) {
  const Json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

Json error_result(std::string_view code, std::string message) {
  return Json{
      {"ok", false},
      {"error", Json{{"code", code}, {"message", std::move(message)}, {"classification", "recoverable"}}}};
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  return std::string(text::first_chars(text, max_chars));
}

fs::path default_app_data_dir() {
  if (auto folder = platform::app_data_dir(build_config::kBundleIdentifier)) return std::move(*folder);
  // No home folder: the same name, below the working folder.
  return fs::path(build_config::kBundleIdentifier);
}

fs::path default_resource_dir() {
  std::error_code error;
  // Linux names the running executable here.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path parent = executable.parent_path();
    if (!parent.has_relative_path()) return ".";
    // In the bundle: Contents/<executables>/<program> -> Contents/Resources/resources.
    fs::path candidate = parent.parent_path() / "Resources" / "resources";
    if (cli_files::exists(candidate)) return candidate;
  }
  if (const char* source_tree = std::getenv(kSourceTreeVariable); source_tree != nullptr) {
    fs::path candidate = fs::path(source_tree) / "resources";
    if (text::is_valid_utf8(source_tree) && cli_files::exists(candidate)) return candidate;
  }
  return ".";
}

}  // namespace cli_protocol
