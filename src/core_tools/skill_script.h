#pragma once
// A script Skill's runner made ready for After Effects: the agent's
// parameters as its first line, and the identities reported with every run.

#include <cstdint>
#include <string>

#include "common/json_policy.h"
#include "common/result.h"
#include "common/skill_manifest.h"

namespace skill_script {

struct PreparedSkillScript {
  std::string path;    // relative to the Skill folder, "/" separators
  std::string script;  // "var CORVI_PARAMS = {json};\n" + source
  std::string sha256;  // of the source alone
  std::uint64_t bytes = 0;
};

// Blocks: reads the runner file.
Result<PreparedSkillScript> prepare_skill_script(const skill_manifest::LocalSkillManifest& manifest,
                                                 const Json& parameters);

// {"id", "name", "displayName", "version" (null when none)}.
Json skill_execution_identity(const skill_manifest::LocalSkillManifest& manifest);
// {"path", "sha256", "bytes"}.
Json skill_script_identity(const PreparedSkillScript& prepared);

}  // namespace skill_script
