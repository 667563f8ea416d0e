#pragma once
// SKILL.md, the main file of a Skill folder: its two data regions (the
// frontmatter between the first two "---" and the "```corvi" metadata block),
// the lenient line readers that take values out of them, and the manifest
// record they give. Both programs read Skills through this one reader.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace skill_manifest {

using Lines = std::vector<std::string_view>;

// Lines split at LF, a CR before the LF dropped; an empty text has none.
Lines split_lines(std::string_view region);
// The line without its leading Unicode white space.
std::string_view trim_start(std::string_view line);
// Bytes of leading white space.
std::size_t indentation(std::string_view line);
// True when the trimmed line begins with "<key>:".
bool matches_key(std::string_view line, std::string_view key);
// The trimmed text after the "<key>:" a matching line begins with.
std::string_view value_after_key(std::string_view line, std::string_view key);
// Every leading and trailing double quote removed; single quotes stay.
std::string_view unquote(std::string_view value);

// The text between the first "---" and the next; empty when either is missing.
std::string_view frontmatter(std::string_view text);
// What follows the first "```corvi" up to the next "```"; none when either is
// missing.
std::optional<std::string_view> find_metadata_block(std::string_view text);
// find_metadata_block, empty when there is none.
std::string_view metadata_block(std::string_view text);

// The first line matching "<key>:" decides; an empty value is none.
std::optional<std::string> parse_skill_frontmatter_field(std::string_view text, std::string_view key);
// "- item" lines under a "<key>:" line, until a line no deeper than the key.
std::vector<std::string> parse_corvi_metadata_list(std::string_view text, std::string_view key);
// The items of `inner` under `outer`; only the first such list is read.
std::vector<std::string> parse_corvi_metadata_nested_list(std::string_view text, std::string_view outer,
                                                          std::string_view inner);
// "<key>: [a, b]" inline, else the block list.
std::vector<std::string> parse_corvi_metadata_inline_or_list(std::string_view text, std::string_view key);
// "execution" -> "type" at any depth of the execution section.
std::optional<std::string> parse_execution_type(std::string_view metadata);
// "execution" -> "scripts" -> "path" values.
std::vector<std::string> parse_script_paths(std::string_view metadata);
// "activationSummary" as a scalar or a block ("|", ">" and their chomping
// forms), at most 3000 characters.
std::optional<std::string> parse_activation_summary(std::string_view metadata);

struct LocalSkillManifest {
  std::string id;
  std::string name;
  std::string description;
  std::string display_name;
  std::string summary;
  std::string category;
  std::vector<std::string> domains;
  std::vector<std::string> use_when;
  std::vector<std::string> required_tools;
  std::optional<std::string> execution_type;
  std::vector<std::string> scripts;
  std::vector<std::string> runners;
  std::vector<std::string> tool_groups;
  std::vector<std::string> assets;
  std::optional<std::string> activation_summary;
  std::optional<std::string> cover;
  std::vector<std::string> preview_examples;
  std::string skill_md_path;
  std::filesystem::path dir;
  std::string source = "local";
  std::optional<std::string> version;
  std::optional<std::string> manifest_version;
  std::size_t tool_count = 0;
  bool enabled = true;
};

// The manifest of one SKILL.md text read from `dir`.
LocalSkillManifest parse_local_skill_text(std::string_view text, const std::filesystem::path& dir);
// Reads "<dir>/SKILL.md"; fails with "failed to read local Skill <file>: <cause>".
Result<LocalSkillManifest> parse_local_skill(const std::filesystem::path& dir);

}  // namespace skill_manifest
