/*
 * Checks the envelopes that report a tool call's outcome, whether taken from the runtime's result
 * or built here for a failure. A result is searched for an envelope first, and one without any
 * turns into a failure whose outcome is unknown. JSON-RPC errors and an unavailable runtime have
 * builders of their own, which also state whether the call may have started. The failures built
 * here share one shape, checked by a common helper, while each test checks the codes, hints and
 * messages. Start instants are passed in, which lets the tests control the measured duration.
 */
#include <gtest/gtest.h>

#include "common/json_policy.h"
#include "runtime/tool_envelopes.h"

namespace {

using namespace std::chrono_literals;
using tool_envelopes::envelope_from_tool_result;
using tool_envelopes::rpc_error_envelope;
using tool_envelopes::runtime_unavailable_envelope;

// Takes valid JSON only, as the parse result is dereferenced without a check.
Json parse_json(std::string_view text) {
  return *json_policy::parse(text);
}

// What every envelope built on this side holds.
void expect_desktop_failure(const Json& envelope, std::string_view tool_name) {
  // The five keys are ok, toolName, summary, error and execution. Each is read below with at(),
  // which throws when a key is missing, so the count also rules out extra keys.
  EXPECT_EQ(envelope.size(), 5u) << envelope;
  EXPECT_EQ(envelope.at("ok"), false);
  EXPECT_EQ(envelope.at("toolName"), tool_name);
  EXPECT_EQ(envelope.at("summary"), envelope.at("error").at("message"));
  EXPECT_TRUE(envelope.at("execution").at("requestId").is_null());
  // True only for a number stored as unsigned; a duration kept in a signed type fails here even
  // when it is positive.
  EXPECT_TRUE(envelope.at("execution").at("durationMs").is_number_unsigned());
  EXPECT_FALSE(envelope.contains("data"));
}

TEST(ToolEnvelopes, TakesTheRuntimesOwnEnvelope) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string_view result;
    std::string_view envelope;
  };
  // An envelope needs a boolean ok: the text "yes" disqualifies the structured content, and the
  // search moves on to the content items. There an image and a text item without text are passed
  // over before the third item matches.
  const Case cases[] = {
      // A failure the runtime reports itself is passed on; only the tool name is settled.
      {R"({"structuredContent":{"ok":false,"error":{"code":"AE_NO_PROJECT"},"extra":1}})",
       R"({"ok":false,"error":{"code":"AE_NO_PROJECT"},"extra":1,"toolName":"get_project_info"})"},
      {R"({"structuredContent":{"ok":true,"toolName":"other"}})", R"({"ok":true,"toolName":"other"})"},
      {R"({"structuredContent":{"ok":true,"toolName":""}})", R"({"ok":true,"toolName":"get_project_info"})"},
      {R"({"structuredContent":{"ok":true,"toolName":7}})", R"({"ok":true,"toolName":"get_project_info"})"},
      // Without a structured envelope, the first text item that is one.
      {R"({"structuredContent":{"ok":"yes"},"content":[{"type":"text","text":"{\"ok\":true,\"data\":1}"}]})",
       R"({"ok":true,"data":1,"toolName":"get_project_info"})"},
      {R"({"content":[{"type":"image","data":"x"},{"type":"text"},{"type":"text","text":"{\"ok\":false}"}]})",
       R"({"ok":false,"toolName":"get_project_info"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // The requested name fills in only when the envelope's own toolName is missing, empty or not a
    // text; "other" therefore stays. The start instant leaves no trace, as no execution block is
    // added.
    EXPECT_TRUE(json_policy::same(envelope_from_tool_result("get_project_info", parse_json(c.result), now),
                                  parse_json(c.envelope)));
  }
}

TEST(ToolEnvelopes, ResultWithoutEnvelopeIsAnUnknownOutcome) {
  const auto now = std::chrono::steady_clock::now();
  // 5000 characters in three distinct runs, so the expected message shows which part goes: the
  // first and last 1000 stay, and the 3000 between them are replaced by a note with their count.
  const std::string long_text = std::string(1000, 'a') + std::string(3000, 'b') + std::string(1000, 'c');
  // As long as the two kept ends together, so nothing is left to omit and the text must come
  // through whole.
  const std::string exact_text(2000, 'x');
  const std::string no_envelope = "Corvi Runtime returned a result without an envelope.";
  struct Case {
    Json result;
    std::string_view code;
    std::string message;
  };
  // The code follows isError, where only a JSON true gives TOOL_INTERNAL_ERROR. The message is the
  // trimmed text, even if it is JSON that lacks ok, and the stock sentence steps in when there is
  // no text or only white space.
  const Case cases[] = {
      {parse_json(R"({"content":[{"type":"text","text":"  boom \n"}],"isError":true})"),
       "TOOL_INTERNAL_ERROR", "boom"},
      {parse_json(R"({"content":[{"type":"text","text":"[1]"}],"isError":"true"})"), "INVALID_RUNTIME_RESULT",
       "[1]"},
      {parse_json(R"({"content":[{"type":"text","text":"{\"data\":1}"}]})"), "INVALID_RUNTIME_RESULT",
       R"({"data":1})"},
      {parse_json(R"({"content":[{"type":"text","text":" \n\n "}],"isError":true})"), "TOOL_INTERNAL_ERROR",
       no_envelope},
      {parse_json(R"({"content":[]})"), "INVALID_RUNTIME_RESULT", no_envelope},
      {parse_json("null"), "INVALID_RUNTIME_RESULT", no_envelope},
      {Json{{"content", {{{"type", "text"}, {"text", long_text}}}}}, "INVALID_RUNTIME_RESULT",
       std::string(1000, 'a') + "\n\n[... 3000 characters omitted ...]\n\n" + std::string(1000, 'c')},
      {Json{{"content", {{{"type", "text"}, {"text", exact_text}}}}}, "INVALID_RUNTIME_RESULT", exact_text},
  };
  for (const Case& c : cases) {
    // Cut to 200 characters to keep the trace of the long texts readable.
    SCOPED_TRACE(c.result.dump().substr(0, 200));
    const Json envelope = envelope_from_tool_result("render_comp", c.result, now);
    expect_desktop_failure(envelope, "render_comp");
    EXPECT_EQ(envelope.at("error").at("code"), c.code);
    EXPECT_EQ(envelope.at("error").at("message"), c.message);
    // The same for both codes: a result did come back, but it does not tell what the tool had
    // done, so the caller is sent to read the state before retrying.
    EXPECT_EQ(envelope.at("error").at("classification"), "unknown_outcome");
    EXPECT_EQ(envelope.at("error").at("hint"),
              "Read the current After Effects state before retrying; Corvi could not confirm the outcome.");
    EXPECT_FALSE(envelope.at("error").contains("details"));
    EXPECT_EQ(envelope.at("execution").at("outcome"), "unknown");
  }
}

