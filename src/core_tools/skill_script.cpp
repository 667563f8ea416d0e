/*
 * Turns a Skill manifest and a parameter object into one script text, with the parameters declared
 * as a variable ahead of the runner's source. The manifest is checked first, then the declared
 * path is resolved and the file read. Digest and size cover the source alone, so the reported
 * identity stays the same whatever the parameters are.
 */
#include "core_tools/skill_script.h"

#include "common/crypto.h"
#include "common/text.h"
#include "files/file_reads.h"
#include "skills/skill_catalogue.h"

namespace skill_script {
namespace {

// A raw U+2028 or U+2029 ends an ExtendScript string literal; escaped, the
// JSON value is the same and the script parses.
std::string script_safe(std::string json) {
  for (const auto& [raw, escaped] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"}}) {
    // Each raw character is three UTF-8 bytes and its escape six ASCII ones, hence replacing 3 and
    // resuming 6 further on.
    for (std::size_t at = json.find(raw); at != std::string::npos; at = json.find(raw, at + 6))
      json.replace(at, 3, escaped);
  }
  return json;
}

}  // namespace

Result<PreparedSkillScript> prepare_skill_script(const skill_manifest::LocalSkillManifest& manifest,
                                                 const Json& parameters) {
  if (manifest.execution_type != "script")
    return failf("Skill '{}' is not a script-executed Skill.", manifest.name);
  if (!parameters.is_object()) return fail("Skill parameters must be a JSON object.");
  if (manifest.scripts.empty())
    return failf("Skill '{}' does not declare a primary execution script.", manifest.name);
  const std::string& declared = manifest.scripts.front();
  // The trimmed form serves only this prefix check: "./scripts/a.jsx" passes and
  // "../scripts/a.jsx" does not. The resolver receives the text as declared.
  std::string_view relative = text::trim(declared);
  while (relative.starts_with("./"))
    relative.remove_prefix(2);
  if (!relative.starts_with("scripts/") || relative.size() < 8)
    return fail("Skill execution scripts must be stored under scripts/");
  CORVI_TRY(resolved, skill_catalogue::resolve_local_skill_file_path(manifest, declared));
  auto source = file_reads::read_text(resolved.first);
  if (!source) return failf("failed to read Skill runner {} as UTF-8 text: {}", declared, source.error());
  if (!text::is_valid_utf8(*source))
    return failf("failed to read Skill runner {} as UTF-8 text: stream did not contain valid UTF-8",
                 declared);
  PreparedSkillScript prepared;
  prepared.path = std::move(resolved.second);
  // The source starts on the second line, so line numbers in script errors are one higher than in
  // the file.
  prepared.script =
      fmt::format("var CORVI_PARAMS = {};\n{}", script_safe(json_policy::canonical(parameters)), *source);
  prepared.sha256 = crypto::sha256_hex(*source);
  prepared.bytes = source->size();
  return prepared;
}

Json skill_execution_identity(const skill_manifest::LocalSkillManifest& manifest) {
  // A missing version is written as null, which keeps the set of keys constant.
  return Json{{"displayName", manifest.display_name},
              {"id", manifest.id},
              {"name", manifest.name},
              {"version", manifest.version ? Json(*manifest.version) : Json(nullptr)}};
}

Json skill_script_identity(const PreparedSkillScript& prepared) {
  return Json{{"bytes", prepared.bytes}, {"path", prepared.path}, {"sha256", prepared.sha256}};
}

}  // namespace skill_script
