/*
 * Answers the interface's backend commands: handlers read their arguments, talk to Corvi-Server
 * through a BackendCommandClient and return JSON or an error, and register_commands lists them in
 * the command table. Many give backend_command::run a reading step whose result is passed to a
 * sending step; others open the config themselves. The session commands go through one shared
 * coordinator and report its generation number. The streaming request is entered in the run
 * registry and emits its events to the interface as they come. The only state kept here between
 * calls is the counter behind local run ids.
 */
#include "backend/commands.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/backend_client.h"
#include "backend/backend_command.h"
#include "backend/billing.h"
#include "backend/corvi_session.h"
#include "backend/feedback.h"
#include "backend/olvane_handoff.h"
#include "backend/uploads.h"
#include "backend/vadudoze_routes.h"
#include "common/build_config.h"
#include "common/run_registry.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "files/path_safety.h"
#include "platform/platform.h"

namespace backend {
namespace {

using backend_client::BackendCommandClient;
using backend_client::url_encode_path_segment;
using backend_client::url_query_encode;
using backend_command::config_arg;
using backend_command::Members;
using framework::AppHandle;
using framework::CommandCall;

// Fifteen seconds, used by refresh, login, register and logout. The bound matters most for the
// refresh, which keeps other refreshes waiting while its request runs.
constexpr std::chrono::milliseconds kAuthLimit{15'000};
constexpr std::string_view kClientTag = "corvi-desktop";
constexpr std::string_view kSmokeSource = "desktop-diagnostics";
constexpr std::string_view kRunIdPrefix = "corvi-smoke-";
// An avatar comes as a JSON array of byte values, a few bytes of text each.
constexpr std::size_t kAvatarArgumentBytes = std::size_t{64} << 20;

// The config is moved into the client, so a handler that needs a setting afterwards reads it
// through client.config().
Result<BackendCommandClient> client_for(const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  return BackendCommandClient::create(std::move(config));
}

Result<corvi_session::SessionFile> session_file(const AppHandle& app) {
  // backend_auth_session_refresh builds the same pair of path and secret store by itself, so a
  // change of either has to be made in both places.
  CORVI_TRY(path, corvi_session::corvi_session_path(app));
  return corvi_session::SessionFile(std::move(path), corvi_session::desktop_secret_store());
}

// Tells the interface, once, that the sign-in tokens are kept in the session
// file because no secret store answered.
void note_fallback(Json& answer) {
  // Asking uses the notice up, so callers do it last, when the load or save has already succeeded;
  // taken earlier, it would be lost with a failed answer. With nothing to tell, the key is left
  // out instead of being false.
  if (corvi_session::take_fallback_notice()) answer["tokensInSessionFile"] = true;
}

Result<Json> load_corvi_session(const AppHandle& app, const CommandCall&) {
  CORVI_TRY(file, session_file(app));
  CORVI_TRY(loaded, corvi_session::CORVI_SESSION_COORDINATOR().load(file));
  Json answer = Json::object();
  // Having no stored session is not a failure: `session` is then null while the generation and
  // path are still filled in. The interface can send the generation back as
  // `expectedNativeSessionGeneration` when it saves or clears.
  answer["nativeSessionGeneration"] = loaded.generation;
  answer["path"] = file.path().string();
  answer["session"] = loaded.session ? std::move(*loaded.session) : Json(nullptr);
  note_fallback(answer);
  return answer;
}

Result<Json> save_corvi_session(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  // Taken as plain JSON, so this handler does not check the session's shape. An absent
  // `expectedNativeSessionGeneration` reaches the coordinator as an empty optional, not as 0.
  CORVI_TRY(session, request.get<Json>("session"));
  CORVI_TRY(new_login, request.flag("newLogin"));
  CORVI_TRY(expected, request.find<std::uint64_t>("expectedNativeSessionGeneration"));
  CORVI_TRY(file, session_file(app));
  CORVI_TRY(generation,
            corvi_session::CORVI_SESSION_COORDINATOR().save(file, std::move(session), new_login, expected));
  Json answer = Json::object();
  answer["nativeSessionGeneration"] = generation;
  answer["ok"] = true;
  answer["path"] = file.path().string();
  note_fallback(answer);
  return answer;
}

Result<Json> clear_corvi_session(const AppHandle& app, const CommandCall& call) {
  // These arguments stand directly in the call, while those of save_corvi_session sit inside
  // `request`. An absent `forLogout` counts as false.
  CORVI_TRY(expected, framework::optional_arg<std::uint64_t>(call, "expectedNativeSessionGeneration"));
  CORVI_TRY(for_logout, framework::optional_arg<bool>(call, "forLogout"));
  CORVI_TRY(file, session_file(app));
  CORVI_TRY(cleared,
            corvi_session::CORVI_SESSION_COORDINATOR().clear(file, expected, for_logout.value_or(false)));
  Json answer = Json::object();
  answer["nativeSessionGeneration"] = cleared.generation;
  answer["ok"] = true;
  answer["path"] = file.path().string();
  // Present only when the clear hands a token back. backend_auth_logout reads a token under the
  // same key, so it can still be sent to the server once the stored session is gone.
  if (cleared.refresh_token) answer["refreshToken"] = *cleared.refresh_token;
  return answer;
}

Result<Json> backend_auth_session_refresh(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(presented, request.get<std::string>("refreshToken"));
  CORVI_TRY(installation_id, request.find<std::string>("installationId"));
  CORVI_TRY(path, corvi_session::corvi_session_path(app));
  // Client, installation id and origin are all settled before the coordinator is entered, so a
  // failure in one of them ends the call without a request. `config` is moved from here on.
  CORVI_TRY(client, BackendCommandClient::create(std::move(config)));
  const std::string body_installation_id = installation_id.value_or(client.config().installation_id);
  CORVI_TRY(origin, backend_client::normalized_session_origin(client.base_url()));
  const corvi_session::SessionFile file(std::move(path), corvi_session::desktop_secret_store());
  // The body is built from the token the coordinator passes in, which need not be `presented`, so
  // the callback must not use that one instead. It holds references to locals of this function and
  // may not be kept beyond the call.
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
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(email, request.get<std::string>("email"));
  CORVI_TRY(password, request.get<std::string>("password"));
  CORVI_TRY(display_name, request.find<std::string>("displayName"));
  CORVI_TRY(installation_id, request.find<std::string>("installationId"));
  CORVI_TRY(client, client_for(call));
  Json body = Json::object();
  // Register sends the key even without a name, as null. Login leaves it out, also when the
  // request carries a `displayName`.
  if (with_display_name) body["displayName"] = display_name ? Json(*display_name) : Json(nullptr);
  body["email"] = std::move(email);
  body["installationId"] = installation_id.value_or(client.config().installation_id);
  body["password"] = std::move(password);
  // Before login or registration there is no sign-in for the guard to rely on, so the request
  // takes the unguarded way under kAuthLimit.
  return client.send_without_auth_guard_with_timeout(client.json_request("POST", path, body), kAuthLimit);
}

Result<Json> backend_auth_email_login(const AppHandle&, const CommandCall& call) {
  return email_auth(call, "/api/auth/email/login", false);
}

Result<Json> backend_auth_email_register(const AppHandle&, const CommandCall& call) {
  return email_auth(call, "/api/auth/email/register", true);
}

Result<Json> backend_auth_logout(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(refresh_token, request.find<std::string>("refreshToken"));
  CORVI_TRY(client, client_for(call));
  // The request's token comes first, then the one in the config, else null is sent. An empty
  // string in the request counts as given and stops the fallback.
  std::optional<std::string> sent = refresh_token ? refresh_token : client.config().refresh_token;
  Json body = Json::object();
  body["refreshToken"] = sent ? Json(*sent) : Json(nullptr);
  return client.send_without_auth_guard_with_timeout(client.json_request("POST", "/api/auth/logout", body),
                                                     kAuthLimit);
}

Result<Json> backend_auth_me(const AppHandle&, const CommandCall& call) {
  // Goes through the ordinary guarded `get`, unlike the login, register, logout and refresh calls
  // above.
  CORVI_TRY(client, client_for(call));
  return client.get("/api/auth/me");
}

// The prefix, the time in milliseconds and a number of this process, so two
// requests started in one millisecond never share a run (and a cancel).
std::string local_run_id() {
  // Atomic, so overlapping calls draw different numbers. fetch_add returns the value before the
  // addition, hence the + 1: the first id at 1700000000000 ms is "corvi-smoke-1700000000000-1",
  // the next one ends in "-2".
  static std::atomic<std::uint64_t> next{0};
  const auto millis = static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
  return fmt::format("{}{}-{}", kRunIdPrefix, millis, next.fetch_add(1) + 1);
}

Json backend_metadata(std::string_view installation_id, std::string_view source,
                      const std::optional<std::string>& run_id) {
  Json metadata = Json::object();
  metadata["client"] = kClientTag;
  metadata["installationId"] = installation_id;
  // Trimming serves only the blank test. The id itself is stored as it came, so it stays equal to
  // the one used for the run elsewhere.
  if (run_id && !text::trim(*run_id).empty()) metadata["localRunId"] = *run_id;
  metadata["source"] = source;
  return metadata;
}

void emit_backend_response_event(const AppHandle& app, const std::optional<std::string>& run_id,
                                 const Json& event) {
  Json payload = Json::object();
  payload["event"] = event;
  // The key is present in each payload, null without a run, whereas backend_metadata drops it. A
  // listener can tell by it which run an event belongs to.
  payload["localRunId"] = run_id ? Json(*run_id) : Json(nullptr);
  // A window that cannot hear it changes nothing for the stream.
  [[maybe_unused]] const Status emitted = app.emit("corvi-backend-response-event", payload);
}

// Registered under the run for as long as it lasts, so cancelling the run ends it.
Result<Json> send_streaming_response_events(const AppHandle& app, const BackendCommandClient& client,
                                            http::Request request, const std::string& run_id,
                                            const backend_client::StreamLimits& limits) {
  // Has to stay a named local. An unnamed guard would be destroyed at the end of this statement,
  // before the request starts, and cancelling the run would no longer reach it. Its token is what
  // links the run to the transfer below.
  const run_registry::RunTaskGuard guard = run_registry::RUN_REGISTRY().register_tool(
      run_id, run_registry::RunTaskKind::BackendStream, std::nullopt);
  // The callback borrows `app` and `run_id`, so it is valid only during this call. Events reach
  // the interface while the stream runs; the returned value is the call's own result.
  return client.send_streaming_response_events_with_timeouts(
      std::move(request), guard.token(), limits,
      [&](const Json& event) { emit_backend_response_event(app, run_id, event); });
}

Result<Json> post_streaming_response_events(const AppHandle& app, const BackendCommandClient& client,
                                            std::string_view path, const Json& body,
                                            const std::string& run_id,
                                            const backend_client::StreamLimits& limits) {
  // Built apart from the sending so that the accept header, which asks for an event stream, can be
  // added first.
  http::Request request = client.json_request("POST", path, body);
  request.headers.emplace_back("accept", "text/event-stream");
  return send_streaming_response_events(app, client, std::move(request), run_id, limits);
}

Result<Json> backend_responses_smoke(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(client, client_for(call));
  // One id ties the diagnostic together: the same value goes into the body, its metadata, the run
  // registry and each emitted event. Drawing a second id for one of them would break the match.
  const std::string run_id = local_run_id();
  Json body = Json::object();
  body["input"] =
      "Corvi diagnostics smoke. Reply with one concise sentence confirming the Responses API is reachable.";
  body["instructions"] = "You are Corvi diagnostics. Do not call tools. Reply briefly.";
  body["localRunId"] = run_id;
  body["metadata"] = backend_metadata(client.config().installation_id, kSmokeSource, run_id);
  // The same configured model id is sent under both keys, so they have to change together.
  body["model"] = client.config().model_id;
  body["modelId"] = client.config().model_id;
  body["stream"] = true;
  // A diagnostic: it ends by its deadline even while keep-alives come.
  return post_streaming_response_events(app, client, "/api/responses", body, run_id,
                                        {.total = std::chrono::minutes(3)});
}

// ---- Fixed paths ----

constexpr char kBillingPackages[] = "/api/billing/packages";
constexpr char kProfile[] = "/api/profile";
constexpr char kModels[] = "/api/models";
constexpr char kReady[] = "/ready";
constexpr char kPluginMarketplace[] = "/api/plugins/marketplace";
constexpr char kAppConfig[] = "/api/app/config";

// GET of a fixed path, behind the login guard.
template <const char* Path>
Result<Json> get_at(const AppHandle&, const CommandCall& call) {
  // The path is a template parameter, so the lambda captures nothing and each path yields a plain
  // function with the handler signature the command table takes.
  return backend_command::run(
      call, [](const BackendCommandClient& client) -> Result<Json> { return client.get(Path); });
}

// GET of a fixed path that works before sign-in.
template <const char* Path>
Result<Json> get_diagnostic_at(const AppHandle&, const CommandCall& call) {
  // The only difference from get_at is get_diagnostic. A path moved from one template to the other
  // changes whether it can be fetched before sign-in.
  return backend_command::run(
      call, [](const BackendCommandClient& client) -> Result<Json> { return client.get_diagnostic(Path); });
}

// GET of Prefix + the trimmed id argument as one encoded segment + Suffix.
template <const char* Argument, const char* Prefix, const char* Suffix>
Result<Json> get_by_id(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, [](const CommandCall& c) { return framework::arg<std::string>(c, Argument); },
      [](const BackendCommandClient& client, const std::string& id) -> Result<Json> {
        // With the conversation constants below, the argument " abc " gives
        // "/api/conversations/abc/responses".
        return client.get(fmt::format("{}{}{}", Prefix, url_encode_path_segment(text::trim(id)), Suffix));
      });
}

// Named arrays, because a string literal cannot be a template argument for a `const char*`
// parameter. The argument name, prefix and suffix are passed to get_by_id this way.
constexpr char kConversationId[] = "conversationId";
constexpr char kConversationsPrefix[] = "/api/conversations/";
constexpr char kResponsesSuffix[] = "/responses";
constexpr char kResponseId[] = "responseId";
constexpr char kResponsesPrefix[] = "/api/responses/";
constexpr char kNoSuffix[] = "";

// ---- Browser sign-in hand-off ----

constexpr std::string_view kVerifierHeader = "x-corvi-handoff-verifier";

struct Handoff {
  // Shared by two steps that fill it differently. The poll sets `session_id` and leaves `exchange`
  // empty; the exchange keeps its session id inside `exchange` and leaves this one empty.
  std::string session_id;
  std::string verifier;
  olvane_handoff::ExchangeRequest exchange;
};

Result<olvane_handoff::StartRequest> handoff_start(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  olvane_handoff::StartRequest start;
  CORVI_TRY(client, request.get<std::string>("client"));
  CORVI_TRY(challenge, request.get<std::string>("handoffChallenge"));
  CORVI_TRY(method, request.get<std::string>("handoffChallengeMethod"));
  CORVI_TRY(app_version, request.get<std::string>("appVersion"));
  CORVI_TRY(platform, request.get<std::string>("platform"));
  CORVI_TRY(intent, request.find<std::string>("intent"));
  CORVI_TRY(recovery, request.flag("passwordRecovery"));
  CORVI_TRY(claim, request.flag("claimExistingCorviProfile"));
  // Filled by position, so the order must follow the fields of StartRequest. The last two are both
  // flags: swapping them would still compile and would exchange their meaning.
  start = {std::move(client),   std::move(challenge), std::move(method), std::move(app_version),
           std::move(platform), std::move(intent),    recovery,          claim};
  CORVI_TRY_STATUS(olvane_handoff::check_start(start));
  return start;
}

Result<Json> backend_desktop_olvane_start(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, handoff_start,
      [](const BackendCommandClient& client, const olvane_handoff::StartRequest& start) -> Result<Json> {
        // The installation id is no part of the checked request; it comes from the client's config
        // while the body is built.
        const Json body = olvane_handoff::start_body(start, client.config().installation_id);
        return client.send_without_auth_guard(
            client.json_request("POST", "/api/auth/desktop/olvane/start", body));
      });
}

Result<Handoff> handoff_poll(const CommandCall& call) {
  CORVI_TRY(session_id, framework::arg<std::string>(call, "sessionId"));
  CORVI_TRY(verifier, framework::arg<std::string>(call, "handoffVerifier"));
  // The values kept are the ones these two checks return, not the raw arguments, so the sending
  // step works on checked text only.
  CORVI_TRY(trimmed_id, olvane_handoff::session_id(session_id));
  CORVI_TRY(proof, olvane_handoff::verifier(verifier));
  return Handoff{.session_id = std::move(trimmed_id), .verifier = std::move(proof), .exchange = {}};
}

Result<Json> backend_desktop_olvane_session(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, handoff_poll, [](const BackendCommandClient& client, const Handoff& poll) -> Result<Json> {
        // The session id goes into the path as one encoded segment, while the verifier travels in
        // a header and so stays out of the URL.
        http::Request request = client.request(
            "GET", "/api/auth/desktop/olvane/sessions/" + url_encode_path_segment(poll.session_id));
        return client.send_without_auth_guard(
            backend_command::with_header(std::move(request), std::string(kVerifierHeader), poll.verifier));
      });
}

