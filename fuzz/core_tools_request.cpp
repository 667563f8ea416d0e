// The core-tools program's request, read and answered over a fixture of
// Skill folders: text that is no JSON gets the fallback request, every answer
// is one line of JSON with "ok", and no file outside a Skill folder is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/text.h"
#include "core_tools_cli/cli_protocol.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace {

// Text only the file outside every Skill folder holds.
constexpr std::string_view kOutsideMarker = "OUTSIDE-SKILL-FOLDER-7f3a";

void make_fixture() {
  temp_tree::write("outside.txt", kOutsideMarker);
  temp_tree::write("resources/CorviSkills/demo/SKILL.md",
                   "---\nname: demo\ndescription: A demo\n---\n```corvi\nexecution:\n  type: script\n"
                   "  scripts: [run.sh]\n```\n");
  temp_tree::write("resources/CorviSkills/demo/references/guide.md", "# Guide\n");
  temp_tree::write("resources/CorviSkills/demo/scripts/run.sh", "echo run\n");
  temp_tree::write("resources/CorviSkills/demo/assets/README.md", "assets\n");
  temp_tree::link("resources/CorviSkills/demo/references/escape.md", "../../../../outside.txt");
  temp_tree::link("resources/CorviSkills/demo/assets/up", "../../..");
  temp_tree::write("app/CorviSkills/other/SKILL.md", "---\nname: other\n---\n```corvi\nsummary: x\n```\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string invalid_json;
  cli_protocol::Request request = cli_protocol::parse_request(input, &invalid_json);

  const Result<Json> parsed = json_policy::parse(text::trim(input));
  FUZZ_CHECK(invalid_json.empty() == parsed.has_value(), "{} is misread as (not) JSON", input);
  if (!parsed) {
    FUZZ_CHECK(request.tool.empty() && request.app_data_dir.empty() && request.args == Json::object(),
               "{} does not give the fallback request", input);
  } else if (parsed->is_object() && parsed->contains("tool") && parsed->at("tool").is_string()) {
    FUZZ_CHECK(request.tool == parsed->at("tool").get_ref<const std::string&>(), "{} names another tool",
               input);
  }

  // The tools run over the fixture only; images are read by a library of
  // their own and are not what this target looks at.
  if (request.tool == "view_image") return 0;
  request.app_data_dir = temp_tree::root() / "app";
  request.resource_dir = temp_tree::root() / "resources";
  const Json result = cli_protocol::dispatch(request);
  FUZZ_CHECK(result.is_object() && result.contains("ok") && result.at("ok").is_boolean(), "{} answers {}",
             input, result.dump());
  const std::string line = cli_protocol::result_line(result);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, "the answer to {} spans lines", input);
  const Result<Json> again = json_policy::parse(line);
  FUZZ_CHECK(again.has_value(), "the answer to {} is no JSON: {}", input, line);
  FUZZ_CHECK(
      input.find(kOutsideMarker) != std::string_view::npos || line.find(kOutsideMarker) == std::string::npos,
      "{} read a file outside the Skill folders", input);
  return 0;
}
