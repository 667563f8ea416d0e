// The SKILL.md reader: a record exactly when the first "```corvi" block is
// closed; every field is one trimmed line of the file's own text, and the
// summary the tools answer re-reads as the same JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/text.h"
#include "core_tools_cli/skill_catalogue.h"
#include "support/fuzz_check.h"

namespace {

void check_field(std::string_view text, std::string_view field, std::string_view value) {
  FUZZ_CHECK(value.find('\n') == std::string_view::npos, "`{}` spans lines: {}", field, value);
  FUZZ_CHECK(text::trim(value) == value, "`{}` is untrimmed: `{}`", field, value);
  // Besides the defaults, and the summary joined from several lines.
  const bool fallback = value == "folder" || value == "local" || field == "activationSummary";
  FUZZ_CHECK(value.empty() || fallback || text.find(value) != std::string_view::npos,
             "`{}` is no part of the file: {}", field, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The catalogue reads only UTF-8 files.
  if (!text::is_valid_utf8(text)) return 0;
  const std::optional<skill_catalogue::SkillInfo> skill = skill_catalogue::parse_skill(text, "folder");

  // The first "```corvi" fence decides: its line ends right after it, and a
  // later "```" closes it.
  const std::size_t opening = text.find("```corvi");
  const bool has_block = opening != std::string::npos && text.compare(opening + 8, 1, "\n") == 0 &&
                         text.find("```", opening + 9) != std::string::npos;
  FUZZ_CHECK(skill.has_value() == has_block, "a metadata block is {}read", has_block ? "not " : "wrongly ");
  if (!skill) return 0;

  FUZZ_CHECK(skill->text == text && !skill->name.empty() && skill->id == skill->name, "name or text lost");
  for (const auto& [field, value] : {std::pair<std::string_view, const std::string*>{"name", &skill->name},
                                     {"description", &skill->description},
                                     {"displayName", &skill->display_name},
                                     {"summary", &skill->summary},
                                     {"category", &skill->category}})
    check_field(text, field, *value);
  for (const auto& [field, value] : {std::pair<std::string_view, const std::optional<std::string>*>{
                                         "activationSummary", &skill->activation_summary},
                                     {"executionType", &skill->execution_type},
                                     {"version", &skill->version}})
    if (*value) check_field(text, field, **value);
  for (const auto* list :
       {&skill->domains, &skill->use_when, &skill->tool_groups, &skill->scripts, &skill->runners})
    for (const std::string& item : *list)
      // Quotes may keep white space inside an item.
      FUZZ_CHECK(item.find('\n') == std::string::npos, "a list item spans lines: {}", item);

  const Json summary = skill_catalogue::skill_summary(*skill);
  const Result<Json> again = json_policy::parse(json_policy::canonical(summary));
  FUZZ_CHECK(again && json_policy::same(*again, summary), "the summary does not re-read as itself");
  return 0;
}
