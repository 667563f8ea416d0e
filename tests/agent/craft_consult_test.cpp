// Craft advice through the whole application: the consult reaches the fake
// server with the session's token and a composition summary, renews a
// missing token once through the interface, and degrades to the fallback
// advice when the server fails or is slow.

#include <future>

#include "agent/craft_tools.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "host_fixture.h"

namespace {

using namespace host_fixture;

// The consult is tested in two ways: consult() calls the tool directly on the test's thread, while
// the renewal test sends it through the sidecar. Both need start() first, because the token comes
// from the session and not from the context.
class CraftConsult : public HostRequests {
 protected:
  fake_corvi_server::FakeCorviServer server;
  // Kept from start(), because an answer to a renewal has to name the generation of the session it
  // belongs to.
  std::uint64_t generation = 0;
  // Serves both as the configuration of the session and as the context of a direct consult.
  // Changing it after start() affects the direct calls alone.
  Json context;

  // The base class starts the sidecar, which start() needs. The context is filled in last because
  // it takes the server's address.
  void SetUp() override {
    HostRequests::SetUp();
    ASSERT_TRUE(server.running());
    // No runtime runs in these tests, so there is no composition to read; a short limit keeps the
    // summary from holding up a consult.
    tools_state.config.craft_snapshot = 50ms;
    tools_state.config.auth_refresh_wait = 5s;
    context = {
        {"serverUrl", server.base_url()}, {"model", "m"}, {"installationId", "i"}, {"accountId", "acc-1"}};
  }
  // Without a token the key is left out altogether, which is how the renewal test begins.
  void start(std::optional<std::string> token) {
    Json config = context;
    if (token) config["sessionToken"] = *token;
    generation = start_session("s1", config);
  }
  // craft is added only when given, so the default event has no such key, which is different from
  // a null one.
  static Json event(Json arguments, Json craft = nullptr) {
    Json payload = {{"requestId", "q1"}, {"toolName", "consult_craft"}, {"arguments", std::move(arguments)}};
    if (!craft.is_null()) payload["craft"] = std::move(craft);
    return Json{{"sessionId", "s1"}, {"runId", "r1"}, {"payload", std::move(payload)}};
  }
  // Blocks until the advice is there. A test that has to answer a renewal in the meantime cannot
  // use it, since it would be waiting on itself.
  Result<Json> consult(const Json& arguments = {{"question", "How do I key this shot?"}},
                       Json craft = nullptr) {
    return craft_tools::execute_craft_tool(app.handle(), event(arguments, std::move(craft)), context);
  }
  std::vector<fake_corvi_server::RecordedRequest> posts() {
    std::vector<fake_corvi_server::RecordedRequest> found;
    for (auto& request : server.requests())
      if (request.path == "/api/craft/consult") found.push_back(std::move(request));
    return found;
  }
  // Answers the session's `nth` renewal request.
  void answer_refresh(const std::string& token, std::size_t nth = 0) {
    // The events of a test pile up, so the second renewal is found by skipping the first. The
    // answer repeats the control's own ID, which ties it to the consult that waits.
    Json control = harness_event("host.control", "s1", nth);
    ASSERT_EQ(control["payload"]["kind"], "auth.refresh");
    EXPECT_EQ(*call("harness_control_result", {{"sessionId", "s1"},
                                               {"generation", generation},
                                               {"controlId", control["payload"]["controlId"]},
                                               {"output", {{"sessionToken", token}}}}),
              Json());
  }
};

TEST_F(CraftConsult, AnswersWithTheServersAdviceAndTheLocalSummary) {
  start("tok");
  // The scripted answer has an aeState of its own, so the test can tell whether the local summary
  // takes its place.
  server.script("POST", "/api/craft/consult",
                {.body = R"({"aeState":{"server":true},"text":"Pre-compose."})"});
  // An agent that is no text is not passed on: the request names "main" instead. The list of
  // advice already given is empty because craft has none.
  const auto answer = consult({{"question", "How?"}, {"scope", "keying"}}, Json{{"agent", 3}});
  ASSERT_TRUE(answer) << answer.error();
  // The runtime is not running here: the summary is empty and replaces the server's.
  EXPECT_EQ(*answer, (Json{{"ok", true}, {"data", {{"aeState", Json::object()}, {"text", "Pre-compose."}}}}));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1U);
  // The context holds no token, so this one was taken from the session.
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer tok");
  EXPECT_TRUE(json_policy::same(*json_policy::parse(sent[0].body),
                                Json::parse(R"({"aeState":{},"agent":"main","alreadyGiven":[],
                                                "question":"How?","scope":"keying"})")));
}

TEST_F(CraftConsult, FailuresAndSlowAnswersGiveTheFallbackAdvice) {
  start("tok");
  server.script("POST", "/api/craft/consult", {.status = 503, .body = R"({"code":"unavailable"})"});
  EXPECT_EQ(*consult(), craft_tools::unavailable_advice());
  // The request succeeds but its body is no object, which counts as a failure just as the 503
  // does.
  server.script("POST", "/api/craft/consult", {.body = "[1]"});
  EXPECT_EQ(*consult(), craft_tools::unavailable_advice());

  // The consult may take 200 ms while the server holds its answer back for 3 s. Finishing in under
  // 2 s shows that the limit ended the wait and not the server.
  tools_state.config.craft_consult = 200ms;
  server.script("POST", "/api/craft/consult", {.body = "{}", .head_delay = 3s});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(*consult(), craft_tools::unavailable_advice());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // The local account never reaches the server; bad arguments are refused.
  const std::size_t before = posts().size();
  // An account ID that is no text is treated like the local account, so the consult falls back
  // without a request.
  context["accountId"] = 7;
  EXPECT_EQ(*consult(), craft_tools::unavailable_advice());
  EXPECT_EQ(posts().size(), before);
  context["accountId"] = "acc-1";
  // 2000 characters is the longest question accepted; the first case below adds one and is
  // refused.
  const std::string units2000(2000, 'q');
  // Checks that the arguments are accepted, nothing more: the fallback advice is a success too, so
  // the state of the server does not matter here.
  EXPECT_TRUE(consult({{"question", units2000}}));
  // Refused are a question too long or blank, a scope that is null or 101 characters long, and an
  // unknown field. As with a topic hint, a null scope is not the same as none.
  for (const Json& arguments :
       {Json{{"question", units2000 + "q"}}, Json{{"question", "  "}},
        Json{{"question", "a"}, {"scope", nullptr}},
        Json{{"question", "a"}, {"scope", std::string(101, 's')}}, Json{{"question", "a"}, {"extra", 1}}})
    EXPECT_EQ(consult(arguments).error(), "Invalid Craft question") << arguments.dump();
}

TEST_F(CraftConsult, AMissingTokenIsRenewedOnceThroughTheInterface) {
  // An answer that missed its renewal would end the exchange only after the
  // journal wait gives up.
  tools_state.config.auth_refresh_wait = tools_state.config.craft_consult = 60s;
  start(std::nullopt);
  // Goes through the sidecar, so the consult runs in the application and leaves the test's thread
  // free to answer the renewal.
  const auto request = [&](const std::string& id) {
    emit("s1", "r-" + id,
         {invoke({{"requestId", id},
                  {"toolName", "consult_craft"},
                  {"target", "core"},
                  {"arguments", {{"question", "q"}}}})});
  };
  request("c1");
  answer_refresh("fresh");
  // The fallback advice carries "unavailable" in its data; its absence shows that the server's
  // answer came through.
  EXPECT_FALSE(received("tool.result", "requestId", "c1")["output"]["data"].contains("unavailable"));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1U);  // the client refused the first call itself
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer fresh");

