// A prompt becomes one agent turn in corvi-desktop's real window, against the
// stand-in harness sidecar, the stand-in runtime and the fake Corvi-Server:
// the answer streams in and the tool call the interface answers completes.
// No view sends prompts yet, so a page script drives the turn through the
// developer hook.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;

constexpr const char* kEmail = "agent.user@corvi.local";

void sign_in(test_support::WebDriverSession& session, const std::string& code) {
  // The email form sits behind a disclosure: open it until the form shows, so
  // a click that lands before the page is interactive is simply repeated.
  ASSERT_FALSE(shown(session, "[data-testid=sign-in-screen] button[aria-expanded]").empty());
  const Json opened = poll_for(Json(true), [&] {
    return session
        .execute(
            "const toggle = document.querySelector('[data-testid=sign-in-screen] button[aria-expanded]');"
            "if (toggle && toggle.getAttribute('aria-expanded') !== 'true') toggle.click();"
            "return document.querySelector('input[name=email]') !== null;")
        .value_or(Json(false));
  });
  ASSERT_EQ(opened, Json(true));
  for (const auto& [css, typed] : {std::pair<std::string, std::string>{"input[name=email]", kEmail},
                                   {"input[name=password]", code},
                                   {"form button[type=submit]", ""}}) {
    const std::string element = shown(session, css);
    const Status done = typed.empty() ? session.click(element) : session.type(element, typed);
    ASSERT_TRUE(done) << css << ": " << done.error();
  }
  ASSERT_FALSE(shown(session, "[data-testid=signed-in]").empty());
}

// The finished turn as the page saw it: null while it runs.
Json turn_outcome(test_support::WebDriverSession& session) {
  return session.execute("return window.turnOutcome ?? null").value_or(Json("unreadable"));
}

TEST(AgentTurnWindow, APromptStreamsAnAnswerAndCompletesAToolCall) {
  fake_corvi_server::FakeCorviServer server({.demo_email = kEmail});
  ASSERT_TRUE(server.running());
  PrivateFolders folders;
  test_support::shared_display();
  auto env = folders.env();
  env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
  auto started_app = test_support::WebDriverSession::start(test_support::kGuiProgram, {}, env);
  ASSERT_TRUE(started_app) << started_app.error();
  auto session = std::move(*started_app);

  // Developer mode and the stand-in server, as a developer's stored settings.
  const auto stored = session->execute(R"js(
    localStorage.setItem('corvi.desktop.settings.v1',
                         JSON.stringify({ developerMode: true, backendBaseUrl: arguments[0] }));
    location.reload();
    return true;
  )js",
                                       Json::array({server.base_url()}));
  ASSERT_EQ(stored, Json(true)) << (stored ? stored->dump() : stored.error());
  // Only the reloaded page, in developer mode, has the hook.
  EXPECT_EQ(
      poll_for(Json(true),
               [&] { return session->execute("return !!window.__CORVI_AGENT__").value_or(Json(false)); }),
      Json(true));
  ASSERT_FALSE(shown(*session, "[data-testid=sign-in-screen]").empty());
  test_support::use_server(*session, server.base_url());
  sign_in(*session, server.demo_code());

  const auto started = session->execute(R"js(
    window.turnOutcome = null;
    window.turnEvents = [];
    window.__CORVI_BRIDGE__.listen('corvi-harness-event', (e) => window.turnEvents.push(e.payload));
    window.__CORVI_AGENT__.startTurn('Rename the title layer').then(
      (result) => { window.turnOutcome = { events: result.events }; },
      (error) => { window.turnOutcome = { error: String(error?.message ?? error) }; });
    return true;
  )js");
  ASSERT_EQ(started, Json(true)) << (started ? started->dump() : started.error());

  const Json outcome = poll_for(Json(true), [&] { return Json(turn_outcome(*session) != Json(nullptr)); });
  ASSERT_EQ(outcome, Json(true));
  const Json result = turn_outcome(*session);
  ASSERT_TRUE(result.contains("events")) << result.dump();
  const Json& events = result["events"];

  int deltas = 0;
  Json context_result;
  Json answer;
  std::string last_type;
  for (const Json& event : events) {
    const std::string type = event.value("type", "");
    last_type = type;
    if (type == "conversation.message.delta") ++deltas;
    if (type == "conversation.message") answer = event;
    if (type == "tool.completed" && event.value("callId", "").ends_with("-corvi_hook_context"))
      context_result = event;
  }
  EXPECT_GT(deltas, 3) << "the opening streams word by word: " << events.dump();
  EXPECT_FALSE(context_result.is_null()) << "the context tool call completes: " << events.dump();
  ASSERT_TRUE(answer.is_object()) << events.dump();
  const std::string text = answer.value("text", "");
  EXPECT_NE(text.find("Let me look at your project before I answer \"Rename the title layer\"."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("I have the turn context too."), std::string::npos) << text;
  // The runtime tool call runs on the host side, against the stand-in runtime.
  EXPECT_NE(text.find("The open project is Untitled Project."), std::string::npos) << text;
  EXPECT_EQ(last_type, "task.completed") << events.dump();

  // The native side saw the session start and the turn sent by the page.
  const Json heard = session->execute("return window.turnEvents.map((e) => e.type)").value_or(Json());
  EXPECT_NE(std::find(heard.begin(), heard.end(), Json("session.ready")), heard.end()) << heard.dump();

  test_support::save_screenshot(*session, "corvi-desktop-agent-turn.png");
}

}  // namespace