Result<Handoff> handoff_exchange(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(session_id, request.get<std::string>("sessionId"));
  CORVI_TRY(ticket, request.get<std::string>("ticket"));
  CORVI_TRY(exchange_request_id, request.get<std::string>("exchangeRequestId"));
  // The verifier stands beside `request` in the call, not inside it, just as in the poll.
  CORVI_TRY(verifier, framework::arg<std::string>(call, "handoffVerifier"));
  olvane_handoff::ExchangeRequest exchange{std::move(session_id), std::move(ticket),
                                           std::move(exchange_request_id)};
  // Checked before the verifier, so when both are wrong the fault in the exchange is the one
  // reported.
  CORVI_TRY_STATUS(olvane_handoff::check_exchange(exchange));
  CORVI_TRY(proof, olvane_handoff::verifier(verifier));
  return Handoff{.session_id = {}, .verifier = std::move(proof), .exchange = std::move(exchange)};
}

Result<Json> backend_desktop_olvane_exchange(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, handoff_exchange, [](const BackendCommandClient& client, const Handoff& handoff) -> Result<Json> {
        // The body is made from the exchange alone. The verifier is added as the same header that
        // the poll uses.
        http::Request request = client.json_request("POST", "/api/auth/desktop/olvane/exchange",
                                                    olvane_handoff::exchange_body(handoff.exchange));
        return client.send_without_auth_guard(
            backend_command::with_header(std::move(request), std::string(kVerifierHeader), handoff.verifier));
      });
}

