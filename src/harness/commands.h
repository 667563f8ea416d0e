#pragma once
// The harness channel's commands, and the shared state `HarnessState` they
// reach the sidecar through.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"
#include "harness/harness_sidecar.h"

namespace harness {

// Where the sidecar script lies below the resource folder.
inline constexpr std::string_view kSidecarScript = "resources/harness/CorviSidecar/dist/main.js";

// What the channel needs of neighbouring subsystems, handed in by the shell.
struct Neighbours {
  // The Corvi Runtime's launch: the Node.js program and its entry script.
  std::function<Result<harness_sidecar::RuntimeLaunch>(const framework::AppHandle&)> runtime_launch;
  // Asks the runtime for the open project so the project folders follow it.
  std::function<Status(const framework::AppHandle&)> refresh_project;
  // Brings the files tree and the account's folders up to date; the paths as
  // JSON with "systemRoot" and "projectRoot".
  std::function<Result<Json>(const framework::AppHandle&, const std::optional<std::string>& account_id)>
      ensure_system_dirs;
  // Builds the host executor; none leaves host requests answered as unavailable.
  std::function<harness_sidecar::HostExecutor(const framework::AppHandle&)> host_executor;
};

// The one harness manager of the application with its neighbours.
struct HarnessState {
  std::shared_ptr<harness_sidecar::HarnessManager> manager;
  Neighbours neighbours;
};

// The registered state; its absence is a programming error that stops the process.
HarnessState& state(const framework::AppHandle& app);

// Registers the state with a manager that has started nothing yet.
Status start(const framework::AppHandle& app, Neighbours neighbours);
// For application exit: ends every turn and stops the child; waits for nothing.
void stop(const framework::AppHandle& app);

// Makes sure the sidecar runs: resolves its launch, installs a fresh host
// executor and starts or joins the child. Blocks.
Status start_process(const framework::AppHandle& app, std::optional<std::string> session_token);

// One session's trace, for the diagnostics export. Blocks.
Result<Json> export_trace(const framework::AppHandle& app, std::string_view session_id);

// harness_status, harness_warmup, the session commands and the turn commands.
Status register_commands(CommandTable& table);

}  // namespace harness