TEST(ToolEnvelopes, JsonRpcErrorsAreClassifiedByCode) {
  // Set 1500 ms in the past to give durationMs a known lower bound. There is no upper bound to
  // check, as the test's own running time is added.
  const auto started = std::chrono::steady_clock::now() - 1500ms;
  struct Case {
    std::int64_t code;
    std::string_view message;
    std::string_view envelope_code;
    std::string_view classification;
    std::string_view outcome;
  };
  // Under -32602 the message decides: "unknown tool" or "not found", in any letter case, gives
  // UNKNOWN_TOOL, and other text means bad arguments that the caller can correct. The same words
  // under -32601 or -32603 have no such effect. Only -32603 leaves the outcome unknown here.
  const Case cases[] = {
      {-32601, "Method not found", "RUNTIME_PROTOCOL_ERROR", "fatal", "not_started"},
      {-32602, "MCP error -32602: Unknown Tool: nope", "UNKNOWN_TOOL", "fatal", "not_started"},
      {-32602, "layer NOT FOUND", "UNKNOWN_TOOL", "fatal", "not_started"},
      {-32602, "compName must be a string", "INVALID_TOOL_ARGUMENTS", "recoverable", "not_started"},
      {-32603, "not found", "RUNTIME_RPC_ERROR", "unknown_outcome", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Json envelope = rpc_error_envelope("find_layer", c.code, c.message, std::nullopt, started);
    expect_desktop_failure(envelope, "find_layer");
    const Json& error = envelope.at("error");
    EXPECT_EQ(error.at("code"), c.envelope_code);
    EXPECT_EQ(error.at("classification"), c.classification);
    EXPECT_EQ(envelope.at("execution").at("outcome"), c.outcome);
    EXPECT_EQ(error.at("message"), fmt::format("Corvi Runtime rejected the call: {}", c.message));
    EXPECT_EQ(error.at("hint"), "Check the tool name and arguments against tools/list before retrying.");
    // Missing error data is written as null, so rpcData is present either way.
    EXPECT_TRUE(json_policy::same(error.at("details"), Json{{"rpcCode", c.code}, {"rpcData", nullptr}}));
    EXPECT_GE(envelope.at("execution").at("durationMs").get<std::uint64_t>(), 1500u);
  }
  const Json with_data = rpc_error_envelope("x", -32000, "m", Json{{"why", 1}}, started);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(with_data.at("error").at("details").at("rpcData"), (Json{{"why", 1}}));
}

TEST(ToolEnvelopes, UnavailableRuntimeDiffersOnlyByOutcome) {
  // A start instant still ahead measures 0 ms, so the whole text can be compared.
  const auto now = std::chrono::steady_clock::now() + 1h;
  const Json before = runtime_unavailable_envelope("t", "Corvi Runtime is stopped.", "not_started", now);
  const Json during = runtime_unavailable_envelope("t", "Corvi Runtime is stopped.", "unknown", now);
  // Pointers, because a braced list of the values themselves would copy both envelopes.
  for (const Json* envelope : {&before, &during})
    expect_desktop_failure(*envelope, "t");
  EXPECT_EQ(
      json_policy::canonical(before),
      R"({"error":{"classification":"recoverable","code":"RUNTIME_UNAVAILABLE","hint":"Corvi Runtime is not )"
      R"(running. Nothing was sent to After Effects; retry after the runtime restarts.","message":"Corvi )"
      R"(Runtime is unavailable: Corvi Runtime is stopped."},"execution":{"durationMs":0,"outcome":)"
      R"("not_started","requestId":null},"ok":false,"summary":"Corvi Runtime is unavailable: Corvi Runtime )"
      R"(is stopped.","toolName":"t"})");
  // The outcome passed in drives the rest: "unknown" changes the classification and the hint,
  // since a request in flight may have taken effect, while the message stays the same.
  EXPECT_EQ(during.at("error").at("classification"), "unknown_outcome");
  EXPECT_EQ(during.at("execution").at("outcome"), "unknown");
  EXPECT_EQ(
      during.at("error").at("hint"),
      "Corvi Runtime stopped while the request was in flight. Read the current After Effects state before "
      "retrying.");
  EXPECT_EQ(during.at("error").at("message"), before.at("error").at("message"));
}

}  // namespace