// ---- Billing ----

Result<billing::BillingOrder> billing_order(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(package_key, request.find<std::string>("packageKey"));
  CORVI_TRY(amount, request.find<std::int64_t>("customAmountMinor"));
  CORVI_TRY(credits, request.find<std::int64_t>("customCredits"));
  CORVI_TRY(payment_type, request.find<std::string>("paymentType"));
  CORVI_TRY(client_request_id, request.get<std::string>("clientRequestId"));
  // By position again: the minor amount comes before the credits. Both are optional 64-bit
  // integers, so a swap would compile and order something else. The range checks and the rule of
  // exactly one choice are applied in billing_order_body.
  return billing::billing_order_body(
      {std::move(package_key), amount, credits, std::move(payment_type), std::move(client_request_id)});
}

Result<Json> backend_create_billing_order(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, billing_order,
      [](const BackendCommandClient& client, const billing::BillingOrder& order) -> Result<Json> {
        // The key equals the body's `clientRequestId`, so sending an order again under the same
        // request id repeats the same key.
        return client.send(
            backend_command::with_header(client.json_request("POST", "/api/billing/orders", order.body),
                                         "Idempotency-Key", order.idempotency_key));
      });
}

Result<Json> backend_get_billing_order(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call,
      [](const CommandCall& c) -> Result<std::string> {
        CORVI_TRY(order_id, framework::arg<std::string>(c, "orderId"));
        // The path is finished in the reading step, so a bad order id fails there and the sending
        // step has nothing left to check.
        return billing::billing_order_path(order_id);
      },
      [](const BackendCommandClient& client, const std::string& path) -> Result<Json> {
        return client.get(path);
      });
}

