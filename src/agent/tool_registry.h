#pragma once
// The host tools: every tool the host answers itself or treats apart, where
// it runs (the runtime, the core tools or Corvi-Server), what runs it, and
// every fact the host keeps per tool: whether it works in the open project's
// folder, reads the user's files, changes the project, and what
// follows its answer. The host executor, the agent's runtime calls and the
// interface's core-tool command look tools up here, so a new core tool is one
// entry in tool_registry.cpp. Runtime tools not listed here pass through to
// the runtime unchanged.

#include <optional>
#include <span>
#include <string_view>

#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "core_tools/core_tools.h"
#include "framework/app.h"
#include "runtime/agent_tools.h"

namespace tool_registry {

enum class Target { Runtime, Core, Server };

// One host request as a handler sees it.
struct HostCall {
  const framework::AppHandle& app;
  const Json& event;    // the host request event
  const Json& context;  // the session's host context, or null
  const agent_tools::ExecuteMcpAgentToolRequest& request;
};

struct HostTool {
  std::string_view name;
  Target target;
  // Runs with the open project's folder, which a path refusal invalidates.
  bool project_files = false;
  // Only reads, so a path refusal reruns it once with the fresh folder.
  bool rerun_after_refusal = false;
  // A success invalidates the cached project folder.
  bool changes_project = false;
  // A runtime tool that reads the user's files: it is called with the core
  // tools' readable folders, after the files store has taken the open project.
  bool reads_user_files = false;
  // Runs on a runtime tool's envelope before it is answered.
  void (*after)(const framework::AppHandle& app, Json& envelope) = nullptr;
  // A core tool, run inside the core tools' entry (run task, cancellation, envelope).
  core_tools::Tool core = nullptr;
  // A tool answered by a handler of its own.
  Result<Json> (*handler)(const HostCall&) = nullptr;
};

std::span<const HostTool> host_tools();

// The entry named exactly `name`, or null.
const HostTool* find(std::string_view name);

// The interface's core-tool request: the named core tool through the core
// tools' entry, or the unknown-tool envelope. Blocks.
Json execute_core_tool(const framework::AppHandle& app,
                       const core_tools_request::ExecuteCorviCoreToolRequest& request,
                       const CancelToken* outer = nullptr);

}  // namespace tool_registry
