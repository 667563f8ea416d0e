/*
 * Checks the backend client in three stages: the settings it accepts, single requests, and event
 * streams. The settings tests need no server and look only at what creation, decoding and the
 * encoders return. The fixture tests script the next answer of a fake server, make one call, then
 * look at the result and at the requests the server recorded. Failures mostly arrive as JSON text,
 * which a small helper reduces to its code, so each test can tell one kind of failure from its
 * neighbours. Timing tests pair a short limit with a much longer delay, so the elapsed time shows
 * which of the two ended the call.
 */
#include "backend/backend_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/backend_error.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"

namespace {

using namespace std::chrono_literals;
using backend_client::BackendCommandClient;
using backend_client::BackendCommandConfig;
using fake_corvi_server::FakeCorviServer;
using fake_corvi_server::Script;

// Gives settings that pass validation as long as the URL does, so a test changes only the field it
// is about. Passing nullopt leaves the token out, which is not the same input as a blank one.
BackendCommandConfig config(std::string base_url, std::optional<std::string> token = "token") {
  return {.billing_turn_id = std::nullopt,
          .base_url = std::move(base_url),
          .authorization_token = std::move(token),
          .refresh_token = std::nullopt,
          .installation_id = "install-1",
          .model_id = "model"};
}

// The code of a backend command error, or "ok".
template <class T>
std::string code(const Result<T>& result) {
  // The error text has to be the JSON form of a command error. Plain-text errors, such as those of
  // normalized_session_origin, are compared directly instead.
  if (result) return "ok";
  return Json::parse(result.error())["code"];
}

// Uses the steady clock, so a change of the wall clock during a test cannot bend the result.
// Fractions of a millisecond are cut off.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Runs the URL table first, then varies one setting at a time from a valid base to pin the limits
// and the wording of each refusal.
TEST(BackendClientConfig, BaseUrlsAndHeaderValues) {
  struct Case {
    std::string base_url;
    std::string expected;  // the normalised URL, or the error message
  };
  const std::string invalid = "Corvi-Server configuration is invalid.";
  const Case cases[] = {
      {"  https://api.example.com/v1/ ", "https://api.example.com"},
      {"https://api.example.com/v1/v1", "https://api.example.com/v1"},
      {"https://api.example.com/V1", "https://api.example.com/V1"},
      {"https://api.example.com///", "https://api.example.com"},
      {"http://127.0.0.1:8787/v1", "http://127.0.0.1:8787"},
      {"http://localhost:8787", "http://localhost:8787"},
      {"http://[::1]:8787", "http://[::1]:8787"},
      // The address as the one URL parser reads it is the one requests go to:
      // libcurl would read this one's host as evil.example.
      {"http://127.0.0.1\\@evil.example", "http://127.0.0.1/@evil.example"},
      {"https://API.example.com:443/a/../b", "https://api.example.com/b"},
      // Bearer tokens never travel in the clear beyond this machine.
      {"http://api.example.com", invalid},
      {"http://10.0.0.1", invalid},
      {"http://127.0.0.1.example.com", invalid},
      {"HTTPS://api.example.com", invalid},
      {"https://", invalid},
      {"   ", invalid},
      {"ftp://api.example.com", invalid},
  };
  for (const Case& c : cases) {
    auto client = BackendCommandClient::create(config(c.base_url));
    // Success and failure are folded into one string, so a row expecting a URL fails with the
    // error message shown, and the reverse.
    EXPECT_EQ(client ? client->base_url() : std::string(Json::parse(client.error())["message"]), c.expected)
        << c.base_url;
  }

  // Only the message is kept, because these checks tell refusals apart by their wording.
  const auto message = [](BackendCommandConfig settings) {
    auto client = BackendCommandClient::create(std::move(settings));
    return client ? std::string("ok") : std::string(Json::parse(client.error())["message"]);
  };
  BackendCommandConfig base = config("https://api.example.com");
  // Works on a copy of the base settings, so one check's change cannot leak into the next.
  const auto with = [&](auto change) {
    BackendCommandConfig changed = base;
    change(changed);
    return message(changed);
  };
  // The longest turn id accepted is 200 characters; 201 is refused below. An empty id is refused
  // too, although leaving the id unset is fine, as the base settings show.
  EXPECT_EQ(with([](auto& c) { c.billing_turn_id = std::string(200, 'a'); }), "ok");
  for (const std::string& turn :
       {std::string(201, 'a'), std::string(), std::string(" a"), std::string("a.b")})
    EXPECT_EQ(with([&](auto& c) { c.billing_turn_id = turn; }), "Corvi billing turn id is invalid.") << turn;
  // An id of nothing but white space counts as missing and gets a different message from one with
  // a forbidden character.
  EXPECT_EQ(with([](auto& c) { c.installation_id = " \t "; }),
            "Corvi installation id is required before calling Corvi-Server APIs.");
  // A tab inside a header value is legal in HTTP, while a line feed would end the header line and
  // let the rest be read as something else.
  EXPECT_EQ(with([](auto& c) { c.installation_id = "a\tb"; }), "ok");
  EXPECT_EQ(with([](auto& c) { c.installation_id = "a\nb"; }), "Corvi installation id is invalid.");
  EXPECT_EQ(with([](auto& c) { c.authorization_token = "a\nb"; }), "Corvi authorization token is invalid.");
  // The base URL is reported before the installation id.
  EXPECT_EQ(with([](auto& c) {
              c.base_url = "";
              c.installation_id = "";
            }),
            "Corvi-Server configuration is invalid.");
}

// The two encoders work on bytes: the é in the first input is the two UTF-8 bytes C3 and A9, and
// each becomes its own escape. A space becomes %20 in a query as well, not a plus sign.
TEST(BackendClientConfig, EncodersAndSessionOrigins) {
  EXPECT_EQ(backend_client::url_encode_path_segment("a/b c~-._\xC3\xA9"), "a%2Fb%20c~-._%C3%A9");
  EXPECT_EQ(backend_client::url_query_encode("a/b c"), "a%2Fb%20c");
  // Unlike the client's base URL, a session origin may have its scheme in capitals. The host is
  // lowered, the default port 443 dropped and the trailing slashes removed, but the path /base is
  // kept.
  EXPECT_EQ(*backend_client::normalized_session_origin("HTTPS://API.Example.com:443/base//"),
            "https://api.example.com/base");
  // A bare question mark is refused even though the query after it is empty, so the check cannot
  // rest on the query having content.
  for (const char* refused : {"https://user@x.com", "https://x.com/?", "https://x.com/?a=1",
                              "https://x.com/#f", "ftp://x.com", "not a url"}) {
    // This error is plain text without a full stop, not the JSON error of the client, so it is
    // compared as it stands.
    EXPECT_EQ(backend_client::normalized_session_origin(refused).error(),
              "Corvi-Server configuration is invalid")
        << refused;
  }
}

// A null token decodes to no token and an unknown key is ignored, but a missing installationId or
// a baseUrl that is a number fails the whole decoding.
TEST(BackendClientConfig, DecodesTheInterfacesSettings) {
  auto decoded = BackendCommandConfig::from_json(Json::parse(
      R"({"baseUrl":"https://x","installationId":"i","modelId":"m","authorizationToken":null,"extra":1})"));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->authorization_token, std::nullopt);
  EXPECT_FALSE(BackendCommandConfig::from_json(Json::parse(R"({"baseUrl":"https://x","modelId":"m"})")));
  EXPECT_FALSE(
      BackendCommandConfig::from_json(Json::parse(R"({"baseUrl":1,"installationId":"i","modelId":"m"})")));
}

class BackendClientTest : public ::testing::Test {
 protected:
  // Adds /v1/ to the server's address, so every call made through this helper also depends on the
  // suffix being removed; otherwise the scripted /api paths would not match. The result is
  // dereferenced without a check, so the arguments must be valid settings.
  BackendCommandClient client(std::optional<std::string> token = "token",
                              backend_client::ClientLimits limits = {}) {
    return *BackendCommandClient::create(config(server_.base_url() + "/v1/", std::move(token)), limits);
  }

  FakeCorviServer server_;
};

TEST_F(BackendClientTest, SendsTheDefaultHeadersAndReadsTheAnswer) {
  server_.script("GET", "/api/auth/me", {.body = R"({"user":{"id":"u"}})"});
  // The token and the installation id are padded on purpose: the headers below must carry them
  // trimmed, as "Bearer tok" and "inst".
  BackendCommandConfig settings = config(server_.base_url(), "  tok  ");
  settings.billing_turn_id = "turn_1";
  settings.installation_id = "  inst  ";
  auto answer = BackendCommandClient::create(settings)->get("/api/auth/me");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["user"]["id"], "u");
  const auto request = server_.requests().back();
  EXPECT_EQ(request.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(request.headers.at("x-corvi-installation-id"), "inst");
  EXPECT_EQ(request.headers.at("x-corvi-turn-id"), "turn_1");
  // The version is spelled out here, so this line has to move along with the version the client
  // sends.
  EXPECT_EQ(request.headers.at("x-corvi-app-version"), "0.10.0");
}

TEST_F(BackendClientTest, TheLoginGuardSendsNothingWithoutAToken) {
  // A token of spaces must count as no token, rather than go out as an empty bearer value.
  const BackendCommandClient anonymous = client("   ");
  // All five calls have run before the loop body starts, because the list is built first. Each
  // must give the same error, whichever way it enters the client.
  for (const auto& attempt : {anonymous.get("/api/auth/me"), anonymous.post("/api/auth/me", Json::object()),
                              anonymous.patch("/api/auth/me", Json::object()),
                              anonymous.post_with_timeout("/api/auth/me", Json::object(), 1s),
                              anonymous.send(anonymous.request("GET", "/api/auth/me"))}) {
    EXPECT_EQ(attempt.error(), backend_error::auth_required());
  }
  EXPECT_EQ(code(anonymous.send_bytes(anonymous.request("GET", "/api/auth/me"))), "auth_required");
  // This has to stay ahead of the diagnostic call below, which does reach the server and would
  // raise the count.
  EXPECT_EQ(server_.requests().size(), 0u);
  // Calls that need no login go out, without an authorization header.
  server_.script("GET", "/api/auth/me", {.body = "{}"});
  EXPECT_TRUE(anonymous.get_diagnostic("/api/auth/me"));
  EXPECT_EQ(server_.requests().back().headers.count("authorization"), 0u);
}

TEST_F(BackendClientTest, MapsStatusesAndBodies) {
  server_.script("GET", "/api/auth/me", {.status = 402, .body = R"({"error":{"details":{"balance":2}}})"});
  // The whole text is compared, which fixes the key order and the number format as well: the
  // balance arrives as 2 and leaves as 2.0.
  EXPECT_EQ(
      client().get("/api/auth/me").error(),
      R"({"code":"payment_required","details":{"balance":2.0},"marker":"corvi_backend_command_error_v1",)"
      R"("message":"Corvi-Server backend returned 402 (payment_required).","retryable":false,"status":402})");
  // An empty 204 answer becomes JSON null instead of a parse failure.
  server_.script("GET", "/api/auth/me", {.status = 204, .body = ""});
  EXPECT_EQ(*client().get("/api/auth/me"), Json(nullptr));
  server_.script("GET", "/api/auth/me", {.body = "not json"});
  EXPECT_EQ(code(client().get("/api/auth/me")), "invalid_response");
  // The length is given explicitly because the first byte is NUL, which would otherwise end the
  // string at once. Bytes must come back untouched, with no attempt to read them as JSON.
  server_.script("GET", "/api/auth/me",
                 {.content_type = "application/octet-stream", .body = std::string("\0\x01", 2)});
  EXPECT_EQ(*client().send_bytes(client().request("GET", "/api/auth/me")), std::string("\0\x01", 2));
}

TEST_F(BackendClientTest, TellsTheTimeoutsApart) {
  // No response head within the limit.
  server_.script("GET", "/api/auth/me", {.body = "{}", .head_delay = 2s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      code(client().send_without_auth_guard_with_timeout(client().request("GET", "/api/auth/me"), 150ms)),
      "request_timeout");
  // The head is held back for 2 s, so returning within 1.5 s shows that the 150 ms limit ended the
  // wait and not the answer.
  EXPECT_LT(since(start), 1500ms);
  // The head came, the body did not finish in time.
  server_.script("GET", "/api/auth/me", {.chunks = {"{"}, .stall = true});
  EXPECT_EQ(
      code(client().send_without_auth_guard_with_timeout(client().request("GET", "/api/auth/me"), 150ms)),
      "response_timeout");
  // A connection that breaks in mid-body is a read failure, with a code of its own, not a timeout.
  server_.script("GET", "/api/auth/me", {.chunks = {"{"}, .break_off = true});
  EXPECT_EQ(code(client().get("/api/auth/me")), "response_read_failed");
}

TEST(BackendClientNetwork, ConnectFailuresAreRetryableWithoutStatus) {
  // A listener whose accept queue is full never completes a handshake.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into the
  // same structure.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  // These connections take up the queue of the listener, and since nothing here calls accept, they
  // stay in it. They are non-blocking so that the test does not hang on its own connects, whose
  // results do not matter.
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    [[maybe_unused]] const int started =
        ::connect(fillers.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
  auto stuck = *BackendCommandClient::create(config(url), {.connect = 150ms});
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = stuck.get("/api/auth/me");
  // No answer arrived, so the status is null.
  EXPECT_EQ(timed_out.error(),
            R"({"code":"connect_timeout","marker":"corvi_backend_command_error_v1",)"
            R"("message":"Corvi-Server connection timed out.","retryable":true,"status":null})");
  EXPECT_LT(since(start), 1500ms);
  // The fillers and the listener are closed so that the same client, on the same port, now meets a
  // refused connection instead of a silent one.
  for (const int fd : fillers)
    ::close(fd);
  ::close(listener);
  // Nobody listens there now.
  EXPECT_EQ(code(stuck.get("/api/auth/me")), "network_error");
}

class StreamTest : public BackendClientTest {
 protected:
  // Signs in with a fresh session on each call and blocks until the stream ends. Events are
  // appended to events_, which is not cleared here, so a test that calls this more than once
  // clears it before counting again.
  Result<Json> stream(const CancelToken& cancel = CancelToken(),
                      backend_client::StreamLimits limits = {.open = 2s, .body = 300ms, .idle = 300ms}) {
    const BackendCommandClient c = client(Json::parse(server_.issue_session_json())["accessToken"]);
    return c.send_streaming_response_events_with_timeouts(
        c.json_request("POST", "/api/responses", Json::object()), cancel, limits,
        [this](const Json& event) { events_.push_back(event); });
  }
  std::vector<Json> events_;
};

TEST_F(StreamTest, ForwardsEachEventThenAnswersTheFold) {
  // Nothing is scripted yet, so this is the fake server's own answer: three events, which the fold
  // must repeat in the order they were forwarded.
  auto folded = stream();
  ASSERT_TRUE(folded) << folded.error();
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0]["event"], "response.created");
  EXPECT_EQ((*folded)["status"], "completed");
  EXPECT_EQ((*folded)["sequence"], 3);
  EXPECT_EQ((*folded)["events"], Json(events_));

  // The content type must match whatever its case and parameters. The first chunk ends in "da" and
  // the second starts with "ta:", so the second event is only found if the reads are joined. The
  // third event is not JSON and ends the stream: two events were forwarded before it, and the
  // valid fourth is never delivered.
  server_.script(
      "POST", "/api/responses",
      {.content_type = "TEXT/EVENT-STREAM; charset=utf-8",
       .chunks = {"data: {\"a\":1}\n\nda", "ta: {\"b\":2}\n\n", "data: oops\n\n", "data: {}\n\n"}});
  events_.clear();
  EXPECT_EQ(code(stream()), "invalid_response");
  EXPECT_EQ(events_.size(), 2u);

  events_.clear();
  // An answer that is not an event stream is returned as plain JSON, and a 404 as an error.
  // Neither may call the event callback, which the empty list at the end confirms for both.
  server_.script("POST", "/api/responses", {.body = R"({"plain":true})"});
  EXPECT_EQ((*stream())["plain"], true);
  server_.script("POST", "/api/responses", {.status = 404, .body = "{}"});
  EXPECT_EQ(code(stream()), "not_found");
  EXPECT_TRUE(events_.empty());
}

TEST_F(StreamTest, OpenIdleAndBodyLimitsAndBreaks) {
  server_.script("POST", "/api/responses", {.head_delay = 3s});
  EXPECT_EQ(code(stream(CancelToken(), {.open = 150ms})), "stream_open_timeout");
  server_.script("POST", "/api/responses",
                 {.content_type = "text/event-stream", .chunks = {"data: {}\n\n"}, .stall = true});
  EXPECT_EQ(code(stream()), "stream_idle_timeout");
  // The event that came before the stall has still been delivered, although the call as a whole
  // fails.
  EXPECT_EQ(events_.size(), 1u);
  // Chunks a little quicker than the idle limit keep the stream alive.
  server_.script("POST", "/api/responses",
                 {.content_type = "text/event-stream",
                  .chunks = {"data: {}\n\n", "data: {}\n\n", "event: response.completed\ndata: {}\n\n"},
                  .chunk_delay = 100ms});
  EXPECT_EQ(code(stream()), "ok");
  server_.script("POST", "/api/responses",
                 {.content_type = "text/event-stream", .chunks = {"data: {}\n\n"}, .break_off = true});
  EXPECT_EQ(code(stream()), "stream_failed");
  // Without the event-stream type the body limit of 300 ms applies, hence response_timeout and not
  // the idle code seen above.
  server_.script("POST", "/api/responses", {.chunks = {"{"}, .stall = true});
  EXPECT_EQ(code(stream()), "response_timeout");
  // Keep-alives only, as fast as they go: the idle limit never runs out, the whole one does.
  server_.script("POST", "/api/responses",
                 {.content_type = "text/event-stream", .chunks = {": ping\n\n"}, .endless = ": ping\n\n"});
  EXPECT_EQ(code(stream(CancelToken(), {.open = 2s, .body = 300ms, .idle = 300ms, .total = 300ms})),
            "stream_timeout");
  // Streaming has the login guard too: without a token the call fails before anything is sent.
  const BackendCommandClient anonymous = client(std::nullopt);
  EXPECT_EQ(code(anonymous.send_streaming_response_events_with_timeouts(
                anonymous.request("POST", "/api/responses"), CancelToken(), {}, [](const Json&) {})),
            "auth_required");
}

// A server that never stops, or stops early, gets an error, never a partial
// answer nor the memory it asks for.
TEST_F(StreamTest, HostileAnswersFailWithoutGrowing) {
  const std::string megabyte(1 << 20, 'x');
  // Each endless case grows in another place. The first never ends its line, the second ends lines
  // but never the block, and the third sends complete small events, so a bound on one line or
  // block alone would not stop it. The last two do end, but without a final event, and are the
  // ones worth retrying.
  const struct {
    const char* name;
    Script script;
    const char* code;
    bool retryable;
  } cases[] = {
      {"a line that never ends",
       {.content_type = "text/event-stream", .chunks = {"data: "}, .endless = megabyte},
       "response_too_large",
       false},
      {"a block that never ends",
       {.content_type = "text/event-stream", .endless = "data: " + megabyte + "\n"},
       "response_too_large",
       false},
      {"events without end",
       {.content_type = "text/event-stream", .endless = "data: {}\n\n"},
       "response_too_large",
       false},
      {"a JSON body without end",
       {.chunks = {"{\"a\":\""}, .endless = megabyte},
       "response_too_large",
       false},
      {"a stream cut before its final event",
       {.content_type = "text/event-stream",
        .chunks = {"data: {\"type\":\"response.output_text.delta\"}\n\n"}},
       "stream_incomplete",
       true},
      {"a stream without events",
       {.content_type = "text/event-stream", .chunks = {": only a comment\n\n"}},
       "stream_incomplete",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("POST", "/api/responses", c.script);
    // The time limits are set far above what the cases need, so that the size bound ends the
    // endless ones and not a timeout.
    const auto answer = stream(CancelToken(), {.open = 10s, .body = 60s, .idle = 10s});
    ASSERT_FALSE(answer.has_value());
    const Json error = Json::parse(answer.error());
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["retryable"], c.retryable);
  }
  // Plain requests carry the same bound.
  server_.script("GET", "/api/auth/me", {.chunks = {"{\"a\":\""}, .endless = megabyte});
  EXPECT_EQ(code(client().get("/api/auth/me")), "response_too_large");
}

TEST_F(StreamTest, CancelEndsTheTransferAtOnce) {
  server_.script("POST", "/api/responses",
                 {.content_type = "text/event-stream", .chunks = {"data: {}\n\n"}, .stall = true});
  CancelToken cancel;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Waits until the server has seen the request, then a little longer, so that the cancel meets
    // a running transfer and not one that has yet to start.
    while (server_.count("POST", "/api/responses") == 0)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
  });
  // All three limits are 5 s, so a return within 300 ms of the cancel cannot come from one of
  // them.
  auto result = stream(cancel, {.open = 5s, .body = 5s, .idle = 5s});
  // Taken before the join, so the time spent waiting for the thread is not counted. The thread
  // writes cancelled_at, which may be read only after the join.
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(result.error(),
            R"({"code":"stream_cancelled","marker":"corvi_backend_command_error_v1",)"
            R"("message":"Corvi-Server response stream was cancelled.","retryable":false,"status":null})");
  EXPECT_LT(returned_at - cancelled_at, 300ms);
}

}  // namespace