// A `request` whose `limit` sizes one page of a list.
Result<std::uint32_t> page_limit_arg(const CommandCall& call, bool request_required) {
  // Listing orders works without a `request` and then uses the default page size; the credits
  // command insists on one. In both cases the number returned is already within 1 to 100.
  CORVI_TRY(request,
            request_required ? Members::required(call, "request") : Members::optional(call, "request"));
  CORVI_TRY(limit, request.find<std::uint32_t>("limit"));
  return billing::page_limit(limit);
}

Result<Json> backend_list_billing_orders(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, [](const CommandCall& c) { return page_limit_arg(c, false); },
      [](const BackendCommandClient& client, std::uint32_t limit) -> Result<Json> {
        // The limit is a number held to its range, so it needs no encoding.
        return client.get(fmt::format("/api/billing/orders?limit={}", limit));
      });
}

Result<Json> backend_register_session_turn(const AppHandle&, const CommandCall& call) {
  // Does not use backend_command::run, because the billing function takes the config itself: it
  // checks both ids first and creates a client only when they pass.
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(session_id, framework::arg<std::string>(call, "sessionId"));
  CORVI_TRY(turn_id, framework::arg<std::string>(call, "turnId"));
  return billing::backend_register_session_turn(std::move(config), session_id, turn_id);
}

// ---- Credits and image library settings ----

struct CreditsPage {
  // The size comes from page_limit_arg, so the 0 here is just the state before it is filled and is
  // not sent.
  std::uint32_t limit = 0;
  std::optional<std::string> turn_id;
  std::optional<std::string> cursor;
};

Result<CreditsPage> credits_page(const CommandCall& call) {
  // page_limit_arg opens `request` for itself, so it is opened a second time below for the other
  // members.
  CORVI_TRY(limit, page_limit_arg(call, true));
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(turn_id, request.find<std::string>("turnId"));
  CORVI_TRY(cursor, request.find<std::string>("cursor"));
  return CreditsPage{.limit = limit, .turn_id = std::move(turn_id), .cursor = std::move(cursor)};
}

Result<Json> backend_get_credits(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, credits_page, [](const BackendCommandClient& client, const CreditsPage& page) -> Result<Json> {
        std::string path = fmt::format("/api/credits?limit={}", page.limit);
        // The turn id is sent as given, even when blank, while the cursor is trimmed and dropped
        // when blank. Limit 20, turn "t1" and cursor "  " give "/api/credits?limit=20&turnId=t1".
        if (page.turn_id) path += "&turnId=" + url_query_encode(*page.turn_id);
        if (page.cursor && !text::trim(*page.cursor).empty())
          path += "&cursor=" + url_query_encode(text::trim(*page.cursor));
        return client.get(path);
      });
}

// The settings exactly as {contribute, scope}; anything else is refused.
Result<std::optional<Json>> library_settings(const CommandCall& call) {
  CORVI_TRY(settings, framework::optional_arg<Json>(call, "settings"));
  // An empty optional is a valid outcome and tells the sending step to read the settings instead
  // of writing them.
  if (!settings) return std::optional<Json>();
  // Gives each refusal the command's name and the argument `settings`, so the faults found below
  // all have the same form.
  const auto refused = [&](std::string_view cause) {
    return fail(framework::argument_error(call.name, "settings", cause));
  };
  auto record = json_policy::Record::open(*settings, "struct WorkspaceImageLibrarySettings");
  if (!record) return refused(record.error());
  // Unknown members are refused first, then `contribute` is read, then `scope`, so only the first
  // fault is reported. {"contribute":true,"scope":"team"} gets as far as the variant check and
  // fails there.
  if (Status known = record->deny_unknown({"contribute", "scope"}); !known) return refused(known.error());
  auto contribute = record->required<bool>("contribute");
  if (!contribute) return refused(contribute.error());
  auto scope = record->required<std::string>("scope");
  if (!scope) return refused(scope.error());
  if (*scope != "shared" && *scope != "workspace")
    return refused(fmt::format("unknown variant `{}`, expected `shared` or `workspace`", *scope));
  // Built anew from the two checked values instead of passing on the object that was received.
  return std::optional<Json>(Json::object({{"contribute", *contribute}, {"scope", *scope}}));
}

Result<Json> backend_image_library_settings(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, library_settings,
      [](const BackendCommandClient& client, const std::optional<Json>& settings) -> Result<Json> {
        constexpr std::string_view kPath = "/api/images/library/settings";
        // One path serves both uses: with settings they are posted, without them the current ones
        // are fetched.
        return settings ? client.post(kPath, *settings) : client.get(kPath);
      });
}

// ---- Patches ----

// One optional member of a patch and the key it is sent under.
struct PatchField {
  // The name the interface uses for the member.
  std::string_view key;
  // The name the server gets. It differs from `key` where a member is renamed on the way, as
  // `titleSource` is.
  std::string_view body_key;
  // A pointer to one instance of read_as, which lets a single table mix members of different
  // types.
  Result<std::optional<Json>> (*read)(const Members& members, std::string_view key);
};

template <class T>
Result<std::optional<Json>> read_as(const Members& members, std::string_view key) {
  // An absent member becomes an empty optional, so patch_body can leave its key out instead of
  // sending a null that was never given.
  CORVI_TRY(value, members.find<T>(key));
  return value ? std::optional<Json>(Json(std::move(*value))) : std::nullopt;
}

