/*
 * Turns each incoming command into one call on the module that does the work. A handler first
 * decodes its arguments, which fail as the framework's argument errors, and then forwards them
 * with the application handle and returns the module's Json or error unchanged. The handlers keep
 * no state of their own. register_commands at the end ties every command name to its handler and
 * to the way it is run, so a new handler is reachable only once it has a row there.
 */
#include "runtime/commands.h"

#include "runtime/ae_references.h"
#include "runtime/agent_tools.h"
#include "runtime/cep_install.h"
#include "runtime/runtime_launch.h"
#include "runtime/runtime_probe.h"
#include "runtime/runtime_status.h"

namespace runtime_commands {
namespace {

using framework::AppHandle;
using framework::CommandCall;

// A decoding failure as the framework's argument error for `request`.
template <class T>
Result<T> as_argument(const CommandCall& call, Result<T> decoded) {
  // Rewraps the decoder's bare text so the caller learns which command refused which argument.
  if (!decoded) return fail(framework::argument_error(call.name, "request", decoded.error()));
  return decoded;
}

// helperPath, command, serverRoot: text or null; timeoutSeconds: a number or
// null. Only the sub-command is read.
Result<std::optional<std::string>> read_helper_command(const Json& value) {
  // The unused fields are still read, so a field of the wrong type refuses the whole request even
  // though its value is dropped.
  CORVI_TRY(record, json_policy::Record::open(value));
  CORVI_TRY_STATUS(record.optional<std::string>("helperPath"));
  CORVI_TRY_STATUS(record.optional<std::string>("serverRoot"));
  CORVI_TRY_STATUS(record.optional<double>("timeoutSeconds"));
  return record.optional<std::string>("command");
}

// The optional `request` of the listing and the probe.
Result<std::optional<std::string>> helper_command(const CommandCall& call) {
  CORVI_TRY(value, framework::optional_arg<Json>(call, "request"));
  // A missing request and a request without a command both end as an empty optional; callers can't
  // tell them apart.
  if (!value) return std::optional<std::string>();
  return as_argument(call, read_helper_command(*value));
}

// comp_name is always set when the request was read with name_required true; otherwise it may be
// empty.
struct CompRequest {
  std::optional<std::string> comp_name;
  std::optional<double> timeout_seconds;
};

// Checks serverRoot for its type only, then the timeout, then the name, so with several bad fields
// the first in that order is the one reported.
Result<CompRequest> read_comp_request(const Json& value, bool name_required) {
  CORVI_TRY(record, json_policy::Record::open(value));
  CORVI_TRY_STATUS(record.optional<std::string>("serverRoot"));
  CORVI_TRY(timeout, record.optional<double>("timeoutSeconds"));
  if (name_required) {
    CORVI_TRY(name, record.required<std::string>("compName"));
    return CompRequest{std::move(name), timeout};
  }
  CORVI_TRY(name, record.optional<std::string>("compName"));
  return CompRequest{std::move(name), timeout};
}

// Unlike helper_command, a missing request is an error here, even when every field in it is
// optional.
Result<CompRequest> comp_request(const CommandCall& call, bool name_required) {
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  return as_argument(call, read_comp_request(value, name_required));
}

Result<agent_tools::ExecuteMcpAgentToolRequest> tool_request(const CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  return as_argument(call, agent_tools::decode_request(value));
}

Result<Json> list_mcp_agent_tools(const AppHandle& app, const CommandCall& call) {
  // Accepted for its shape only: the listing depends on nothing in it.
  CORVI_TRY_STATUS(helper_command(call));
  // Reached only when the request, if given, decoded well.
  return runtime_status::list_agent_tools(app);
}

Result<Json> get_corvi_runtime_status(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(health_only, framework::optional_arg<bool>(call, "healthOnly"));
  // Without healthOnly the full status is built. The status comes back as a pair, of which the
  // command hands out just the first part.
  return runtime_status::runtime_status_value(*runtime_launch::sidecar(app), health_only.value_or(false))
      .first;
}

Result<Json> cancel_agent_run(const AppHandle& /*app*/, const CommandCall& call) {
  CORVI_TRY(run_id, framework::arg<std::string>(call, "localRunId"));
  return runtime_status::cancel_agent_run(run_id);
}

Result<Json> ae_reference_layers(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, comp_request(call, true));
  // The name can be dereferenced unchecked because comp_request was asked to require it; passing
  // false above would break this line.
  return ae_references::reference_layers(app, *request.comp_name, request.timeout_seconds);
}

Result<Json> ae_reference_snapshot(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, comp_request(call, false));
  // Here the name may be empty and is handed on as an optional, so the callee deals with its
  // absence.
  return ae_references::reference_snapshot(app, request.comp_name, request.timeout_seconds);
}

Result<Json> ae_reference_resolve(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, tool_request(call));
  return ae_references::reference_resolve(app, request);
}

Result<Json> runtime_helper_probe(const AppHandle& app, const CommandCall& call) {
  // An empty command is passed on as it is; no default is filled in here.
  CORVI_TRY(command, helper_command(call));
  return runtime_probe::runtime_helper_probe(app, command);
}

Result<Json> get_ae_cep_extension_status(const AppHandle& app, const CommandCall& /*call*/) {
  return cep_install::cep_status(app);
}

Result<Json> install_ae_cep_extension(const AppHandle& app, const CommandCall& /*call*/) {
  return cep_install::install_cep(app);
}

Result<Json> uninstall_ae_cep_extension(const AppHandle& app, const CommandCall& /*call*/) {
  return cep_install::uninstall_cep(app);
}

}  // namespace

// Returns the table's own status, so a refused registration reaches the caller. A handler that
// does blocking file work belongs under Blocking, as the three panel commands do, since they may
// also wait for the installer lock.
Status register_commands(CommandTable& table) {
  // Calls that wait on the runtime run as tasks; the installer also does file
  // work, so it runs on the blocking pool. The agent's tool call is the agent's.
  return table.add({
      {"list_mcp_agent_tools", CommandMode::Async, list_mcp_agent_tools},
      {"get_corvi_runtime_status", CommandMode::Async, get_corvi_runtime_status},
      {"cancel_agent_run", CommandMode::Async, cancel_agent_run},
      {"ae_reference_layers", CommandMode::Async, ae_reference_layers},
      {"ae_reference_snapshot", CommandMode::Async, ae_reference_snapshot},
      {"ae_reference_resolve", CommandMode::Async, ae_reference_resolve},
      {"runtime_helper_probe", CommandMode::Async, runtime_helper_probe},
      {"get_ae_cep_extension_status", CommandMode::Blocking, get_ae_cep_extension_status},
      {"install_ae_cep_extension", CommandMode::Blocking, install_ae_cep_extension},
      {"uninstall_ae_cep_extension", CommandMode::Blocking, uninstall_ae_cep_extension},
  });
}

}  // namespace runtime_commands
