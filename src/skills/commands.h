#pragma once
// The Skill, Skill trash, delivered-file and catalogue install commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace skills {

Status register_commands(CommandTable& table);

}  // namespace skills