// The present members, under their body keys in the order given (sorted).
Result<Json> patch_body(const Members& members, std::span<const PatchField> fields) {
  Json body = Json::object();
  for (const PatchField& field : fields) {
    // A read that fails ends the whole patch, so the server does not get the part that was
    // readable.
    CORVI_TRY(value, field.read(members, field.key));
    if (value) body[std::string(field.body_key)] = std::move(*value);
  }
  return body;
}

// The count must equal the number of entries. With a larger count the remaining elements would
// have a null `read`, which patch_body would call.
constexpr std::array<PatchField, 3> kProfileFields{{
    {"avatarUrl", "avatarUrl", read_as<std::string>},
    {"displayName", "displayName", read_as<std::string>},
    {"nickname", "nickname", read_as<std::string>},
}};

// Sorted by body key, not by the interface's key: `titleSource` is sent as "source" and therefore
// stands between "projectName" and "status". A new field belongs where its body key sorts, and the
// count has to grow with it.
constexpr std::array<PatchField, 8> kConversationFields{{
    {"aepDisplayName", "aepDisplayName", read_as<std::string>},
    {"expectedVersion", "expectedVersion", read_as<std::uint32_t>},
    {"metadata", "metadata", read_as<Json>},
    {"projectId", "projectId", read_as<std::string>},
    {"projectName", "projectName", read_as<std::string>},
    {"titleSource", "source", read_as<std::string>},
    {"status", "status", read_as<std::string>},
    {"title", "title", read_as<std::string>},
}};

Result<Json> profile_patch(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  return patch_body(request, kProfileFields);
}

Result<Json> backend_patch_profile(const AppHandle&, const CommandCall& call) {
  return backend_command::run(call, profile_patch,
                              [](const BackendCommandClient& client, const Json& body) -> Result<Json> {
                                // All fields are optional when read, so an empty body is possible
                                // and is caught here before a request is made.
                                if (body.empty()) return fail("profile patch did not include any fields");
                                return client.patch(kProfile, body);
                              });
}

struct ConversationPatch {
  // Kept apart from the body because it names the conversation in the path and is not one of the
  // fields sent.
  std::string id;
  Json body;
};

Result<ConversationPatch> conversation_patch(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(id, request.get<std::string>("id"));
  CORVI_TRY(body, patch_body(request, kConversationFields));
  return ConversationPatch{.id = std::move(id), .body = std::move(body)};
}

Result<Json> backend_patch_conversation(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, conversation_patch,
      [](const BackendCommandClient& client, const ConversationPatch& patch) -> Result<Json> {
        // Trimmed before the test, so an id of blanks is refused and does not produce a path
        // without an id. The view points into `patch`, which outlives the call.
        const std::string_view id = text::trim(patch.id);
        if (id.empty()) return fail("missing conversation id");
        if (patch.body.empty()) return fail("conversation patch did not include any fields");
        // A patch that names the version it was based on goes where the
        // server checks it.
        const std::string_view route = patch.body.contains("expectedVersion") ? "/title" : "";
        // Id "c1" with an expected version goes to "/api/conversations/c1/title", otherwise to
        // "/api/conversations/c1". The version stays in the body in the first case.
        return client.patch(fmt::format("/api/conversations/{}{}", url_encode_path_segment(id), route),
                            patch.body);
      });
}

// ---- Conversations ----

struct ConversationQuery {
  std::optional<std::string> archived;
  std::optional<bool> page;
  std::optional<std::string> cursor;
};

Result<ConversationQuery> conversation_query(const CommandCall& call) {
  CORVI_TRY(archived, framework::optional_arg<std::string>(call, "archived"));
  CORVI_TRY(page, framework::optional_arg<bool>(call, "page"));
  CORVI_TRY(cursor, framework::optional_arg<std::string>(call, "cursor"));
  return ConversationQuery{.archived = std::move(archived), .page = page, .cursor = std::move(cursor)};
}

Result<Json> backend_list_conversations(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, conversation_query,
      [](const BackendCommandClient& client, const ConversationQuery& query) -> Result<Json> {
        // Only values that change the listing are added: an `archived` other than "only" is
        // ignored, and a false `page` is the same as none. "only", true and cursor "abc" give
        // "archived=only&page=1&cursor=abc"; with no parts the path has no "?".
        std::vector<std::string> parts;
        if (query.archived == "only") parts.emplace_back("archived=only");
        if (query.page == true) parts.emplace_back("page=1");
        if (query.cursor) parts.push_back("cursor=" + url_query_encode(*query.cursor));
        const std::string joined = fmt::format("{}", fmt::join(parts, "&"));
        return client.get(parts.empty() ? "/api/conversations" : "/api/conversations?" + joined);
      });
}

// ---- Profile avatar and attachments ----

struct FileUpload {
  std::string filename;
  std::optional<std::string> mime_type;
  // Raw file contents, which may include zero bytes, so use its size and not a C string. An
  // attachment leaves it empty, since its contents are read from disk.
  std::string bytes;
  // Set for attachments only; avatar_upload leaves it empty.
  std::optional<std::string> purpose;
};

Result<FileUpload> avatar_upload(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(filename, request.get<std::string>("filename"));
  CORVI_TRY(mime_type, request.find<std::string>("mimeType"));
  // Read as numbers and copied into a string below, because the form part carries its data as one.
  CORVI_TRY(bytes, request.get<std::vector<std::uint8_t>>("bytes"));
  return FileUpload{.filename = std::move(filename),
                    .mime_type = std::move(mime_type),
                    .bytes = std::string(bytes.begin(), bytes.end()),
                    .purpose = std::nullopt};
}

// The file part of a form; `content_type` is checked before it reaches the
// part's header.
Result<http::FormPart> file_part(std::string_view what, std::string name, std::string content_type,
                                 std::string bytes) {
  // An empty type means none is known and skips the check. Avatars do not get here with one, as
  // their command demands an image type first; attachments may.
  if (!content_type.empty()) {
    if (Status valid = uploads::check_media_type(content_type); !valid)
      return failf("invalid {} mime type: {}", what, valid.error());
  }
  return http::FormPart{.name = "file",
                        .file_name = std::move(name),
                        .content_type = std::move(content_type),
                        .data = std::move(bytes)};
}

Result<Json> send_form(const BackendCommandClient& client, std::string_view path, http::Form form) {
  http::Request request = client.request("POST", path);
  // The form replaces the body of a request created without one, and send_upload is used in place
  // of the plain `send`.
  request.body = std::move(form);
  return client.send_upload(std::move(request));
}

