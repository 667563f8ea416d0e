/*
 * Cuts a SKILL.md text into its two regions and reads them line by line with plain string
 * matching, not a YAML parser. parse_local_skill reads and checks the file, then
 * parse_local_skill_text fills the manifest with one reader per shape of value. The section
 * readers track nesting by the indentation of the key that opened a level. Regions, lines and
 * single values are views into the caller's text, which must outlive them; the manifest holds its
 * own copies. Missing entries give a fallback or an empty field, not an error.
 */
#include "common/skill_manifest.h"

#include <fcntl.h>

#include <system_error>

#include "common/fd_io.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace skill_manifest {
namespace fs = std::filesystem;
namespace {

bool is_blank(std::string_view line) {
  return text::trim(line).empty();
}

// True when the trimmed line is exactly "<key>:".
bool is_key_line(std::string_view line, std::string_view key) {
  const std::string_view trimmed = text::trim(line);
  return trimmed.size() == key.size() + 1 && trimmed.starts_with(key) && trimmed.back() == ':';
}

// A line that ends an open level whose key stood at `base`.
bool closes(std::string_view line, std::size_t base) {
  // Blank lines do not close a level, so a list may contain gaps. With a key at 2, a line at 2 or
  // 0 closes it and one at 4 stays inside.
  return !is_blank(line) && indentation(line) <= base;
}

// "- item" gives the item, trimmed and unquoted; other lines give none.
std::optional<std::string_view> list_item(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.size() < 2 || !trimmed.starts_with("- ")) return std::nullopt;
  const std::string_view item = unquote(text::trim(trimmed.substr(2)));
  if (item.empty()) return std::nullopt;
  return item;
}

// "skills/pdf/" has an empty filename because of its trailing slash, so the parent's last part,
// "pdf", is taken. A root path, or a name that is not valid UTF-8, gives the fixed fallback.
std::string final_name(const fs::path& dir) {
  fs::path name = dir.filename();
  if (name.empty()) name = dir.parent_path().filename();
  const std::string& bytes = name.native();
  if (bytes.empty() || !text::is_valid_utf8(bytes)) return "local-skill";
  return bytes;
}

}  // namespace

