#include "fakes/fake_corvi_server/fake_corvi_server.h"

#include <httplib.h>

#include <thread>

#include <fmt/format.h>

#include "common/cancel_token.h"
#include "common/crypto.h"
#include "common/json_policy.h"
#include "common/text.h"
#include "common/timestamps.h"

namespace fake_corvi_server {
namespace {

// Any wait in a handler ends when the server stops, and never lasts longer.
constexpr auto kLongestWait = 30s;

struct Account {
  std::string id;
  std::string email;
  std::string password;
  std::optional<std::string> display_name;
};

}  // namespace

struct FakeCorviServer::State {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = -1;
  CancelToken stopping;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::vector<RecordedRequest> requests;
  std::map<std::string, Account> accounts;            // by e-mail
  std::map<std::string, std::string> access_tokens;   // token -> e-mail
  std::map<std::string, std::string> refresh_tokens;  // token -> e-mail
  int next_response = 0;

  std::string new_token(std::string_view kind) {
    auto random = crypto::random_alphanumeric(24);
    return fmt::format("{}_{}", kind, random ? *random : "fallback");
  }

  // Under the lock.
  Json issue_session(const Account& account) {
    const std::string access = new_token("at");
    const std::string refresh = new_token("rt");
    access_tokens[access] = account.email;
    refresh_tokens[refresh] = account.email;
    const auto expires = std::chrono::system_clock::now() + options.access_token_lifetime;
    Json session = Json::object();
    session["accessToken"] = access;
    session["accessTokenExpiresAt"] = format_timestamp(expires);
    session["refreshToken"] = refresh;
    session["user"] = user_of(account);
    return session;
  }

  static Json user_of(const Account& account) {
    Json user = Json::object();
    user["displayName"] = account.display_name ? Json(*account.display_name) : Json(nullptr);
    user["email"] = account.email;
    user["id"] = account.id;
    return user;
  }