Result<Json> backend_upload_profile_avatar(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, avatar_upload, [](const BackendCommandClient& client, const FileUpload& avatar) -> Result<Json> {
        // The emptiness test below applies to the cleaned name, so a name of which nothing is left
        // is refused as well.
        std::string name = path_safety::sanitize_file_name(avatar.filename);
        if (name.empty()) return fail("avatar filename is empty");
        if (avatar.bytes.empty()) return fail("avatar image is empty");
        // An absent type becomes an empty string, which fails the prefix test below, so an avatar
        // without a type is refused. The prefix alone is not enough: file_part checks the whole
        // type afterwards.
        const std::string type = avatar.mime_type ? backend_command::trimmed(*avatar.mime_type) : "";
        if (!type.starts_with("image/")) return fail("avatar upload requires an image mime type");
        CORVI_TRY(part, file_part("avatar", std::move(name), type, avatar.bytes));
        return send_form(client, "/api/profile/avatar", http::Form{{std::move(part)}});
      });
}

struct AttachmentUpload {
  // Where the attachment lies on disk, kept apart from `file.filename`, which is the name sent to
  // the server.
  std::string local_path;
  FileUpload file;
};

Result<AttachmentUpload> attachment_upload(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  // Only the location is read here. Opening the file is left to the sending step, which knows the
  // attachments folder.
  CORVI_TRY(local_path, request.get<std::string>("localPath"));
  CORVI_TRY(filename, request.get<std::string>("filename"));
  CORVI_TRY(mime_type, request.find<std::string>("mimeType"));
  CORVI_TRY(purpose, request.find<std::string>("purpose"));
  return AttachmentUpload{.local_path = std::move(local_path),
                          .file = {std::move(filename), std::move(mime_type), {}, std::move(purpose)}};
}

Result<Json> backend_upload_attachment(const AppHandle& app, const CommandCall& call) {
  return backend_command::run(
      call, attachment_upload,
      [&app](const BackendCommandClient& client, const AttachmentUpload& upload) -> Result<Json> {
        auto data = app.paths().app_data_dir();
        if (!data) return fail("failed to resolve Corvi app data directory: " + data.error());
        // Two outcomes are kept apart: a failed read returns its own error through the macro,
        // while an empty optional means that no such attachment was found in the folder.
        CORVI_TRY(bytes, uploads::read_attachment(*data / "attachments", upload.local_path));
        if (!bytes) return fail("attachment was not found in the Corvi attachments folder");
        std::string name = path_safety::sanitize_file_name(upload.file.filename);
        if (name.empty()) return fail("attachment filename is empty");
        // "file" is what the interface says when it knows no type.
        std::string type = upload.file.mime_type ? backend_command::trimmed(*upload.file.mime_type) : "";
        // Cleared, it counts as unknown and file_part skips the media type check; left in place,
        // the word would go through that check as if it were a type.
        if (type == "file") type.clear();
        CORVI_TRY(part, file_part("attachment", std::move(name), std::move(type), std::move(*bytes)));
        // An absent purpose becomes "responses_input"; an empty string that was given is sent as
        // it is. The text part is placed ahead of the file part in the form.
        http::FormPart purpose{.name = "purpose", .data = upload.file.purpose.value_or("responses_input")};
        return send_form(client, "/api/attachments", http::Form{{std::move(purpose), std::move(part)}});
      });
}

Result<Json> backend_delete_attachment(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call,
      [](const CommandCall& c) -> Result<std::string> {
        CORVI_TRY(request, Members::required(c, "request"));
        return request.get<std::string>("attachmentId");
      },
      [](const BackendCommandClient& client, const std::string& attachment_id) -> Result<Json> {
        // The id is appended to the path without encoding, so it has to pass as a single path
        // segment first.
        CORVI_TRY(id, path_safety::validated_path_segment(attachment_id, "attachmentId"));
        return client.send(client.request("DELETE", "/api/attachments/" + id));
      });
}

// ---- Feedback ----

Result<feedback::FeedbackSubmitRequest> feedback_request(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  CORVI_TRY(type, request.get<std::string>("type"));
  CORVI_TRY(title, request.find<std::string>("title"));
  CORVI_TRY(message, request.get<std::string>("message"));
  CORVI_TRY(screenshots, request.find<std::vector<std::string>>("screenshotAttachmentIds"));
  CORVI_TRY(attachments, request.find<std::vector<std::string>>("attachmentIds"));
  CORVI_TRY(context, request.find<Json>("context"));
  // Filled by position. The two id lists have the same type, so exchanging screenshots and
  // attachments would compile and send each under the other's meaning.
  return feedback::FeedbackSubmitRequest{std::move(type),        std::move(title),       std::move(message),
                                         std::move(screenshots), std::move(attachments), std::move(context)};
}

Result<Json> backend_submit_feedback(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, feedback_request,
      [](const BackendCommandClient& client, const feedback::FeedbackSubmitRequest& report) -> Result<Json> {
        // The reported context and the one gathered natively are separate inputs to the body. When
        // the body cannot be built, nothing is posted.
        CORVI_TRY(body, feedback::feedback_body(report, feedback::native_feedback_context()));
        return client.post("/api/feedback", body);
      });
}

// ---- Memory ----

