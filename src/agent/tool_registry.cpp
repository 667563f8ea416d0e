/*
 * Holds the table that decides how each listed tool is run, and the small adapters it points to. A
 * caller finds the entry by name and follows its flags and function pointers: handlers take a
 * whole HostCall, core functions go through the core tools' entry, and an after function edits a
 * runtime tool's envelope before it is answered.
 */
#include "agent/tool_registry.h"

#include <algorithm>
#include <array>

#include "agent/craft_tools.h"
#include "agent/server_media.h"
#include "common/json_policy.h"
#include "common/text.h"
#include "files/corvi_files.h"

namespace tool_registry {
namespace {

using json_policy::member_or_null;

// Missing or non-text arguments fall back instead of failing here: the account to the local one,
// the scope to "account" and the text to an empty string. A missing "replaces" stays unset.
Result<Json> remember(const HostCall& call) {
  const Json& arguments = call.request.arguments;
  return corvi_files::remember_memory(
      call.app,
      corvi_files::RememberRequest{
          .account_id = json_policy::optional_text(member_or_null(call.context, "accountId"))
                            .value_or(std::string(corvi_files::kLocalAccount)),
          .text = json_policy::optional_text(member_or_null(arguments, "text")).value_or(""),
          .scope = json_policy::optional_text(member_or_null(arguments, "scope")).value_or("account"),
          .replaces = json_policy::optional_text(member_or_null(arguments, "replaces"))});
}

Result<Json> craft(const HostCall& call) {
  return craft_tools::execute_craft_tool(call.app, call.event, call.context);
}

Result<Json> server_media(const HostCall& call) {
  return harness_media::execute(call.app, call.event, call.context);
}

// After a save the project files follow the project, and every window hears of it.
void project_files_follow(const framework::AppHandle& app, Json& envelope) {
  const auto saved = corvi_files::saved_project(envelope);
  // There are three cases: a success holding no project ends here with the envelope untouched,
  // while a project and an error both go on to project_saved.
  if (saved && !saved->has_value()) return;
  const auto paths = corvi_files::project_saved(app, saved);
  const Json payload =
      paths ? Json{{"ok", true}, {"paths", paths->to_json()}} : Json{{"ok", false}, {"error", paths.error()}};
  // A window that cannot hear of it changes nothing here.
  [[maybe_unused]] const Status emitted = app.emit("corvi-project-files-migrated", payload);
  // Added whether or not the event could be emitted, so the tool's caller learns the outcome from
  // the envelope itself.
  envelope["corviFilesMigration"] = payload;
}

// Names must be unique, because find returns the first match. Flags have effects beyond this
// table: reads_user_files or an after function makes runtime_calls::start decline the tool, so
// "save_project" and "review_motion" go through the blocking execute. Core entries set either core
// or handler, and a runtime entry sets neither.
constexpr auto kHostTools = std::to_array<HostTool>({
    // The runtime's tools that save, reduce or replace the open project.
    {.name = "project_checkpoint", .target = Target::Runtime, .changes_project = true},
    {.name = "reduce_project", .target = Target::Runtime, .changes_project = true},
    {.name = "save_project",
     .target = Target::Runtime,
     .changes_project = true,
     .after = project_files_follow},
    {.name = "open_project", .target = Target::Runtime, .changes_project = true},
    // The runtime's tools that read the user's files.
    {.name = "review_motion", .target = Target::Runtime, .reads_user_files = true},
    {.name = "analyze_audio", .target = Target::Runtime, .reads_user_files = true},
    {.name = "snapshot_sheet", .target = Target::Runtime, .reads_user_files = true},
    // Core tools.
    {.name = "view_frames",
     .target = Target::Core,
     .project_files = true,
     .rerun_after_refusal = true,
     .core = core_tools::view_frames_tool},
    {.name = "copy_files",
     .target = Target::Core,
     .project_files = true,
     .core = core_tools::copy_files_tool},
    {.name = "compose_image",
     .target = Target::Core,
     .project_files = true,
     .core = core_tools::compose_image_tool},
    {.name = "corvi_run_skill",
     .target = Target::Core,
     .project_files = true,
     .core = core_tools::run_skill_tool},
    {.name = "remember", .target = Target::Core, .handler = remember},
    {.name = "consult_craft", .target = Target::Core, .handler = craft},
    {.name = "suggest_craft", .target = Target::Core, .handler = craft},
    // Corvi-Server's media tools.
    {.name = "design_image_prompt", .target = Target::Server, .handler = server_media},
    {.name = "generate_image", .target = Target::Server, .handler = server_media},
    {.name = "generate_3d", .target = Target::Server, .handler = server_media},
});

}  // namespace

std::span<const HostTool> host_tools() {
  return kHostTools;
}

// The match is exact and does no trimming, so callers trim first. The pointer refers into the
// constant table and stays valid for the whole program.
const HostTool* find(std::string_view name) {
  const auto found = std::ranges::find(kHostTools, name, &HostTool::name);
  return found == kHostTools.end() ? nullptr : &*found;
}

Json execute_core_tool(const framework::AppHandle& app,
                       const core_tools_request::ExecuteCorviCoreToolRequest& request,
                       const CancelToken* outer) {
  // Tools without a core function, such as "remember" or "save_project", pass null just as an
  // unknown name does, so this path never runs their handlers.
  const HostTool* tool = find(text::trim(request.tool_name));
  return core_tools::execute_corvi_core_tool(app, request, tool ? tool->core : nullptr, outer);
}

}  // namespace tool_registry