  // The account of the request's bearer token, under the lock.
  const Account* bearer(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    if (!header.starts_with("Bearer ")) return nullptr;
    const auto found = access_tokens.find(header.substr(7));
    return found != access_tokens.end() ? &accounts.at(found->second) : nullptr;
  }
};

namespace {

using Handler = void (*)(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
                         httplib::Response& res);

void answer(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_content(json_policy::canonical(value), "application/json");
}

void error(httplib::Response& res, int status, std::string_view code) {
  Json body = Json::object();
  body["error"] = Json::object({{"code", code}, {"message", fmt::format("fake Corvi-Server: {}", code)}});
  answer(res, status, body);
}

std::string text_member(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

void email_login(FakeCorviServer::State& state, const Json& body, const httplib::Request&,
                 httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const auto account = state.accounts.find(text_member(body, "email"));
  if (account == state.accounts.end() || account->second.password != text_member(body, "password"))
    return error(res, 401, "invalid_credentials");
  answer(res, 200, state.issue_session(account->second));
}

void email_register(FakeCorviServer::State& state, const Json& body, const httplib::Request&,
                    httplib::Response& res) {
  const std::string email = text_member(body, "email");
  if (email.find('@') == std::string::npos || text_member(body, "password").size() < 6)
    return error(res, 422, "invalid_registration");
  std::lock_guard lock(state.mutex);
  if (state.accounts.contains(email)) return error(res, 409, "email_taken");
  Account account{.id = fmt::format("user_{}", state.accounts.size() + 1),
                  .email = email,
                  .password = text_member(body, "password")};
  if (body.contains("displayName") && body["displayName"].is_string())
    account.display_name = body["displayName"].get<std::string>();
  answer(res, 200, state.issue_session(state.accounts[email] = account));
}

void session_refresh(FakeCorviServer::State& state, const Json& body, const httplib::Request&,
                     httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const auto found = state.refresh_tokens.find(text_member(body, "refreshToken"));
  if (found == state.refresh_tokens.end()) return error(res, 401, "invalid_refresh_token");
  const std::string email = found->second;
  state.refresh_tokens.erase(found);  // refresh tokens rotate
  answer(res, 200, state.issue_session(state.accounts.at(email)));
}

void logout(FakeCorviServer::State& state, const Json& body, const httplib::Request&,
            httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  state.refresh_tokens.erase(text_member(body, "refreshToken"));
  answer(res, 200, Json::object({{"ok", true}}));
}

void me(FakeCorviServer::State& state, const Json&, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const Account* account = state.bearer(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  answer(res, 200, Json::object({{"user", FakeCorviServer::State::user_of(*account)}}));
}

// A short streamed model answer: created, one delta, completed.
void responses(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
               httplib::Response& res) {
  std::string stream;
  {
    std::lock_guard lock(state.mutex);
    if (state.bearer(req) == nullptr) return error(res, 401, "unauthorized");
    const std::string id = fmt::format("resp_{}", ++state.next_response);
    const Json run = body.is_object() && body.contains("localRunId") ? body["localRunId"] : Json(nullptr);
    const auto event = [&](std::string_view name, int sequence, Json extra) {
      extra["responseId"] = id;
      extra["runId"] = run;
      extra["sequence"] = sequence;
      stream += fmt::format("event: {}\ndata: {}\n\n", name, json_policy::canonical(extra));
    };
    event("response.created", 1, Json::object());
    event("response.output_text.delta", 2, Json::object({{"delta", "Corvi-Server is reachable."}}));
    event("response.completed", 3, Json::object({{"status", "completed"}}));
    stream += "data: [DONE]\n\n";
  }
  res.set_content(stream, "text/event-stream");
}

struct Route {
  const char* method;
  const char* path;
  Handler handler;
};

// Every path the fake answers; later features add theirs here.
constexpr Route kRoutes[] = {
    {"POST", "/api/auth/email/login", email_login},
    {"POST", "/api/auth/email/register", email_register},
    {"POST", "/api/auth/session/refresh", session_refresh},
    {"POST", "/api/auth/logout", logout},
    {"GET", "/api/auth/me", me},
    {"POST", "/api/responses", responses},
};

void play(const Script& script, const CancelToken& stopping, httplib::Response& res) {
  if (script.head_delay.count() > 0 && stopping.wait_for(script.head_delay)) return;
  res.status = script.status;
  if (script.chunks.empty() && !script.stall && !script.break_off) {
    res.set_content(script.body, script.content_type);
    return;
  }
  res.set_chunked_content_provider(script.content_type, [script, stopping](size_t, httplib::DataSink& sink) {
    for (const std::string& chunk : script.chunks) {
      if (script.chunk_delay.count() > 0 && stopping.wait_for(script.chunk_delay)) return false;
      if (!sink.write(chunk.data(), chunk.size())) return false;
    }
    if (script.stall) stopping.wait_for(kLongestWait);
    if (script.stall || script.break_off) return false;  // the body never ends
    sink.done();
    return true;
  });
}

}  // namespace

FakeCorviServer::FakeCorviServer(Options options) : state_(std::make_shared<State>()) {
  State& state = *state_;
  if (options.demo_code.empty()) {
    auto digits = crypto::random_bytes(6);
    for (std::size_t i = 0; i < 6; ++i)
      options.demo_code.push_back(static_cast<char>('0' + (digits ? (*digits)[i] % 10 : i)));
  }
  state.options = std::move(options);
  state.accounts[state.options.demo_email] = {.id = "user_demo",
                                              .email = state.options.demo_email,
                                              .password = state.options.demo_code,
                                              .display_name = "Demo"};

  for (const Route& route : kRoutes) {
    const auto handle = [&state, route](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest recorded{.method = req.method, .path = req.path, .body = req.body};
      for (const auto& [name, value] : req.headers)
        recorded.headers[text::ascii_lower(name)] = value;
      std::optional<Script> script;
      {
        std::lock_guard lock(state.mutex);
        state.requests.push_back(std::move(recorded));
        if (const auto found = state.scripts.find({route.method, route.path}); found != state.scripts.end())
          script = found->second;
      }
      if (script) return play(*script, state.stopping, res);
      auto body = json_policy::parse(req.body);
      route.handler(state, body ? *body : Json(nullptr), req, res);
    };
    if (std::string_view(route.method) == "GET") {
      state.server.Get(route.path, handle);
    } else {
      state.server.Post(route.path, handle);
    }
  }
  state.port =
      state.options.port == 0
          ? state.server.bind_to_any_port(state.options.host)
          : (state.server.bind_to_port(state.options.host, state.options.port) ? state.options.port : -1);
  if (state.port <= 0) return;
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  while (!state.server.is_running())
    std::this_thread::sleep_for(1ms);
  if (state.options.say) {
    state.options.say(fmt::format("fake Corvi-Server on {}", base_url()));
    state.options.say(
        fmt::format("demo account: {}  sign-in code: {}", state.options.demo_email, state.options.demo_code));
  }
}

FakeCorviServer::~FakeCorviServer() {
  stop();
}

bool FakeCorviServer::running() const {
  return state_->port > 0;
}

int FakeCorviServer::port() const {
  return state_->port;
}

std::string FakeCorviServer::base_url() const {
  return fmt::format("http://{}:{}", state_->options.host, state_->port);
}

const std::string& FakeCorviServer::demo_code() const {
  return state_->options.demo_code;
}

void FakeCorviServer::script(const std::string& method, const std::string& path, Script script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[{method, path}] = std::move(script);
}

void FakeCorviServer::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
}

std::string FakeCorviServer::issue_session_json() {
  std::lock_guard lock(state_->mutex);
  return json_policy::canonical(state_->issue_session(state_->accounts.at(state_->options.demo_email)));
}

std::vector<RecordedRequest> FakeCorviServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeCorviServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      state_->requests, [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

void FakeCorviServer::wait() {
  if (state_->thread.joinable()) state_->thread.join();
}

void FakeCorviServer::stop() {
  state_->stopping.cancel();
  state_->server.stop();
  wait();
}

}  // namespace fake_corvi_server