// "memory-" and an even number, 2 to 1024, of hexadecimal digits.
bool is_memory_entry(std::string_view kind) {
  // "memory-0a" passes with two digits. "memory-abc" fails because three is odd, and "memory-"
  // alone because at least two are needed.
  constexpr std::string_view kPrefix = "memory-";
  if (!kind.starts_with(kPrefix)) return false;
  const std::string_view digits = kind.substr(kPrefix.size());
  // The cast is needed because isxdigit is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  return digits.size() >= 2 && digits.size() <= 1024 && digits.size() % 2 == 0 &&
         std::ranges::all_of(digits,
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

struct MemoryRequest {
  std::string method;
  // Absent addresses the memory as a whole, at "/api/memory".
  std::optional<std::string> kind;
  // Absent sends a request without a body, whatever the method.
  std::optional<Json> body;
};

Result<MemoryRequest> memory_request(const CommandCall& call) {
  CORVI_TRY(method, framework::arg<std::string>(call, "method"));
  CORVI_TRY(kind, framework::optional_arg<std::string>(call, "kind"));
  CORVI_TRY(body, framework::optional_arg<Json>(call, "body"));
  return MemoryRequest{.method = std::move(method), .kind = std::move(kind), .body = std::move(body)};
}

Result<Json> backend_memory_request(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, memory_request,
      [](const BackendCommandClient& client, const MemoryRequest& memory) -> Result<Json> {
        // An accepted kind is one of two fixed words or "memory-" with hexadecimal digits. That is
        // why it can be joined to the path below without encoding; a wider rule here would need
        // encoding there.
        const bool named = memory.kind == "dock" || memory.kind == "profile" ||
                           (memory.kind && is_memory_entry(*memory.kind));
        if (memory.kind && !named) return fail("Invalid memory kind");
        const std::string path = memory.kind ? "/api/memory/" + *memory.kind : "/api/memory";
        // Compared exactly, so "get" is refused. The method is passed to the client as text, which
        // makes this list the limit on what the interface can send here.
        if (memory.method != "GET" && memory.method != "PUT" && memory.method != "DELETE")
          return fail("Invalid memory method");
        return client.send(memory.body ? client.json_request(memory.method, path, *memory.body)
                                       : client.request(memory.method, path));
      });
}

// ---- VadudOze catalogue ----

using vadudoze_routes::kBaselineVersion;

// A Skill id as a path segment, checked before it is put in a route.
Result<std::string> skill_id_segment(std::string_view skill_id) {
  // Keeps the argument name in one place, so the commands that take a Skill id report a bad one
  // alike.
  return path_safety::validated_path_segment(skill_id, "skillId");
}

Result<Json> backend_get_vadudoze_catalog(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, [](const CommandCall& c) { return framework::optional_arg<std::string>(c, "channel"); },
      [](const BackendCommandClient& client, const std::optional<std::string>& channel) -> Result<Json> {
        // An absent channel and a blank one both end as "alpha"; another value is trimmed and
        // encoded.
        const std::string_view trimmed = channel ? text::trim(*channel) : std::string_view();
        return client.get(std::string(vadudoze_routes::kCatalog) +
                          "?channel=" + url_query_encode(trimmed.empty() ? "alpha" : trimmed));
      });
}

Result<Json> backend_get_vadudoze_skill(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, [](const CommandCall& c) { return framework::arg<std::string>(c, "skillId"); },
      [](const BackendCommandClient& client, const std::string& skill_id) -> Result<Json> {
        CORVI_TRY(id, skill_id_segment(skill_id));
        return client.get(vadudoze_routes::skill(id));
      });
}

struct SkillVersion {
  std::string skill_id;
  // Empty only where the version may be left out; the caller then chooses what to do.
  std::optional<std::string> version;
};

// `skillId` and a version argument, optional or not.
Result<SkillVersion> skill_version_args(const CommandCall& call, std::string_view key, bool required) {
  CORVI_TRY(skill_id, framework::arg<std::string>(call, "skillId"));
  CORVI_TRY(version, framework::optional_arg<std::string>(call, key));
  // The second read is made for its error: a version that is needed but absent is reported the way
  // the framework reports a mandatory argument. The manifest command depends on this, as it
  // dereferences the version without a test.
  if (required && !version) CORVI_TRY_STATUS(framework::arg<std::string>(call, key));
  return SkillVersion{std::move(skill_id), std::move(version)};
}

Result<Json> backend_vadudoze_versions(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, [](const CommandCall& c) { return skill_version_args(c, "corviVersion", false); },
      [](const BackendCommandClient& client, const SkillVersion& asked) -> Result<Json> {
        CORVI_TRY(id, skill_id_segment(asked.skill_id));
        // Only an absent version takes the baseline. A blank one that was given is trimmed and
        // sent as an empty value, unlike the catalogue's channel.
        const std::string version = asked.version.value_or(std::string(kBaselineVersion));
        return client.get(vadudoze_routes::versions(id) +
                          "?corviVersion=" + url_query_encode(text::trim(version)));
      });
}

Result<Json> backend_get_vadudoze_manifest(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, [](const CommandCall& c) { return skill_version_args(c, "version", true); },
      [](const BackendCommandClient& client, const SkillVersion& asked) -> Result<Json> {
        CORVI_TRY(id, skill_id_segment(asked.skill_id));
        // Both values become path segments here, so both are validated, whereas the version of the
        // listing above is a query value and is encoded.
        CORVI_TRY(version, path_safety::validated_path_segment(*asked.version, "version"));
        return client.get(vadudoze_routes::manifest(id, version));
      });
}

Result<Json> vadudoze_sync_body(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  // Stands beside `request` in the call, while `corviVersion` is read from inside it.
  CORVI_TRY(installed, framework::arg<Json>(call, "installed"));
  // Only the outer array is checked; its elements go to the server as they came.
  if (!installed.is_array())
    return fail(framework::argument_error(call.name, "installed",
                                          json_policy::invalid_type(installed, "a sequence")));
  CORVI_TRY(version, request.text_or("corviVersion", kBaselineVersion));
  return Json::object({{"corviVersion", std::move(version)}, {"installed", std::move(installed)}});
}

Result<Json> backend_sync_vadudoze(const AppHandle&, const CommandCall& call) {
  return backend_command::run(call, vadudoze_sync_body,
                              [](const BackendCommandClient& client, const Json& body) -> Result<Json> {
                                return client.post(std::string(vadudoze_routes::kSyncCheck), body);
                              });
}

// ---- Application configuration, releases and installation ----

constexpr std::string_view kChannel = "alpha";

// Texts of a request as sent, each defaulted when absent or null, into `out`
// in the order given.
struct TextDefault {
  // Serves both as the member read from the request and as the key written to the result, so these
  // texts cannot be renamed on the way.
  std::string_view key;
  std::string_view fallback;
};

Status texts_into(Json& out, const Members& request, std::span<const TextDefault> fields) {
  // The callers pass an array created within the call itself, so the span is valid until this
  // function returns and must not be kept. Members written before a failing read stay in `out`,
  // which the callers then drop.
  for (const TextDefault& field : fields) {
    CORVI_TRY(value, request.text_or(field.key, field.fallback));
    out[std::string(field.key)] = std::move(value);
  }
  return {};
}

Result<Json> config_state_body(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  // The only text here without a default. Reading it first means that its absence is reported
  // before other faults of the request.
  CORVI_TRY(config_version, request.get<std::string>("configVersion"));
  Json body = Json::object();
  CORVI_TRY_STATUS(texts_into(
      body, request,
      std::array{TextDefault{"appVersion", build_config::kVersion}, TextDefault{"channel", kChannel}}));
  // Added after the defaulted texts to keep the keys in byte order: appVersion, channel,
  // configVersion, metadata.
  body["configVersion"] = std::move(config_version);
  CORVI_TRY(metadata, request.value_or_object("metadata"));
  body["metadata"] = std::move(metadata);
  return body;
}