  // A blank renewal ends the exchange with no second POST.
  server.script("POST", "/api/craft/consult", {.status = 401, .body = R"({"code":"unauthorized"})"});
  request("c2");
  answer_refresh("  ", 1);
  EXPECT_TRUE(json_policy::same(received("tool.result", "requestId", "c2")["output"],
                                craft_tools::unavailable_advice()));
  // One request from each exchange: the first after its renewal, the second before. Blank text
  // does not count as a token, so nothing was repeated.
  EXPECT_EQ(posts().size(), 2U);
}

TEST(CraftSummary, SummarisesTheCompositionTree) {
  const auto tree = [](Json comp, Json layers) {
    return Json{{"comp", std::move(comp)}, {"layers", std::move(layers)}};
  };
  const Json comp = {{"numLayers", 2}, {"width", 1920}, {"height", 1080}, {"frameRate", 23.976}};
  // A layer count that is negative, not an integer or at odds with the list gives an empty
  // summary. A flag is true once a layer shows it, false if all layers report the property, and
  // otherwise left out: a layer without a type leaves hasText open. A light counts as 3D without
  // saying so. comp needs usable numbers for width, height and frame rate, so a width of 0 or the
  // text "24" drops it.
  const std::pair<Json, Json> cases[] = {
      {tree({{"numLayers", 2}}, Json::array({Json::object(), Json::object(), Json::object()})),
       Json::object()},
      {tree({{"numLayers", 2.0}}, Json::array({Json::object(), Json::object()})), Json::object()},
      {tree({{"numLayers", -1}}, Json::array()), Json::object()},
      {tree({{"numLayers", 0}}, Json::array()),
       {{"layerCount", 0},
        {"hasText", false},
        {"hasCamera", false},
        {"is3D", false},
        {"hasExpressions", false}}},
      {tree(comp, Json::array(
                      {Json{{"type", "av"}, {"threeD", false}}, Json{{"type", "text"}, {"threeD", false}}})),
       {{"layerCount", 2},
        {"hasText", true},
        {"hasCamera", false},
        {"is3D", false},
        {"comp", {{"w", 1920}, {"h", 1080}, {"fps", 23.976}}}}},
      {tree({{"numLayers", 2}, {"width", 0}, {"height", 1080}, {"frameRate", 24}},
            Json::array({Json{{"threeD", false}}, Json{{"type", "light"}, {"expressionProperties", {"p"}}}})),
       {{"layerCount", 2}, {"is3D", true}, {"hasExpressions", true}}},
      {tree({{"numLayers", 1}, {"width", 10}, {"height", 10}, {"frameRate", "24"}},
            Json::array({Json{{"type", "av"}}})),
       {{"layerCount", 1}, {"hasText", false}, {"hasCamera", false}}},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(craft_tools::craft_comp_from_tree(input), expected) << input.dump();
}

}  // namespace
