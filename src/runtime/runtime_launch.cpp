/*
 * Turns environment overrides and bundled resources into the command that starts the runtime, and
 * keeps its supervisor in the application's state. The launcher made by build_sidecar resolves the
 * whole command again for each start, so a missing runtime folder fails that start and not the
 * building of the supervisor. A supervisor that sidecar has to build itself gets no locale source,
 * so start must come first if the runtime is to receive the locale.
 */
#include "runtime/runtime_launch.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/process_util.h"
#include "common/text.h"
#include "files/path_safety.h"
#include "framework/app_core.h"

namespace runtime_launch {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNodeResource = "resources/CorviTools/node/node";
constexpr const char* kRuntimeResource = "resources/CorviTools/ae-mcp-server";

// The variable's value trimmed, when it is set, UTF-8 and not blank.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only after start-up
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  // A view into the environment's own storage, hence the copy on return.
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_file(const fs::path& path) {
  // The error_code overload makes a missing or unreadable path a plain false instead of an
  // exception.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::string resolve_node_executable(const framework::AppHandle& app) {
  // Taken without checking that the file exists; a wrong path shows only when the runtime is
  // started.
  if (auto node = env_text("CORVI_NODE_PATH")) return *node;
  if (auto bundled = app.paths().resolve_resource(kNodeResource)) {
    std::error_code error;
    if (fs::exists(*bundled, error)) return path_safety::display_path(*bundled);
  }
  return "node";
}

// Used both to recognise a runtime folder and to name the script given to Node.js, so the two
// agree.
fs::path runtime_entrypoint(const fs::path& root) {
  return root / "src" / "runtime" / "main.js";
}

Result<fs::path> resolve_runtime_root(const framework::AppHandle& app) {
  // Order is priority. An override whose folder lacks the entry script is passed over without an
  // error, and the next candidate is tried.
  std::vector<fs::path> candidates;
  for (const char* name : {"CORVI_AE_MCP_SERVER_ROOT", "CORVI_AE_MCP_SERVER_DIR"})
    if (auto value = env_text(name)) candidates.emplace_back(*value);
  if (auto bundled = app.paths().resolve_resource(kRuntimeResource))
    candidates.push_back(std::move(*bundled));
  for (fs::path& candidate : candidates)
    if (is_file(runtime_entrypoint(candidate))) return std::move(candidate);
  return fail(
      "Could not find the Corvi Runtime. Expected resources/CorviTools/ae-mcp-server/src/runtime/main.js in "
      "the "
      "app bundle.");
}

Result<fs::path> resolve_media_executable(const framework::AppHandle& app, std::string_view name) {
  return app.paths().resolve_resource(process_util::bundled_media_program(name));
}

Result<mcp_client::LaunchSpec> resolve_runtime_launch(const framework::AppHandle& app,
                                                      const LocaleEnv& locale_env) {
  CORVI_TRY(root, resolve_runtime_root(app));
  const fs::path entry = runtime_entrypoint(root);
  std::string node = resolve_node_executable(app);
  // An empty function must not be called: std::function would throw. Without a locale source the
  // environment additions start out empty.
  EnvPairs env = locale_env ? locale_env() : EnvPairs{};
  for (auto [name, variable] :
       {std::pair{"ffmpeg", "CORVI_FFMPEG_PATH"}, {"ffprobe", "CORVI_FFPROBE_PATH"}}) {
    // Both media programs are required: if either cannot be resolved, the launch fails before
    // anything is spawned.
    CORVI_TRY(path, resolve_media_executable(app, name));
    env.emplace_back(variable, path_safety::display_path(path));
  }
  return mcp_client::LaunchSpec{.program = std::move(node),
                                .args = {path_safety::display_path(entry)},
                                .cwd = root,
                                .env = std::move(env),
                                .label = path_safety::display_path(root)};
}

std::shared_ptr<runtime_sidecar::SidecarManager> build_sidecar(const framework::AppHandle& app,
                                                               LocaleEnv locale_env) {
  // The manager lives in the application's state: a weak hold on the
  // application keeps the two from owning each other.
  auto launcher = [weak = app.core().weak_from_this(),
                   locale_env =
                       std::move(locale_env)]() -> Result<std::shared_ptr<mcp_client::McpConnection>> {
    // Null once the application is gone, and the start then fails with a message. The strong hold
    // is moved into a temporary handle, so it is not kept while the child is spawned.
    auto core = weak.lock();
    if (!core) return fail("the application has ended");
    CORVI_TRY(spec, resolve_runtime_launch(framework::AppHandle(std::move(core)), locale_env));
    return mcp_client::McpConnection::spawn(spec);
  };
  // The product's constants are the config's defaults.
  return runtime_sidecar::SidecarManager::create(std::move(launcher));
}

Status start(const framework::AppHandle& app, LocaleEnv locale_env) {
  // Registers only. The child process comes later, when something first waits for a connection.
  app.manage(std::make_shared<SidecarState>(SidecarState{build_sidecar(app, std::move(locale_env))}));
  return {};
}

void stop(const framework::AppHandle& app) {
  // With nothing registered this does nothing; it does not build a supervisor just to stop it.
  // Otherwise it blocks until the shutdown is through.
  if (const auto runtime = app.try_state<SidecarState>()) runtime->manager->shutdown_blocking();
}

std::shared_ptr<runtime_sidecar::SidecarManager> sidecar(const framework::AppHandle& app) {
  if (auto state = app.try_state<SidecarState>()) return state->manager;
  auto built = std::make_shared<SidecarState>(SidecarState{build_sidecar(app)});
  app.manage(built);
  // Read back after registering, so that the caller gets the supervisor the application really
  // holds, which may be one registered by another thread meanwhile. The one built here is the
  // fallback.
  if (auto state = app.try_state<SidecarState>()) return state->manager;
  return built->manager;
}

}  // namespace runtime_launch