Result<Json> backend_post_app_config_state(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, config_state_body, [](const BackendCommandClient& client, Json body) -> Result<Json> {
        // The body is taken by value so that the trimmed version can replace the one received: " 7
        // " is sent as "7". Reading it as a string holds because config_state_body stored one.
        const std::string version = backend_command::trimmed(body["configVersion"].get<std::string>());
        if (version.empty()) return fail("configVersion is required.");
        body["configVersion"] = version;
        return client.post("/api/app/config-state", body);
      });
}

Result<std::string> release_query(const CommandCall& call) {
  CORVI_TRY(request, Members::required(call, "request"));
  // Used only to gather the texts before they are encoded; the object itself is not sent.
  Json texts = Json::object();
  CORVI_TRY_STATUS(texts_into(
      texts, request,
      std::array{TextDefault{"platform", platform::os_name()}, TextDefault{"arch", platform::arch_name()},
                 TextDefault{"channel", kChannel}, TextDefault{"currentVersion", kBaselineVersion}}));
  // Read apart from the texts because it is a number. Absent, it is sent as 1, and it is always
  // the last part of the query.
  CORVI_TRY(build, request.find<std::uint64_t>("currentBuild"));
  std::vector<std::string> parts;
  // The keys are fixed words from the list above and go in as they are; only the values can hold
  // characters that need encoding.
  for (const auto& [key, value] : texts.items())
    parts.push_back(key + "=" + url_query_encode(value.get<std::string>()));
  parts.push_back(fmt::format("currentBuild={}", build.value_or(1)));
  return fmt::format("/api/app/releases/latest?{}", fmt::join(parts, "&"));
}

Result<Json> backend_get_latest_release(const AppHandle&, const CommandCall& call) {
  return backend_command::run(
      call, release_query, [](const BackendCommandClient& client, const std::string& path) -> Result<Json> {
        return client.get(path);
      });
}

Result<Json> installation_body(const CommandCall& call) {
  // Read here because the body repeats the installation id, which comes from the config and not
  // from the request.
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(request, Members::required(call, "request"));
  Json body = Json::object();
  CORVI_TRY_STATUS(
      texts_into(body, request,
                 std::array{TextDefault{"appVersion", build_config::kVersion},
                            TextDefault{"channel", kChannel}, TextDefault{"deviceName", "Corvi Desktop"}}));
  // As the interface keeps it; the header carries it trimmed.
  body["installationId"] = config.installation_id;
  CORVI_TRY(metadata, request.value_or_object("metadata"));
  body["metadata"] = std::move(metadata);
  // A call of its own, since "platform" sorts after "installationId" and "metadata"; adding it
  // with the first three would break the byte order of the keys.
  CORVI_TRY_STATUS(texts_into(body, request, std::array{TextDefault{"platform", platform::os_name()}}));
  return body;
}

Result<Json> backend_register_installation(const AppHandle&, const CommandCall& call) {
  return backend_command::run(call, installation_body,
                              [](const BackendCommandClient& client, const Json& body) -> Result<Json> {
                                return client.post("/api/identity/register-installation", body);
                              });
}

}  // namespace

// The single entry point of this code. The names are what the interface calls, so renaming one
// here breaks its callers.
Status register_commands(CommandTable& table) {
  // Each entry pairs a name with its mode and handler; the avatar upload adds a fourth value, its
  // own argument size. The session file commands are Blocking, as are the refresh and the
  // attachment upload, while the remaining ones are Async. A new handler that holds a lock or
  // reads files belongs with the first group.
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
      {"backend_desktop_olvane_start", CommandMode::Async, backend_desktop_olvane_start},
      {"backend_desktop_olvane_session", CommandMode::Async, backend_desktop_olvane_session},
      {"backend_desktop_olvane_exchange", CommandMode::Async, backend_desktop_olvane_exchange},
      {"backend_get_billing_packages", CommandMode::Async, get_at<kBillingPackages>},
      {"backend_create_billing_order", CommandMode::Async, backend_create_billing_order},
      {"backend_get_billing_order", CommandMode::Async, backend_get_billing_order},
      {"backend_list_billing_orders", CommandMode::Async, backend_list_billing_orders},
      {"backend_register_session_turn", CommandMode::Async, backend_register_session_turn},
      {"backend_get_credits", CommandMode::Async, backend_get_credits},
      {"backend_image_library_settings", CommandMode::Async, backend_image_library_settings},
      {"backend_get_profile", CommandMode::Async, get_at<kProfile>},
      {"backend_patch_profile", CommandMode::Async, backend_patch_profile},
      {"backend_upload_profile_avatar", CommandMode::Async, backend_upload_profile_avatar,
       kAvatarArgumentBytes},
      // Blocking: it reads the whole file before sending it.
      {"backend_upload_attachment", CommandMode::Blocking, backend_upload_attachment},
      {"backend_delete_attachment", CommandMode::Async, backend_delete_attachment},
      {"backend_get_models", CommandMode::Async, get_at<kModels>},
      {"backend_get_ready", CommandMode::Async, get_diagnostic_at<kReady>},
      {"backend_get_plugin_marketplace", CommandMode::Async, get_diagnostic_at<kPluginMarketplace>},
      {"backend_list_conversations", CommandMode::Async, backend_list_conversations},
      {"backend_patch_conversation", CommandMode::Async, backend_patch_conversation},
      {"backend_list_conversation_responses", CommandMode::Async,
       get_by_id<kConversationId, kConversationsPrefix, kResponsesSuffix>},
      {"backend_get_response", CommandMode::Async, get_by_id<kResponseId, kResponsesPrefix, kNoSuffix>},
      {"backend_submit_feedback", CommandMode::Async, backend_submit_feedback},
      {"backend_memory_request", CommandMode::Async, backend_memory_request},
      {"backend_get_vadudoze_catalog", CommandMode::Async, backend_get_vadudoze_catalog},
      {"backend_get_vadudoze_skill", CommandMode::Async, backend_get_vadudoze_skill},
      {"backend_vadudoze_versions", CommandMode::Async, backend_vadudoze_versions},
      {"backend_get_vadudoze_manifest", CommandMode::Async, backend_get_vadudoze_manifest},
      {"backend_sync_vadudoze", CommandMode::Async, backend_sync_vadudoze},
      {"backend_get_app_config", CommandMode::Async, get_at<kAppConfig>},
      {"backend_post_app_config_state", CommandMode::Async, backend_post_app_config_state},
      {"backend_get_latest_release", CommandMode::Async, backend_get_latest_release},
      {"backend_register_installation", CommandMode::Async, backend_register_installation},
  });
}

}  // namespace backend