Lines split_lines(std::string_view region) {
  Lines lines;
  std::size_t start = 0;
  // A final LF adds no empty line: "a", LF, "b", LF gives two lines, the same as without the last
  // LF.
  while (start < region.size()) {
    const std::size_t end = region.find('\n', start);
    std::string_view line = region.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view trim_start(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return {};
  // The trimmed view lies inside the line, so the distance between the two pointers is the number
  // of leading bytes to drop.
  return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

std::size_t indentation(std::string_view line) {
  // A blank line counts as indentation throughout. Bytes are counted, not columns, so a tab is 1.
  if (is_blank(line)) return line.size();
  return line.size() - trim_start(line).size();
}

bool matches_key(std::string_view line, std::string_view key) {
  const std::string_view rest = trim_start(line);
  // The size test comes first to keep the index in range when the line is the bare key. "name: x"
  // matches "name"; "names: x" and "name : x" do not.
  return rest.size() > key.size() && rest.starts_with(key) && rest[key.size()] == ':';
}

std::string_view value_after_key(std::string_view line, std::string_view key) {
  // Call this only after matches_key: the offset assumes that key and colon are there, and substr
  // throws when it lies past the end.
  return text::trim(trim_start(line).substr(key.size() + 1));
}

std::string_view unquote(std::string_view value) {
  const std::size_t begin = value.find_first_not_of('"');
  if (begin == std::string_view::npos) return {};
  // Some byte other than a quote exists here, so the search from the back cannot fail. Quotes
  // inside the value stay.
  return value.substr(begin, value.find_last_not_of('"') - begin + 1);
}

std::string_view frontmatter(std::string_view text) {
  const std::size_t first = text.find("---");
  if (first == std::string_view::npos) return {};
  // Steps over the first marker's three bytes, so the second search cannot find the same marker
  // again.
  const std::string_view rest = text.substr(first + 3);
  const std::size_t second = rest.find("---");
  if (second == std::string_view::npos) return {};
  return rest.substr(0, second);
}

std::optional<std::string_view> find_metadata_block(std::string_view text) {
  constexpr std::string_view kOpening = "```corvi";
  const std::size_t opening = text.find(kOpening);
  if (opening == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(opening + kOpening.size());
  const std::size_t closing = body.find("```");
  if (closing == std::string_view::npos) return std::nullopt;
  return body.substr(0, closing);
}

std::string_view metadata_block(std::string_view text) {
  // Drops the difference between a missing and an empty block; the line readers find no lines in
  // either.
  return find_metadata_block(text).value_or("");
}

std::optional<std::string> parse_skill_frontmatter_field(std::string_view text, std::string_view key) {
  for (const std::string_view line : split_lines(text)) {
    if (!matches_key(line, key)) continue;
    const std::string_view value = unquote(value_after_key(line, key));
    // The first match ends the search even when its value is empty, so the caller's fallback
    // applies rather than a later line.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> parse_corvi_metadata_list(std::string_view text, std::string_view key) {
  std::vector<std::string> items;
  std::optional<std::size_t> base;
  for (const std::string_view line : split_lines(text)) {
    // Tested before closes, so the same key repeated at the same depth continues the list instead
    // of ending it.
    if (is_key_line(line, key)) {
      base = indentation(line);
    } else if (base) {
      // Items must sit deeper than their key: under "domains:" at 0, "- a" at 2 is read, while "-
      // a" at 0 ends the list.
      if (closes(line, *base)) break;
      if (const auto item = list_item(line)) items.emplace_back(*item);
    }
  }
  return items;
}

std::vector<std::string> parse_corvi_metadata_nested_list(std::string_view text, std::string_view outer,
                                                          std::string_view inner) {
  std::vector<std::string> items;
  std::optional<std::size_t> outer_base;
  std::optional<std::size_t> inner_base;
  for (const std::string_view line : split_lines(text)) {
    if (is_key_line(line, outer)) {
      outer_base = indentation(line);
    } else if (outer_base) {
      // The outer level is tested first, so the inner key counts at any depth below the outer one
      // but not past its end.
      if (closes(line, *outer_base)) break;
      if (is_key_line(line, inner)) {
        inner_base = indentation(line);
      } else if (inner_base) {
        // Leaving the inner level ends the whole read. With "requires" at 0 and "tools" at 2,
        // items at 4 are collected and another key at 2 stops the loop.
        if (closes(line, *inner_base)) break;
        if (const auto item = list_item(line)) items.emplace_back(*item);
      }
    }
  }
  return items;
}

std::vector<std::string> parse_corvi_metadata_inline_or_list(std::string_view text, std::string_view key) {
  for (const std::string_view line : split_lines(text)) {
    if (!matches_key(line, key)) continue;
    const std::string_view value = value_after_key(line, key);
    // A value without brackets leaves the loop for the block reader, which starts again from the
    // first line. The size test keeps the subtraction below from wrapping.
    if (value.size() < 2 || !value.starts_with('[') || !value.ends_with(']')) break;
    std::vector<std::string> items;
    std::string_view rest = value.substr(1, value.size() - 2);
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = unquote(text::trim(rest.substr(0, comma)));
      // Empty pieces are dropped, so [a, "b",] gives a and b. An empty pair of brackets gives an
      // empty list without trying the block form.
      if (!piece.empty()) items.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return items;
  }
  return parse_corvi_metadata_list(text, key);
}

std::optional<std::string> parse_execution_type(std::string_view metadata) {
  std::optional<std::size_t> base;
  for (const std::string_view line : split_lines(metadata)) {
    if (is_key_line(line, "execution")) {
      base = indentation(line);
    } else if (base) {
      if (closes(line, *base)) return std::nullopt;
      if (!matches_key(line, "type")) continue;
      const std::string_view value = unquote(value_after_key(line, "type"));
      // An empty type does not end the search; a later "type:" line in the section can still
      // supply it.
      if (!value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

std::vector<std::string> parse_script_paths(std::string_view metadata) {
  std::vector<std::string> paths;
  std::optional<std::size_t> execution;
  std::optional<std::size_t> scripts;
  for (const std::string_view line : split_lines(metadata)) {
    if (is_key_line(line, "execution")) {
      execution = indentation(line);
    } else if (execution) {
      if (closes(line, *execution)) break;
      if (is_key_line(line, "scripts")) {
        scripts = indentation(line);
      } else if (scripts) {
        if (closes(line, *scripts)) break;
        std::string_view entry = text::trim(line);
        // The path may stand on the item line or on a line of its own: both "- path: run.py" and
        // "path: run.py" give run.py. Lines with other keys are skipped.
        if (entry.starts_with("- ")) entry = text::trim(entry.substr(2));
        if (!entry.starts_with("path:")) continue;
        const std::string_view value = unquote(text::trim(entry.substr(5)));
        if (!value.empty()) paths.emplace_back(value);
      }
    }
  }
  return paths;
}

std::optional<std::string> parse_activation_summary(std::string_view metadata) {
  constexpr std::string_view kKey = "activationSummary";
  const Lines lines = split_lines(metadata);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (!matches_key(lines[at], kKey)) continue;
    const std::string_view rest = value_after_key(lines[at], kKey);
    if (rest.empty()) continue;
    // The six block markers are read alike: line breaks are kept even for ">", and the final trim
    // removes the outer ones whatever the chomping sign. Other values are taken as a scalar from
    // this line.
    if (rest != "|" && rest != ">" && rest != "|-" && rest != ">-" && rest != "|+" && rest != ">+")
      return bound_chars(std::string(unquote(rest)));
    const std::size_t key_indent = indentation(lines[at]);
    std::optional<std::size_t> strip;
    std::string collected;
    for (std::size_t next = at + 1; next < lines.size(); ++next) {
      const std::string_view line = lines[next];
      if (is_blank(line)) {
        collected.push_back('\n');
        continue;
      }
      const std::size_t indent = indentation(line);
      if (indent <= key_indent) break;
      // The first non-blank line sets how much is stripped. With lines at 2, 4 and 1 under a key
      // at 0, strip is 2: the second keeps two spaces and the third loses only its one.
      if (!strip) strip = indent;
      // Never cut inside a multi-byte white-space character.
      collected.append(line.substr(text::floor_char_boundary(line, std::min(*strip, indent))));
      collected.push_back('\n');
    }
    // A marker with no text below it still returns a value here, not none.
    return bound_chars(std::string(text::trim(collected)));
  }
  return std::nullopt;
}

LocalSkillManifest parse_local_skill_text(std::string_view text, const fs::path& dir) {
  const std::string_view front = frontmatter(text);
  const std::string_view metadata = metadata_block(text);
  const auto metadata_field = [&](std::string_view key) {
    return parse_skill_frontmatter_field(metadata, key);
  };

  LocalSkillManifest manifest;
  // The order matters from here on: display_name falls back to name, and summary to description,
  // so both must be set before them.
  manifest.name = parse_skill_frontmatter_field(front, "name").value_or(final_name(dir));
  manifest.description = parse_skill_frontmatter_field(front, "description").value_or("");
  manifest.display_name = metadata_field("displayName").value_or(manifest.name);
  manifest.summary = metadata_field("summary").value_or(manifest.description);
  manifest.category = metadata_field("category").value_or("local");
  manifest.domains = parse_corvi_metadata_list(metadata, "domains");
  manifest.use_when = parse_corvi_metadata_list(metadata, "useWhen");
  manifest.required_tools = parse_corvi_metadata_nested_list(metadata, "requires", "tools");
  manifest.execution_type = parse_execution_type(metadata);
  manifest.scripts = parse_script_paths(metadata);
  manifest.runners = parse_corvi_metadata_nested_list(metadata, "execution", "runners");
  manifest.tool_groups = parse_corvi_metadata_inline_or_list(metadata, "toolGroups");
  manifest.assets = parse_corvi_metadata_inline_or_list(metadata, "assets");
  manifest.activation_summary = parse_activation_summary(metadata);
  manifest.cover = metadata_field("cover");
  // "preview" has two uses: with a value on its line it can stand in for the cover, and as a bare
  // key it opens the section that holds "examples". The bare key has an empty value, so it leaves
  // the cover unset.
  if (!manifest.cover) manifest.cover = metadata_field("preview");
  manifest.preview_examples = parse_corvi_metadata_nested_list(metadata, "preview", "examples");
  // The text form is decoded so it can be held as a string, while dir keeps the path's native
  // bytes.
  manifest.skill_md_path = text::decode_lossy((dir / "SKILL.md").native());
  manifest.dir = dir;
  manifest.version = parse_skill_frontmatter_field(front, "version");
  manifest.manifest_version = metadata_field("version");
  // Needs required_tools to be filled already, as the id below needs the name with its fallback
  // applied.
  manifest.tool_count = manifest.required_tools.size();
  manifest.id = manifest.name;
  return manifest;
}

Result<LocalSkillManifest> parse_local_skill(const fs::path& dir) {
  const fs::path file = dir / "SKILL.md";
  const auto failed = [&](std::string_view cause) {
    return failf("failed to read local Skill {}: {}", text::decode_lossy(file.native()), cause);
  };
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // The errno value is turned into a message before failed() decodes and formats the path, which
  // could overwrite it.
  if (!fd) return failed(std::error_code(errno, std::generic_category()).message());
  Result<std::string> bytes = fd_io::read_all(fd.get());
  if (!bytes) return failed(bytes.error());
  // The text parser does not check the encoding itself, so this must come before any bytes are
  // copied into the manifest.
  if (!text::is_valid_utf8(*bytes)) return failed("stream did not contain valid UTF-8");
  return parse_local_skill_text(*bytes, dir);
}

}  // namespace skill_manifest
