/*
 * Writes one Dock for a session and answers the waiting agent request with the outcome. The
 * command checks the session and its account, obtains the run id from the session host, and
 * registers a task so the write has a cancellation token. The write then runs as snapshot,
 * comparison, commit and second snapshot. Its outcome goes to the sidecar first and to the caller
 * second, so a failed write still answers the agent.
 */
#include "agent/dock_commit.h"

#include <optional>
#include <string>

#include "common/json_policy.h"
#include "common/run_registry.h"
#include "files/corvi_files.h"
#include "harness/commands.h"

namespace dock_commit {
namespace {

using json_policy::member_or_null;

// An absent `expected` means that no Dock text may be stored yet, which differs from expecting an
// empty text.
struct DockWrite {
  std::string account_id;
  std::string content;
  std::optional<std::string> expected;
};

// The stored Dock, as the snapshot holds it.
const Json& stored_dock(const Json& snapshot) {
  return member_or_null(member_or_null(snapshot, "files"), "dock");
}

Status write(const framework::AppHandle& app, const DockWrite& dock, const CancelToken& token) {
  CORVI_TRY(before, corvi_files::memory_sync_snapshot(app, dock.account_id));
  const std::string* current = json_policy::text(stored_dock(before));
  // With "a" stored, only an expected "a" passes; "b" or an absent value fails. With nothing
  // stored, only an absent value passes.
  if (current ? dock.expected != *current : dock.expected.has_value())
    return fail("Dock changed before commit");
  // Last look at the token: once the commit starts, cancellation no longer changes the result.
  if (token.is_cancelled()) return fail("Dock operation cancelled");

  const Json& state = member_or_null(before, "state");
  // A state already in format 2 is sent back unchanged; anything else is replaced by an empty
  // format 2 state. The state as read still goes along as `expectedState`.
  const bool current_format = member_or_null(state, "format") == Json(2);
  CORVI_TRY_STATUS(corvi_files::memory_sync_commit(
      app, dock.account_id,
      Json{{"expectedState", state},
           {"state", current_format ? state : Json{{"format", 2}, {"items", Json::object()}}},
           {"name", "dock"},
           {"expectedContent", json_policy::text_or_null(dock.expected)},
           {"content", dock.content}}));

  CORVI_TRY(after, corvi_files::memory_sync_snapshot(app, dock.account_id));
  // The change event follows this check, so listeners hear only of content that was read back.
  if (!json_policy::text_equals(stored_dock(after), dock.content)) return fail("Dock readback mismatch");
  corvi_files::emit_memory_changed(app, Json{{"accountId", dock.account_id}, {"name", "dock"}});
  return {};
}

}  // namespace

// One answer covers all failures of the write, before or after the commit, hence the unknown
// outcome.
Json failure_envelope() {
  return Json{{"ok", false},
              {"error",
               {{"code", "DOCK_WRITE_FAILED"},
                {"message", "按钮保存结果尚未确认，请重新查看。"},
                {"classification", "unknown_outcome"},
                {"hint", "Read the existing Dock before retrying."}}},
              {"execution", {{"outcome", "unknown"}}}};
}

Result<Json> harness_commit_dock(const framework::AppHandle& app, const framework::CommandCall& call) {
  CORVI_TRY(session_id, framework::arg<std::string>(call, "sessionId"));
  CORVI_TRY(generation, framework::arg<std::uint64_t>(call, "generation"));
  CORVI_TRY(request_id, framework::arg<std::string>(call, "requestId"));
  CORVI_TRY(claim_epoch, framework::arg<std::uint64_t>(call, "claimEpoch"));
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(content, framework::arg<std::string>(call, "content"));
  CORVI_TRY(expected, framework::optional_arg<std::string>(call, "expected"));
  CORVI_TRY(output, framework::arg<Json>(call, "output"));

  harness_sidecar::HarnessManager& manager = *harness::state(app).manager;
  const std::optional<Json> context =
      manager.with_host([&](const harness_host::HarnessHost& host) { return host.context(session_id); });
  if (!context) return fail("Unknown session");
  // A context without an account id counts as the local account.
  if (account_id != json_policy::optional_text(member_or_null(*context, "accountId"))
                        .value_or(std::string(corvi_files::kLocalAccount)))
    return fail("Dock account changed");
  CORVI_TRY(run_id, manager.with_host([&](harness_host::HarnessHost& host) {
    return host.dock_commit(session_id, generation, request_id, claim_epoch);
  }));
  const run_registry::RunTaskGuard guard =
      run_registry::RUN_REGISTRY().register_tool(run_id, run_registry::RunTaskKind::CoreTool, std::nullopt);

  // Kept rather than returned on failure, because the sidecar must be answered either way.
  const Status written = write(app, DockWrite{account_id, content, expected}, guard.token());
  CORVI_TRY_STATUS(manager.send(Json{{"type", "tool.result"},
                                     {"sessionId", session_id},
                                     {"generation", generation},
                                     {"requestId", request_id},
                                     {"output", written ? output : failure_envelope()},
                                     {"hostResult", true}}));
  if (!written) return fail(written.error());
  return Json(content);
}

}  // namespace dock_commit
