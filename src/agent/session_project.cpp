/*
 * Finds the open project's folder for a host request. project_directory asks the session's cache,
 * whose fetch calls the runtime's "get_project" and passes the reported project to the files
 * store; folder_of then reads the folder from the answer, cached or fresh. The files store is thus
 * told once per fetch, not on each lookup.
 */
#include "agent/session_project.h"

#include <filesystem>

#include "agent/agent_state.h"
#include "agent/host_executor.h"
#include "agent/runtime_calls.h"
#include "common/json_policy.h"
#include "files/corvi_files.h"

namespace harness_execution {
namespace {

using json_policy::member_or_null;
using json_policy::text;

// The project information of an answer: its result's data when the result is ok.
Json project_info(const Json& answer) {
  // A result that is not ok becomes a null projectPath, so the files store and folder_of both see
  // it as no project.
  const Json& result = member_or_null(answer, "result");
  if (json_policy::is_true(member_or_null(result, "ok"))) return member_or_null(result, "data");
  return Json{{"projectPath", nullptr}};
}

}  // namespace

// An explicit folder wins over one derived from the project path, and "projectDirectory" over
// "directory".
std::optional<std::string> folder_of(const Json& answer) {
  const Json info = project_info(answer);
  if (const std::string* folder = text(member_or_null(info, "projectDirectory"))) return *folder;
  if (const std::string* folder = text(member_or_null(info, "directory"))) return *folder;
  if (const std::string* path = text(member_or_null(info, "projectPath"))) {
    // Separators at the end end no component: "/a/p.aep/" is held by "/a".
    std::string_view named = *path;
    // Without this the parent of "/a/p.aep/" would be "/a/p.aep". The last character is kept, so
    // "/" stays "/"; being its own parent, it gives no folder, as does a bare "p.aep".
    while (named.size() > 1 && named.ends_with('/'))
      named.remove_suffix(1);
    const std::filesystem::path project(named);
    if (project.has_parent_path() && project.parent_path() != project) return project.parent_path().string();
  }
  return std::nullopt;
}

Result<std::optional<std::string>> project_directory(const framework::AppHandle& app, const Json& event) {
  CORVI_TRY(base, runtime_request(event));
  const std::string* session_id = text(member_or_null(event, "sessionId"));
  if (session_id == nullptr) return fail("Missing session");
  const std::string* run_id = text(member_or_null(event, "runId"));
  if (run_id == nullptr) return fail("Missing run");

  // The references are good for the whole fetch, since get runs it on this thread before
  // returning.
  const auto fetch = [&]() -> Result<Json> {
    agent_tools::ExecuteMcpAgentToolRequest request;
    request.tool_name = "get_project";
    request.arguments = Json{{"detail", "info"}};
    request.timeout_seconds = 4;
    request.tool_use_id = base.tool_use_id;
    request.local_run_id = base.local_run_id;
    // A failed call is the same as no project for the rest of the run.
    Json answer = runtime_calls::execute(app, request).value_or(Json{{"result", {{"ok", false}}}});
    // An error here fails the fetch, so nothing is cached and the next request asks again; a
    // failed runtime call, by contrast, is stored as an answer.
    CORVI_TRY_STATUS(corvi_files::observe_project(app, project_info(answer)));
    return answer;
  };
  CORVI_TRY(answer, agent::state(app).project_cache.get(*session_id, *run_id, fetch));
  return folder_of(answer);
}

void invalidate_project(const framework::AppHandle& app, const Json& event) {
  agent::state(app).project_cache.invalidate(
      json_policy::optional_text(member_or_null(event, "sessionId")).value_or(""));
}

}  // namespace harness_execution
