#include "backend/commands.h"

#include <atomic>

#include <fmt/format.h>

#include "backend/backend_client.h"
#include "backend/corvi_session.h"
#include "common/run_registry.h"
#include "common/text.h"
#include "common/timestamps.h"

namespace backend {
namespace {

using backend_client::BackendCommandClient;
using backend_client::BackendCommandConfig;
using framework::AppHandle;
using framework::CommandCall;

constexpr std::chrono::milliseconds kAuthLimit{15'000};
constexpr std::string_view kClientTag = "corvi-desktop";
constexpr std::string_view kSmokeSource = "desktop-diagnostics";
constexpr std::string_view kRunIdPrefix = "corvi-smoke-";

Result<BackendCommandConfig> config_arg(const CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "config"));
  auto config = BackendCommandConfig::from_json(value);
  if (!config) return fail(framework::argument_error(call.name, "config", config.error()));
  return config;
}

Result<BackendCommandClient> client_for(const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  return BackendCommandClient::create(std::move(config));
}

// A member of the `request` argument; a wrong type is the argument error.
template <class T>
Result<std::optional<T>> request_member(const CommandCall& call, const Json& request, std::string_view key) {
  CORVI_TRY(record, json_policy::Record::open(request));
  auto value = record.optional<T>(key);
  if (!value) return fail(framework::argument_error(call.name, "request", value.error()));
  return value;
}

template <class T>
Result<T> required_member(const CommandCall& call, const Json& request, std::string_view key) {
  auto record = json_policy::Record::open(request);
  if (!record) return fail(framework::argument_error(call.name, "request", record.error()));
  auto value = record->required<T>(key);
  if (!value) return fail(framework::argument_error(call.name, "request", value.error()));
  return value;
}

Result<corvi_session::SessionFile> session_file(const AppHandle& app) {
  CORVI_TRY(path, corvi_session::corvi_session_path(app));
  return corvi_session::SessionFile(std::move(path), corvi_session::desktop_secret_store());
}

Result<Json> load_corvi_session(const AppHandle& app, const CommandCall&) {
  CORVI_TRY(file, session_file(app));
  CORVI_TRY(loaded, corvi_session::CORVI_SESSION_COORDINATOR().load(file));
  Json answer = Json::object();
  answer["nativeSessionGeneration"] = loaded.generation;
  answer["path"] = file.path().string();
  answer["session"] = loaded.session ? std::move(*loaded.session) : Json(nullptr);
  return answer;
}

Result<Json> save_corvi_session(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, framework::arg<Json>(call, "request"));
  CORVI_TRY(session, required_member<Json>(call, request, "session"));
  bool new_login = false;
  if (const auto found = request.find("newLogin"); found != request.end()) {
    auto flag = json_policy::read<bool>(*found);
    if (!flag) return fail(framework::argument_error(call.name, "request", flag.error()));
    new_login = *flag;
  }
  CORVI_TRY(expected, request_member<std::uint64_t>(call, request, "expectedNativeSessionGeneration"));
  CORVI_TRY(file, session_file(app));
  CORVI_TRY(generation,
            corvi_session::CORVI_SESSION_COORDINATOR().save(file, std::move(session), new_login, expected));
  Json answer = Json::object();
  answer["nativeSessionGeneration"] = generation;
  answer["ok"] = true;
  answer["path"] = file.path().string();
  return answer;
}

Result<Json> clear_corvi_session(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(expected, framework::optional_arg<std::uint64_t>(call, "expectedNativeSessionGeneration"));
  CORVI_TRY(for_logout, framework::optional_arg<bool>(call, "forLogout"));
  CORVI_TRY(file, session_file(app));
  CORVI_TRY(cleared,
            corvi_session::CORVI_SESSION_COORDINATOR().clear(file, expected, for_logout.value_or(false)));
  Json answer = Json::object();
  answer["nativeSessionGeneration"] = cleared.generation;
  answer["ok"] = true;
  answer["path"] = file.path().string();
  if (cleared.refresh_token) answer["refreshToken"] = *cleared.refresh_token;
  return answer;
}

Result<Json> backend_auth_session_refresh(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(request, framework::arg<Json>(call, "request"));
  CORVI_TRY(presented, required_member<std::string>(call, request, "refreshToken"));
  CORVI_TRY(installation_id, request_member<std::string>(call, request, "installationId"));
  CORVI_TRY(path, corvi_session::corvi_session_path(app));
  CORVI_TRY(client, BackendCommandClient::create(std::move(config)));
  const std::string body_installation_id = installation_id.value_or(client.config().installation_id);
  CORVI_TRY(origin, backend_client::normalized_session_origin(client.base_url()));
  const corvi_session::SessionFile file(std::move(path), corvi_session::desktop_secret_store());
  return corvi_session::CORVI_SESSION_COORDINATOR().refresh(
      file, presented, origin, [&](const std::string& refresh_token) {
        Json body = Json::object();
        body["installationId"] = body_installation_id;
        body["refreshToken"] = refresh_token;
        return client.send_without_auth_guard_with_timeout(
            client.json_request("POST", "/api/auth/session/refresh", body), kAuthLimit);
      });
}

