#pragma once
// The Skill reading tools: a Skill's SKILL.md with how it runs, one file of a
// Skill, and the files of its scripts/, references/ and assets/ folders.

#include "common/json_policy.h"
#include "core_tools_cli/cli_protocol.h"

namespace skill_tools {

Json read_skill(const cli_protocol::Request& request);
Json read_skill_file(const cli_protocol::Request& request);
Json list_skill_files(const cli_protocol::Request& request);

}  // namespace skill_tools
