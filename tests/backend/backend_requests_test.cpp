// The server requests of the account, billing, catalogue, conversation and
// configuration commands, as the fake Corvi-Server records them, and the
// refusals that must come before any request.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_app.h"
#include "common/build_config.h"
#include "platform/platform.h"

namespace {

using fake_corvi_server::RecordedRequest;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so the home folder, the fake server and its
// request log start fresh. The checks below on an empty log, or on its last entry, depend on that.
class BackendRequestsTest : public backend_app::BackendAppTest {
 protected:
  // The command with a signed-in config added to `args`.
  Result<Json> signed_in(const std::string& name, Json args) {
    // `args` is the method's own copy, so the const rows of a table stay as written. A "config"
    // already in it would be replaced.
    args["config"] = config("tok");
    return call(name, std::move(args));
  }
  // This lies under the folder `DataHome` put in XDG_DATA_HOME before the application started.
  // Nothing is created here; the upload test makes the folder itself.
  std::filesystem::path attachments() const { return home_.dir.path() / "app.corvi.desktop" / "attachments"; }
};

// One row: the command and arguments to call, then the request the server must have recorded for
// it. A null `body` stands for no body at all, so a row cannot ask for a JSON null as the body.
struct Sent {
  const char* command;
  Json args;
  const char* method;
  std::string target;
  Json body;  // null: no body
  // One more header to check, by name and value. The empty name is the default and makes the loop
  // skip the check.
  std::pair<const char*, const char*> header = {"", ""};
};

// The rows pin how each input is cleaned before it goes out. Some values are trimmed and then
// escaped, as "  a/b c  " becoming a%2Fb%20c in a path, while others keep their spaces, as the
// turn id " t " becoming %20t%20 in a query. A change that trims or escapes uniformly would break
// some of them.
TEST_F(BackendRequestsTest, EachCommandSendsItsMethodPathQueryAndBody) {
  // Built at run time because platform and architecture differ by the machine the test runs on.
  // The channel, version and build are the values expected when the request names none of them.
  const std::string release_defaults = fmt::format(
      "/api/app/releases/latest?platform={}&arch={}&channel=alpha&currentVersion=0.1.0&currentBuild=1",
      platform::os_name(), platform::arch_name());
  // Several commands appear more than once to show limits and the difference between blank, null
  // and absent. A limit of 500 goes out as 100 and 0 as 1. For credits a blank cursor is dropped
  // but an empty turn id is sent as "turnId="; for conversations an empty cursor is sent as
  // "cursor=". An installation id inside a request gives way to the one in the config.
  const Sent cases[] = {
      {"backend_desktop_olvane_start",
       {{"request",
         {{"client", " corvi-desktop "},
          {"handoffChallenge", "ch"},
          {"handoffChallengeMethod", " S256 "},
          {"appVersion", "0.10.0"},
          {"platform", "linux"},
          {"intent", "login"},
          {"passwordRecovery", false},
          {"claimExistingCorviProfile", true},
          {"installationId", "ignored"}}}},
       "POST",
       "/api/auth/desktop/olvane/start",
       {{"appVersion", "0.10.0"},
        {"claimExistingCorviProfile", true},
        {"client", " corvi-desktop "},
        {"handoffChallenge", "ch"},
        {"handoffChallengeMethod", " S256 "},
        {"installationId", "inst-1"},
        {"intent", "login"},
        {"platform", "linux"}}},
      {"backend_desktop_olvane_session",
       {{"sessionId", "  a/b c  "}, {"handoffVerifier", " v\tx "}},
       "GET",
       "/api/auth/desktop/olvane/sessions/a%2Fb%20c",
       nullptr,
       {"x-corvi-handoff-verifier", "v\tx"}},
      {"backend_desktop_olvane_exchange",
       {{"request", {{"sessionId", " s "}, {"ticket", "t"}, {"exchangeRequestId", "e"}}},
        {"handoffVerifier", "v"}},
       "POST",
       "/api/auth/desktop/olvane/exchange",
       {{"exchangeRequestId", "e"}, {"sessionId", " s "}, {"ticket", "t"}},
       {"x-corvi-handoff-verifier", "v"}},
      {"backend_get_billing_packages", Json::object(), "GET", "/api/billing/packages", nullptr},
      {"backend_create_billing_order",
       {{"request",
         {{"packageKey", "  "},
          {"customCredits", 5000},
          {"paymentType", " alipay "},
          {"clientRequestId", "  a-Z.9:_  "}}}},
       "POST",
       "/api/billing/orders",
       {{"clientRequestId", "a-Z.9:_"}, {"customCredits", 5000}, {"paymentType", "alipay"}},
       {"idempotency-key", "a-Z.9:_"}},
      {"backend_get_billing_order", {{"orderId", " o/1 "}}, "GET", "/api/billing/orders/o%2F1", nullptr},
      {"backend_list_billing_orders", Json::object(), "GET", "/api/billing/orders?limit=20", nullptr},
      {"backend_list_billing_orders",
       {{"request", {{"limit", 500}}}},
       "GET",
       "/api/billing/orders?limit=100",
       nullptr},
      {"backend_register_session_turn",
       {{"sessionId", "s_1"}, {"turnId", "t-1"}},
       "POST",
       "/api/sessions/s_1/turn",
       {{"turnId", "t-1"}}},
      {"backend_get_credits", {{"request", Json::object()}}, "GET", "/api/credits?limit=20", nullptr},
      {"backend_get_credits",
       {{"request", {{"limit", 0}, {"turnId", " t "}, {"cursor", "  c&d  "}}}},
       "GET",
       "/api/credits?limit=1&turnId=%20t%20&cursor=c%26d",
       nullptr},
      {"backend_get_credits",
       {{"request", {{"turnId", ""}, {"cursor", "  "}}}},
       "GET",
       "/api/credits?limit=20&turnId=",
       nullptr},
      {"backend_image_library_settings",
       {{"settings", nullptr}},
       "GET",
       "/api/images/library/settings",
       nullptr},
      {"backend_image_library_settings",
       {{"settings", {{"scope", "workspace"}, {"contribute", true}}}},
       "POST",
       "/api/images/library/settings",
       {{"contribute", true}, {"scope", "workspace"}}},
      {"backend_get_profile", Json::object(), "GET", "/api/profile", nullptr},
      {"backend_patch_profile",
       {{"request", {{"nickname", "n"}, {"displayName", ""}, {"avatarUrl", nullptr}}}},
       "PATCH",
       "/api/profile",
       {{"displayName", ""}, {"nickname", "n"}}},
      {"backend_delete_attachment",
       {{"request", {{"attachmentId", " att_1 "}}}},
       "DELETE",
       "/api/attachments/att_1",
       nullptr},
      {"backend_get_models", Json::object(), "GET", "/api/models", nullptr},
      {"backend_list_conversations", Json::object(), "GET", "/api/conversations", nullptr},
      {"backend_list_conversations",
       {{"archived", "only"}, {"page", true}, {"cursor", "a b&c"}},
       "GET",
       "/api/conversations?archived=only&page=1&cursor=a%20b%26c",
       nullptr},
      {"backend_list_conversations",
       {{"archived", "Only"}, {"page", false}, {"cursor", ""}},
       "GET",
       "/api/conversations?cursor=",
       nullptr},
      {"backend_patch_conversation",
       {{"request", {{"id", " c/1 "}, {"title", ""}, {"titleSource", "user"}, {"status", nullptr}}}},
       "PATCH",
       "/api/conversations/c%2F1",
       {{"source", "user"}, {"title", ""}}},
      {"backend_patch_conversation",
       {{"request", {{"id", "c1"}, {"expectedVersion", 4294967295u}, {"metadata", {{"k", 1}}}}}},
       "PATCH",
       "/api/conversations/c1/title",
       {{"expectedVersion", 4294967295u}, {"metadata", {{"k", 1}}}}},
      {"backend_list_conversation_responses",
       {{"conversationId", " c/1 "}},
       "GET",
       "/api/conversations/c%2F1/responses",
       nullptr},
      {"backend_get_response", {{"responseId", "r 1"}}, "GET", "/api/responses/r%201", nullptr},
      {"backend_memory_request", {{"method", "GET"}}, "GET", "/api/memory", nullptr},
      {"backend_memory_request",
       {{"method", "DELETE"}, {"kind", "memory-0A9f"}, {"body", {{"x", 1}}}},
       "DELETE",
       "/api/memory/memory-0A9f",
       {{"x", 1}}},
      {"backend_memory_request",
       {{"method", "PUT"}, {"kind", "dock"}, {"body", "text"}},
       "PUT",
       "/api/memory/dock",
       "text"},
      {"backend_get_vadudoze_catalog",
       {{"channel", "  "}},
       "GET",
       "/api/vadudoze/catalog?channel=alpha",
       nullptr},
      {"backend_get_vadudoze_catalog",
       {{"channel", " b&c=d "}},
       "GET",
       "/api/vadudoze/catalog?channel=b%26c%3Dd",
       nullptr},
      {"backend_get_vadudoze_skill", {{"skillId", " s.1 "}}, "GET", "/api/vadudoze/skills/s.1", nullptr},
      {"backend_vadudoze_versions",
       {{"skillId", "s"}},
       "GET",
       "/api/vadudoze/skills/s/versions?corviVersion=0.1.0",
       nullptr},
      {"backend_vadudoze_versions",
       {{"skillId", "s"}, {"corviVersion", "  "}},
       "GET",
       "/api/vadudoze/skills/s/versions?corviVersion=",
       nullptr},
      {"backend_get_vadudoze_manifest",
       {{"skillId", "s"}, {"version", " 1.0 "}},
       "GET",
       "/api/vadudoze/skills/s/versions/1.0/manifest",
       nullptr},
      {"backend_sync_vadudoze",
       {{"request", Json::object()}, {"installed", Json::array()}},
       "POST",
       "/api/vadudoze/sync-check",
       {{"corviVersion", "0.1.0"}, {"installed", Json::array()}}},
      {"backend_get_app_config", Json::object(), "GET", "/api/app/config", nullptr},
      {"backend_post_app_config_state",
       {{"request", {{"configVersion", " 7 "}, {"appVersion", ""}, {"metadata", nullptr}}}},
       "POST",
       "/api/app/config-state",
       {{"appVersion", ""}, {"channel", "alpha"}, {"configVersion", "7"}, {"metadata", Json::object()}}},
      {"backend_get_latest_release", {{"request", Json::object()}}, "GET", release_defaults, nullptr},
      {"backend_get_latest_release",
       {{"request", {{"channel", "a&b=c"}, {"currentBuild", 0}}}},
       "GET",
       fmt::format("/api/app/releases/"
                   "latest?platform={}&arch={}&channel=a%26b%3Dc&currentVersion=0.1.0&currentBuild=0",
                   platform::os_name(), platform::arch_name()),
       nullptr},
      {"backend_register_installation",
       {{"request", {{"deviceName", ""}, {"metadata", Json::array({1})}, {"installationId", "other"}}}},
       "POST",
       "/api/identity/register-installation",
       {{"appVersion", build_config::kVersion},
        {"channel", "alpha"},
        {"deviceName", ""},
        {"installationId", "  inst-1  "},
        {"metadata", Json::array({1})},
        {"platform", platform::os_name()}}},
  };
  for (const Sent& sent : cases) {
    // Rows share commands, so the arguments are part of the trace too. The inner parentheses make
    // a std::string first; two plain character pointers could not be added.
    SCOPED_TRACE(sent.command + (" " + sent.args.dump()));
    auto answer = signed_in(sent.command, sent.args);
    // This has to stop the test: had the command failed before sending, the last recorded request
    // would be the previous row's, or there would be none to read.
    ASSERT_TRUE(answer) << answer.error();
    const RecordedRequest recorded = server_.requests().back();
    EXPECT_EQ(recorded.method, sent.method);
    EXPECT_EQ(recorded.target, sent.target);
    // Bodies go out with their keys in byte order, as written.
    if (sent.body.is_null()) {
      // A request with no body is recorded with an empty string, which differs from the text
      // "null" that a JSON null would give.
      EXPECT_EQ(recorded.body, "");
    } else {
      // The comparison is on text, not on parsed values, so key order, spacing and number form
      // count: 5000 and 5000.0 are equal as JSON but not here. A body that is a plain string, like
      // the "text" row, must arrive with its quotes.
      EXPECT_EQ(recorded.body, sent.body.dump());
      EXPECT_EQ(recorded.headers.at("content-type"), "application/json");
    }
    // The config holds the id as "  inst-1  " and the header must carry it trimmed. The body of
    // the installation row above keeps the spaces, so the two places are not cleaned alike.
    EXPECT_EQ(recorded.headers.at("x-corvi-installation-id"), "inst-1");
    // `signed_in` puts the token into every row's config, so the sign-in commands are expected to
    // send it as well.
    EXPECT_EQ(recorded.headers.at("authorization"), "Bearer tok");
    // The first character is tested because comparing the pointer with "" would compare addresses.
    // `at` throws for a header that was not sent, which fails the test.
    if (*sent.header.first != '\0') EXPECT_EQ(recorded.headers.at(sent.header.first), sent.header.second);
  }
}

// One row: a call that must fail, and the error that must win.
struct Refused {
  const char* command;
  Json args;
  std::string error;  // the plain text, or the code of a backend command error
  // False gives the call a blank token. Where such a row still expects an error other than
  // "auth_required", it shows that this check runs before the one for sign-in.
  bool signed_in = true;
};

// The backend command error's code, or the plain text itself.
std::string refusal(const std::string& error) {
  // Two error forms come back from commands. "Invalid memory kind" is not JSON and is returned
  // whole, while an object with a "marker" member gives just its "code", such as "low_balance".
  // JSON without the marker also counts as plain text. The parse result must be tested first, as
  // the later conditions read through it.
  auto parsed = json_policy::parse(error);
  return parsed && parsed->is_object() && parsed->contains("marker") ? (*parsed)["code"].get<std::string>()
                                                                     : error;
}

// Many rows break two rules at once, and the expected error tells which check comes first.
// Reordering the checks in a command therefore fails here even if each of them still works.
TEST_F(BackendRequestsTest, RefusalsComeBeforeAnyRequestInTheirOrder) {
  // A request that passes the hand-off checks, so whatever a row changes in it is the sole cause
  // of the refusal.
  const Json start = {{"client", "corvi-desktop"},
                      {"handoffChallenge", "ch"},
                      {"handoffChallengeMethod", "S256"},
                      {"appVersion", "0.10.0"},
                      {"platform", "linux"}};
  // Each call works on a copy of `start`, so rows do not affect one another. `update` replaces
  // members of the same name and adds new ones, such as "intent".
  const auto start_with = [&](Json changes) {
    Json request = start;
    request.update(changes);
    return Json{{"request", request}};
  };
  // In the first row both the client and the "s256" method are wrong, and the client's message
  // must win. Likewise the manifest row with a bad skill id and the version ".." must name
  // skillId. Some rows sit close to accepted input: "memory-0" is refused although the test above
  // sends "memory-0A9f", and "Dock" although it sends "dock". The last three have nothing wrong
  // but the missing sign-in.
  const Refused cases[] = {
      // The hand-off's checks, each in its turn, before the client.
      {"backend_desktop_olvane_start", start_with({{"client", "other"}, {"handoffChallengeMethod", "s256"}}),
       "Unsupported Olvane desktop auth client."},
      {"backend_desktop_olvane_start", start_with({{"handoffChallengeMethod", "plain"}, {"platform", ""}}),
       "Olvane desktop auth requires an S256 handoff challenge."},
      {"backend_desktop_olvane_start", start_with({{"handoffChallenge", "  "}}),
       "Olvane desktop auth requires an S256 handoff challenge."},
      {"backend_desktop_olvane_start", start_with({{"platform", " "}, {"intent", "Login"}}),
       "Olvane desktop auth requires app version and platform metadata."},
      {"backend_desktop_olvane_start", start_with({{"intent", " login"}}),
       "Unsupported Olvane desktop auth intent."},
      {"backend_desktop_olvane_start",
       start_with({{"intent", "register"}, {"passwordRecovery", true}, {"claimExistingCorviProfile", true}}),
       "Olvane password recovery requires login intent."},
      {"backend_desktop_olvane_start",
       start_with({{"passwordRecovery", true}, {"claimExistingCorviProfile", true}}),
       "A Corvi profile claim requires an ordinary Olvane login."},
      {"backend_desktop_olvane_start",
       start_with({{"intent", "register"}, {"claimExistingCorviProfile", true}}),
       "A Corvi profile claim requires an ordinary Olvane login."},
      {"backend_desktop_olvane_session",
       {{"sessionId", " "}, {"handoffVerifier", ""}},
       "Olvane sign-in session id is empty."},
      {"backend_desktop_olvane_session",
       {{"sessionId", "s"}, {"handoffVerifier", "  "}},
       "Olvane sign-in handoff verifier is empty."},
      {"backend_desktop_olvane_session",
       {{"sessionId", "s"}, {"handoffVerifier", "a\nb"}},
       "Olvane sign-in handoff verifier is invalid."},
      {"backend_desktop_olvane_session",
       {{"sessionId", "s"}, {"handoffVerifier", "a\x7f"}},
       "Olvane sign-in handoff verifier is invalid."},
      {"backend_desktop_olvane_exchange",
       {{"request", {{"sessionId", "s"}, {"ticket", "   "}, {"exchangeRequestId", "e"}}},
        {"handoffVerifier", ""}},
       "Olvane sign-in exchange request is incomplete."},
      // Orders are checked whole before the client, with or without sign-in.
      {"backend_create_billing_order",
       {{"request", {{"clientRequestId", "a/b"}, {"paymentType", "card"}}}},
       "invalid_argument",
       false},
      {"backend_create_billing_order",
       {{"request", {{"clientRequestId", std::string(129, 'a')}, {"customCredits", 5000}}}},
       "invalid_argument"},
      {"backend_create_billing_order",
       {{"request", {{"clientRequestId", "r"}, {"paymentType", "Alipay"}, {"customCredits", 5000}}}},
       "payment_type_unsupported"},
      {"backend_get_billing_order", {{"orderId", "  "}}, "invalid_argument", false},
      {"backend_register_session_turn", {{"sessionId", " s"}, {"turnId", "t"}}, "invalid_argument", false},
      {"backend_register_session_turn",
       {{"sessionId", std::string(201, 's')}, {"turnId", "t"}},
       "invalid_argument"},
      // Checks after the client, before the token.
      {"backend_patch_profile",
       {{"request", {{"nickname", nullptr}}}},
       "profile patch did not include any fields",
       false},
      {"backend_patch_conversation",
       {{"request", {{"id", "  "}, {"title", "t"}}}},
       "missing conversation id"},
      {"backend_patch_conversation",
       {{"request", {{"id", "c"}, {"status", nullptr}}}},
       "conversation patch did not include any fields"},
      {"backend_delete_attachment",
       {{"request", {{"attachmentId", ".."}}}},
       "attachmentId contains an unsafe path segment.",
       false},
      {"backend_submit_feedback",
       {{"request", {{"type", "bug"}, {"message", " \n "}}}},
       "feedback.message is required.",
       false},
      {"backend_memory_request", {{"method", "POST"}, {"kind", "Dock"}}, "Invalid memory kind", false},
      {"backend_memory_request", {{"method", "GET"}, {"kind", "memory-0"}}, "Invalid memory kind"},
      {"backend_memory_request",
       {{"method", "GET"}, {"kind", "memory-" + std::string(1026, 'a')}},
       "Invalid memory kind"},
      {"backend_memory_request", {{"method", "get"}}, "Invalid memory method"},
      {"backend_get_vadudoze_manifest",
       {{"skillId", "a%2Fb"}, {"version", ".."}},
       "skillId contains an unsafe path segment.",
       false},
      {"backend_get_vadudoze_manifest",
       {{"skillId", "a"}, {"version", "1 0"}},
       "version contains an unsafe path segment."},
      {"backend_post_app_config_state",
       {{"request", {{"configVersion", "  "}}}},
       "configVersion is required.",
       false},
      // The login guard.
      {"backend_get_models", Json::object(), "auth_required", false},
      {"backend_upload_profile_avatar",
       {{"request", {{"filename", "a.png"}, {"mimeType", "image/png"}, {"bytes", {1}}}}},
       "auth_required",
       false},
      {"backend_register_installation", {{"request", Json::object()}}, "auth_required", false},
  };
  for (const Refused& refused : cases) {
    SCOPED_TRACE(refused.command + (" " + refused.args.dump()));
    Json args = refused.args;
    // The signed-out case passes a token of two spaces instead of leaving it out, so these rows
    // also require a blank token to count as none. Both branches are spelled as optionals to give
    // the conditional one type.
    args["config"] =
        config(refused.signed_in ? std::optional<std::string>("tok") : std::optional<std::string>("  "));
    auto answer = call(refused.command, args);
    // A row that is accepted ends the test here, since a successful result has no error to read.
    ASSERT_FALSE(answer);
    EXPECT_EQ(refusal(answer.error()), refused.error);
  }
  // One check after the loop covers all the rows, because nothing in this test is meant to reach
  // the server.
  EXPECT_TRUE(server_.requests().empty());
}

// Shows the order between reading the config, reading the arguments and a command's own checks, by
// giving calls that are wrong in more than one of them.
TEST_F(BackendRequestsTest, ConfigurationAndArgumentsAreReadFirst) {
  Json bad = config("tok");
  // A blank installation id is enough to make the config invalid; its other members stay good.
  bad["installationId"] = " ";
  // A bad configuration comes before the command's own checks, except
  // where the input is checked before any client exists.
  EXPECT_EQ(refusal(call("backend_get_vadudoze_skill", {{"config", bad}, {"skillId", ".."}}).error()),
            "invalid_configuration");
  // An empty configVersion has its own refusal, "configVersion is required.", so getting the
  // configuration error proves the config was looked at first.
  EXPECT_EQ(
      refusal(call("backend_post_app_config_state", {{"config", bad}, {"request", {{"configVersion", ""}}}})
                  .error()),
      "invalid_configuration");
  // The same bad config, but here the blank order id must be reported: this command checks its
  // input before the config.
  EXPECT_EQ(refusal(call("backend_get_billing_order", {{"config", bad}, {"orderId", ""}}).error()),
            "invalid_argument");
  // Also input first. This error is plain text, so it is compared without `refusal`.
  EXPECT_EQ(
      call("backend_desktop_olvane_session", {{"config", bad}, {"sessionId", ""}, {"handoffVerifier", "v"}})
          .error(),
      "Olvane sign-in session id is empty.");

  // Values of the wrong type or range, which must be refused while the arguments are read.
  // 4294967296 is one more than the expectedVersion that the first test sends successfully, and
  // 256 is one more than a byte holds. Others have a missing member, an unknown one ("x"), or a
  // number where a boolean belongs (page).
  const std::pair<const char*, Json> malformed[] = {
      {"backend_get_credits", {{"request", {{"limit", -1}}}}},
      {"backend_image_library_settings", {{"settings", {{"contribute", true}, {"scope", "Shared"}}}}},
      {"backend_image_library_settings",
       {{"settings", {{"contribute", true}, {"scope", "shared"}, {"x", 1}}}}},
      {"backend_patch_conversation", {{"request", {{"id", "c"}, {"expectedVersion", 4294967296}}}}},
      {"backend_list_conversations", {{"page", 1}}},
      {"backend_upload_profile_avatar", {{"request", {{"filename", "a"}, {"bytes", {256}}}}}},
      {"backend_submit_feedback", {{"request", {{"message", "m"}}}}},
      {"backend_sync_vadudoze", {{"request", Json::object()}, {"installed", Json::object()}}},
      {"backend_get_latest_release", {{"request", {{"currentBuild", 1.5}}}}},
      {"backend_post_app_config_state", {{"request", {{"configVersion", nullptr}}}}},
      {"backend_register_installation", {{"request", {{"platform", 5}}}}},
      {"backend_desktop_olvane_start", {{"request", {{"client", "corvi-desktop"}}}}},
  };
  for (const auto& [command, args] : malformed) {
    SCOPED_TRACE(command);
    // The table is const, so the config goes into a copy. It is a good one, which leaves the
    // arguments as the only thing to refuse.
    Json with_config = args;
    with_config["config"] = config("tok");
    // Only the part naming the command is matched, since the rest of the message varies with the
    // field. That part also tells this refusal apart from those of the commands' own checks, which
    // lack it.
    EXPECT_THAT(call(command, with_config).error(), HasSubstr(fmt::format("of command `{}`", command)));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BackendRequestsTest, ServerFailuresReachTheInterfaceInTheBackendErrorForm) {
  // The scripted error needs cleaning in three ways: its code has spaces around it, the balance is
  // a whole number, and minimumRequired is text where a number is expected.
  server_.script(
      "POST", "/api/billing/orders",
      {.status = 402,
       .body = R"({"error":{"code":" low_balance ","details":{"balance":3,"minimumRequired":"x"}}})"});
  auto order = signed_in("backend_create_billing_order",
                         {{"request", {{"clientRequestId", "r1"}, {"customAmountMinor", 1000}}}});
  // The whole string is compared. The code is trimmed, 3 comes out as 3.0, and minimumRequired is
  // gone because "x" is no number. The original message is not passed on; the text is made from
  // the status and code.
  EXPECT_EQ(
      order.error(),
      R"({"code":"low_balance","details":{"balance":3.0},"marker":"corvi_backend_command_error_v1",)"
      R"("message":"Corvi-Server backend returned 402 (low_balance).","retryable":false,"status":402})");

  // Unguarded probes fail the same way, and go out without a bearer token.
  server_.script("GET", "/ready", {.status = 503, .body = ""});
  // Here the config has no token member at all; the marketplace call below passes a blank one.
  // Both must go out without the authorization header.
  auto ready = call("backend_get_ready", {{"config", config()}});
  const Json error = Json::parse(ready.error());
  // The scripted body is empty, so the code has to follow from the status alone. A 503 is marked
  // as worth retrying, unlike the 402 above.
  EXPECT_EQ(error["code"], "server_error");
  EXPECT_EQ(error["status"], 503);
  EXPECT_EQ(error["retryable"], true);
  EXPECT_FALSE(server_.requests().back().headers.contains("authorization"));
  ASSERT_TRUE(call("backend_get_plugin_marketplace", {{"config", config(" ")}}));
  EXPECT_FALSE(server_.requests().back().headers.contains("authorization"));

  // The pattern matches exactly one path segment after "attachments".
  server_.script("DELETE", "/api/attachments/[^/]+", {.status = 200, .body = ""});
  // An empty body on a successful status is an answer of null, not a failure to parse JSON.
  EXPECT_EQ(*signed_in("backend_delete_attachment", {{"request", {{"attachmentId", "a"}}}}), nullptr);
}

TEST_F(BackendRequestsTest, UploadsSendOneFormWithEscapedNames) {
  // A quote or line end in a file name must not break the part's header.
  auto avatar = signed_in(
      "backend_upload_profile_avatar",
      {{"request", {{"filename", "me\"x\r\n.png"}, {"mimeType", " image/png "}, {"bytes", {0, 255}}}}});
  ASSERT_TRUE(avatar) << avatar.error();
  RecordedRequest recorded = server_.requests().back();
  // Stops before `parts[0]` is read from an empty list.
  ASSERT_EQ(recorded.parts.size(), 1u);
  EXPECT_EQ(recorded.parts[0].name, "file");
  // The quote becomes %22, while the carriage return and the line feed each become an underscore.
  EXPECT_EQ(recorded.parts[0].file_name, "me%22x__.png");
  EXPECT_EQ(recorded.parts[0].content_type, "image/png");
  // The length is given because the content starts with a zero byte; built from the literal alone,
  // the string would be empty.
  EXPECT_EQ(recorded.parts[0].content, std::string("\0\xff", 2));

  // The first row has both a bad name and no bytes, and the name must be reported. The third shows
  // that the type is matched by case, and the last that a missing type is refused like a wrong
  // one.
  const std::pair<Json, std::string> avatar_refusals[] = {
      {{{"filename", "..."}, {"bytes", Json::array()}}, "avatar filename is empty"},
      {{{"filename", "a"}, {"bytes", Json::array()}, {"mimeType", "image/png"}}, "avatar image is empty"},
      {{{"filename", "a"}, {"bytes", {1}}, {"mimeType", "IMAGE/PNG"}},
       "avatar upload requires an image mime type"},
      {{{"filename", "a"}, {"bytes", {1}}}, "avatar upload requires an image mime type"},
  };
  for (const auto& [request, error] : avatar_refusals)
    EXPECT_EQ(signed_in("backend_upload_profile_avatar", {{"request", request}}).error(), error);
  // "image/" gets past the check for an image type but is not a complete MIME type. Only the start
  // of the message is fixed here, leaving the detail after it free.
  EXPECT_THAT(signed_in("backend_upload_profile_avatar",
                        {{"request", {{"filename", "a"}, {"bytes", {1}}, {"mimeType", "image/"}}}})
                  .error(),
              ::testing::StartsWith("invalid avatar mime type: "));

  // The folder must exist first: an output file stream creates no parent folders and would fail
  // without a word.
  std::filesystem::create_directories(attachments());
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // upload reads it.
  std::ofstream(attachments() / "shot.png") << "PNG";
  auto upload =
      signed_in("backend_upload_attachment", {{"request",
                                               {{"localPath", (attachments() / "shot.png").string()},
                                                {"filename", "a/b:c.bin"},
                                                {"mimeType", "file"}}}});
  ASSERT_TRUE(upload) << upload.error();
  recorded = server_.requests().back();
  ASSERT_EQ(recorded.parts.size(), 2u);
  EXPECT_EQ(recorded.parts[0].name, "file");
  // The name comes from the request, not from shot.png on disk, and the slash and the colon each
  // become an underscore.
  EXPECT_EQ(recorded.parts[0].file_name, "a_b_c.bin");
  // The type "file" is accepted but leaves the part without a content type. Written "File" it is
  // refused, as checked further down.
  EXPECT_EQ(recorded.parts[0].content_type, "");
  EXPECT_EQ(recorded.parts[0].content, "PNG");
  EXPECT_EQ(recorded.parts[1].name, "purpose");
  EXPECT_EQ(recorded.parts[1].content, "responses_input");

  // Counted after the accepted uploads, so the comparison at the end shows that none of the
  // refused attachments was sent.
  const std::size_t sent = server_.requests().size();
  std::ofstream(home_.dir.path() / "outside.png") << "secret";
  // The link's own path is inside the attachments folder and its target is not. It must be
  // refused, so the check has to follow the link instead of comparing the path as given.
  std::filesystem::create_symlink(home_.dir.path() / "outside.png", attachments() / "link.png");
  // The first row has no path and an unusable name, and the path is reported first. The
  // attachments folder itself is refused too, with the same message as a file outside it. The last
  // row has a good path, so the name is the only thing wrong.
  const std::pair<Json, std::string> attachment_refusals[] = {
      {{{"localPath", ""}, {"filename", "..."}}, "attachment was not found in the Corvi attachments folder"},
      {{{"localPath", (home_.dir.path() / "outside.png").string()}, {"filename", "a"}},
       "refusing attachment outside the allowed root."},
      {{{"localPath", (attachments() / "link.png").string()}, {"filename", "a"}},
       "refusing attachment outside the allowed root."},
      {{{"localPath", attachments().string()}, {"filename", "a"}},
       "refusing attachment outside the allowed root."},
      {{{"localPath", (attachments() / "shot.png").string()}, {"filename", " . "}},
       "attachment filename is empty"},
  };
  for (const auto& [request, error] : attachment_refusals)
    EXPECT_EQ(signed_in("backend_upload_attachment", {{"request", request}}).error(), error);
  EXPECT_THAT(
      signed_in(
          "backend_upload_attachment",
          {{"request",
            {{"localPath", (attachments() / "shot.png").string()}, {"filename", "a"}, {"mimeType", "File"}}}})
          .error(),
      ::testing::StartsWith("invalid attachment mime type: "));
  EXPECT_EQ(server_.requests().size(), sent);
}

TEST_F(BackendRequestsTest, FeedbackCarriesTheMachinesOwnFacts) {
  ASSERT_TRUE(
      signed_in("backend_submit_feedback", {{"request",
                                             {{"type", " issue "},
                                              {"title", "  "},
                                              {"message", "  it broke  "},
                                              {"screenshotAttachmentIds", Json::array()},
                                              {"context", {{"route", "/chat"}, {"native", "spoofed"}}}}}}));
  Json body = last_body();
  // " issue " is trimmed and then sent under the server's word for it.
  EXPECT_EQ(body["type"], "bug");
  // A blank title is left out of the body. The empty list of screenshots below is still sent,
  // because the request gave it, while attachmentIds was not given and must not appear.
  EXPECT_FALSE(body.contains("title"));
  EXPECT_FALSE(body.contains("attachmentIds"));
  EXPECT_EQ(body["message"], "it broke");
  EXPECT_EQ(body["screenshotAttachmentIds"], Json::array());
  EXPECT_EQ(body["context"]["route"], "/chat");
  // The request's context claimed "native" for itself with a plain string. The application's own
  // object must replace it, while the other members, such as the route, stay.
  EXPECT_EQ(body["context"]["native"]["platform"], platform::os_name());
  EXPECT_EQ(body["context"]["native"]["arch"], platform::arch_name());
  EXPECT_EQ(body["context"]["native"]["appVersion"], build_config::kVersion);

  // Matching depends on case, so "Bug" is not recognised and goes out as "other", as an empty type
  // does. The first element names std::pair so that the list gets its element type from it; the
  // bare braces after it could not supply one.
  for (const auto& [type, sent] : {std::pair{"request", "feature"}, {"Bug", "other"}, {"", "other"}}) {
    // Without this stop, `last_body` would return the previous round's request when a call fails.
    ASSERT_TRUE(signed_in("backend_submit_feedback",
                          {{"request", {{"type", type}, {"message", "m"}, {"context", Json::array({1})}}}}));
    body = last_body();
    EXPECT_EQ(body["type"], sent);
    // A context that is not an object cannot take the "native" member beside its own, so the array
    // is expected under "clientContext".
    EXPECT_EQ(body["context"]["clientContext"], Json::array({1}));
  }
}

}  // namespace
