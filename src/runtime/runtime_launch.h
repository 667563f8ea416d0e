#pragma once
// Where the children's programs are: Node.js, the Corvi Runtime and the media
// executables, each from an environment override or the application
// resources; the runtime's launch; and the one supervisor of the application.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "framework/app.h"
#include "runtime/mcp_client.h"
#include "runtime/runtime_sidecar.h"

namespace runtime_launch {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// The interface locale for the runtime's environment: [("CORVI_UI_LOCALE",
// locale)] once one is stored, else nothing.
using LocaleEnv = std::function<EnvPairs()>;

// CORVI_NODE_PATH (trimmed), else Node.js in the resources when it exists,
// else "node" from PATH.
std::string resolve_node_executable(const framework::AppHandle& app);
// <root>/src/runtime/main.js.
std::filesystem::path runtime_entrypoint(const std::filesystem::path& root);
// The first of CORVI_AE_MCP_SERVER_ROOT, CORVI_AE_MCP_SERVER_DIR and the
// resources' runtime folder that holds the entry script, as listed.
Result<std::filesystem::path> resolve_runtime_root(const framework::AppHandle& app);
// The ffmpeg-family executable of that name in the resources; not checked.
Result<std::filesystem::path> resolve_media_executable(const framework::AppHandle& app,
                                                       std::string_view name);
// Node.js with the entry script, the runtime folder as working folder, the
// locale and the media executables in the environment.
Result<mcp_client::LaunchSpec> resolve_runtime_launch(const framework::AppHandle& app,
                                                      const LocaleEnv& locale_env = {});

// The supervisor with the product's constants and a launcher that resolves
// everything afresh on each start; starts nothing.
std::shared_ptr<runtime_sidecar::SidecarManager> build_sidecar(const framework::AppHandle& app,
                                                               LocaleEnv locale_env = {});

// The application-state entry holding the one supervisor.
struct SidecarState {
  std::shared_ptr<runtime_sidecar::SidecarManager> manager;
};

// The registered supervisor; one is built and registered when none is.
std::shared_ptr<runtime_sidecar::SidecarManager> sidecar(const framework::AppHandle& app);

// Builds and registers the supervisor; starts nothing.
Status start(const framework::AppHandle& app, LocaleEnv locale_env);
// For application exit: stops the child within its grace and the supervisor.
void stop(const framework::AppHandle& app);

}  // namespace runtime_launch
