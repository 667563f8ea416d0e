#pragma once
// The Skill, Skill trash, delivered-file and catalogue install commands.

#include "common/cancel_token.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"
#include "skills/skill_locks.h"

namespace skills {

// What the Skills hold for the life of the application.
struct State {
  skill_locks::Locks locks;
  // Cancelled as the application stops: a catalogue install still
  // downloading or unpacking ends then, leaving the installed Skills as they were.
  CancelToken stopping;
};

Status register_commands(CommandTable& table);
// Registers the state.
Status start(const framework::AppHandle& app);
// Cancels the installs still running.
void stop(const framework::AppHandle& app);

}  // namespace skills