// Login and register: the body's installation id is the request's when it
// has one, else the client's trimmed one.
Result<Json> email_auth(const CommandCall& call, std::string_view path, bool with_display_name) {
  CORVI_TRY(request, framework::arg<Json>(call, "request"));
  CORVI_TRY(email, required_member<std::string>(call, request, "email"));
  CORVI_TRY(password, required_member<std::string>(call, request, "password"));
  CORVI_TRY(display_name, request_member<std::string>(call, request, "displayName"));
  CORVI_TRY(installation_id, request_member<std::string>(call, request, "installationId"));
  CORVI_TRY(client, client_for(call));
  Json body = Json::object();
  if (with_display_name) body["displayName"] = display_name ? Json(*display_name) : Json(nullptr);
  body["email"] = std::move(email);
  body["installationId"] = installation_id.value_or(client.config().installation_id);
  body["password"] = std::move(password);
  return client.send_without_auth_guard_with_timeout(client.json_request("POST", path, body), kAuthLimit);
}

Result<Json> backend_auth_email_login(const AppHandle&, const CommandCall& call) {
  return email_auth(call, "/api/auth/email/login", false);
}

Result<Json> backend_auth_email_register(const AppHandle&, const CommandCall& call) {
  return email_auth(call, "/api/auth/email/register", true);
}

Result<Json> backend_auth_logout(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(request, framework::arg<Json>(call, "request"));
  CORVI_TRY(refresh_token, request_member<std::string>(call, request, "refreshToken"));
  CORVI_TRY(client, client_for(call));
  std::optional<std::string> sent = refresh_token ? refresh_token : client.config().refresh_token;
  Json body = Json::object();
  body["refreshToken"] = sent ? Json(*sent) : Json(nullptr);
  return client.send_without_auth_guard_with_timeout(client.json_request("POST", "/api/auth/logout", body),
                                                     kAuthLimit);
}

Result<Json> backend_auth_me(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(client, client_for(call));
  return client.get("/api/auth/me");
}

// The prefix, the time in milliseconds and a number of this process, so two
// requests started in one millisecond never share a run (and a cancel).
std::string local_run_id() {
  static std::atomic<std::uint64_t> next{0};
  const auto millis = static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
  return fmt::format("{}{}-{}", kRunIdPrefix, millis, next.fetch_add(1) + 1);
}

Json backend_metadata(std::string_view installation_id, std::string_view source,
                      const std::optional<std::string>& run_id) {
  Json metadata = Json::object();
  metadata["client"] = kClientTag;
  metadata["installationId"] = installation_id;
  if (run_id && !text::trim(*run_id).empty()) metadata["localRunId"] = *run_id;
  metadata["source"] = source;
  return metadata;
}

void emit_backend_response_event(const AppHandle& app, const std::optional<std::string>& run_id,
                                 const Json& event) {
  Json payload = Json::object();
  payload["event"] = event;
  payload["localRunId"] = run_id ? Json(*run_id) : Json(nullptr);
  // A window that cannot hear it changes nothing for the stream.
  [[maybe_unused]] const Status emitted = app.emit("corvi-backend-response-event", payload);
}

// Registered under the run for as long as it lasts, so cancelling the run ends it.
Result<Json> send_streaming_response_events(const AppHandle& app, const BackendCommandClient& client,
                                            http::Request request, const std::string& run_id) {
  const run_registry::RunTaskGuard guard = run_registry::RUN_REGISTRY().register_tool(
      run_id, run_registry::RunTaskKind::BackendStream, std::nullopt);
  return client.send_streaming_response_events_with_timeouts(
      std::move(request), guard.token(), {},
      [&](const Json& event) { emit_backend_response_event(app, run_id, event); });
}

Result<Json> post_streaming_response_events(const AppHandle& app, const BackendCommandClient& client,
                                            std::string_view path, const Json& body,
                                            const std::string& run_id) {
  http::Request request = client.json_request("POST", path, body);
  request.headers.emplace_back("accept", "text/event-stream");
  return send_streaming_response_events(app, client, std::move(request), run_id);
}

Result<Json> backend_responses_smoke(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(client, client_for(call));
  const std::string run_id = local_run_id();
  Json body = Json::object();
  body["input"] =
      "Corvi diagnostics smoke. Reply with one concise sentence confirming the Responses API is reachable.";
  body["instructions"] = "You are Corvi diagnostics. Do not call tools. Reply briefly.";
  body["localRunId"] = run_id;
  body["metadata"] = backend_metadata(client.config().installation_id, kSmokeSource, run_id);
  body["model"] = client.config().model_id;
  body["modelId"] = client.config().model_id;
  body["stream"] = true;
  return post_streaming_response_events(app, client, "/api/responses", body, run_id);
}

}  // namespace

Status register_commands(CommandTable& table) {
  return table.add({
      {"load_corvi_session", CommandMode::Blocking, load_corvi_session},
      {"save_corvi_session", CommandMode::Blocking, save_corvi_session},
      {"clear_corvi_session", CommandMode::Blocking, clear_corvi_session},
      // Blocking: it holds the one-refresh-at-a-time lock across its request.
      {"backend_auth_session_refresh", CommandMode::Blocking, backend_auth_session_refresh},
      {"backend_auth_email_login", CommandMode::Async, backend_auth_email_login},
      {"backend_auth_email_register", CommandMode::Async, backend_auth_email_register},
      {"backend_auth_logout", CommandMode::Async, backend_auth_logout},
      {"backend_auth_me", CommandMode::Async, backend_auth_me},
      {"backend_responses_smoke", CommandMode::Async, backend_responses_smoke},
  });
}

}  // namespace backend
