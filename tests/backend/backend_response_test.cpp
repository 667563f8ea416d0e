#include "backend/backend_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/backend_error.h"

namespace {

using backend_error::backend_command_error;
using backend_error::backend_http_error;
using backend_response::backend_response_value_from_events;
using backend_response::backend_response_value_from_text;

TEST(BackendError, IsCompactJsonWithSortedKeysAndTheMarker) {
  EXPECT_EQ(
      backend_error::auth_required(),
      R"({"code":"auth_required","marker":"corvi_backend_command_error_v1","message":"Corvi login is required )"
      R"(before calling Corvi-Server product APIs.","retryable":false,"status":401})");
  EXPECT_EQ(
      backend_command_error("x", "é \"q\"", std::nullopt, true),
      R"({"code":"x","marker":"corvi_backend_command_error_v1","message":"é \"q\"","retryable":true,"status":null})");
}

TEST(BackendError, HttpErrorTakesTheBodysCodeOrTheStatussOwn) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;
    bool retryable;
  };
  const std::string long_code(81, 'a');
  const Case cases[] = {
      {404, "", "not_found", false},
      {401, "{}", "unauthorized", false},
      {403, "not json", "forbidden", false},
      {408, "", "request_timeout", true},
      {409, "", "conflict", false},
      {413, "", "payload_too_large", false},
      {425, "", "http_error", true},
      {429, "", "rate_limited", true},
      {500, "", "server_error", true},
      {501, "", "server_error", false},
      {503, "", "server_error", true},
      {302, "", "http_error", false},
      {400, R"({"error":{"code":" bad.request-1_x "}})", "bad.request-1_x", false},
      {400, R"({"code":"top_level"})", "top_level", false},
      {400, R"({"error":{"code":"has space"},"code":"top_level"})", "http_error", false},
      {400, R"({"error":{"code":7},"code":"top_level"})", "http_error", false},
      {400, R"({"error":{"code":")" + long_code + R"("}})", "http_error", false},
      {400, R"({"error":{"message":"no code"},"code":"top_level"})", "top_level", false},
  };
  for (const Case& c : cases) {
    const Json error = Json::parse(backend_http_error(c.status, c.body));
    EXPECT_EQ(error["code"], c.code) << c.status << " " << c.body;
    EXPECT_EQ(error["message"], fmt::format("Corvi-Server backend returned {} ({}).", c.status, c.code));
    EXPECT_EQ(error["retryable"], c.retryable) << c.status;
    EXPECT_EQ(error["status"], c.status);
    EXPECT_FALSE(error.contains("details"));
  }
}

TEST(BackendError, DetailsKeepOnlyNumbersWrittenAsFloats) {
  EXPECT_EQ(
      backend_http_error(
          402, R"({"error":{"code":" low_balance ","details":{"balance":3,"minimumRequired":"5"}}})"),
      R"({"code":"low_balance","details":{"balance":3.0},"marker":"corvi_backend_command_error_v1",)"
      R"("message":"Corvi-Server backend returned 402 (low_balance).","retryable":false,"status":402})");
  const Json both =
      Json::parse(backend_http_error(402, R"({"error":{"details":{"minimumRequired":1.5,"balance":120}}})"));
  EXPECT_EQ(both["code"], "payment_required");
  EXPECT_EQ(json_policy::canonical(both["details"]), R"({"balance":120.0,"minimumRequired":1.5})");
}

TEST(ResponseReading, SuccessfulBodies) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
    std::string expected;  // canonical JSON, or the error's code
  };
  const Case cases[] = {
      {"", "text/event-stream", "null"},
      {" \n\t ", std::nullopt, "null"},
      {"  {\"a\":1}  ", "application/json", R"({"a":1})"},
      {"{\"a\":1} x", std::nullopt, "invalid_response"},
      {"[1,", std::nullopt, "invalid_response"},
      {"data: {\"type\":\"response.completed\",\"responseId\":\"r\"}\n\n", "text/plain",
       R"({"conversationId":null,"events":[{"responseId":"r","type":"response.completed"}],"id":"r",)"
       R"("responseId":"r","runId":null,"sequence":null,"status":"completed"})"},
      {"event: x\ndata: {}\n\ndata: [DONE]\n\n", "Text/Event-Stream; charset=utf-8",
       R"({"conversationId":null,"events":[{"event":"x"}],"id":null,"responseId":null,"runId":null,"sequence":null,"status":null})"},
      {"{\"ok\":true}", "TEXT/EVENT-STREAM",
       R"({"conversationId":null,"events":[],"id":null,"responseId":null,"runId":null,"sequence":null,"status":null})"},
      {"data: {}\n\ndata: nope\n\n", std::nullopt, "invalid_response"},
  };
  for (const Case& c : cases) {
    auto value = backend_response_value_from_text(c.text, c.type);
    const std::string got =
        value ? json_policy::canonical(*value) : std::string(Json::parse(value.error())["code"]);
    EXPECT_EQ(got, c.expected) << c.text;
  }
  auto invalid_stream = backend_response_value_from_text("data: nope\n\n", std::nullopt);
  ASSERT_FALSE(invalid_stream);
  EXPECT_EQ(Json::parse(invalid_stream.error())["message"],
            "Corvi-Server returned an invalid event-stream response.");
}

TEST(ResponseReading, ReplacesInvalidUtf8AndMapsStatuses) {
  http::Response ok{.status = 200, .headers = {{"content-type", "application/json"}}, .body = "\"a\xff\""};
  EXPECT_EQ(*backend_response::backend_response_value(ok), "a\xEF\xBF\xBD");
  http::Response missing{.status = 404, .headers = {}, .body = ""};
  EXPECT_EQ(backend_response::backend_response_value(missing).error(), backend_http_error(404, ""));
  // A content type with a byte outside visible ASCII counts as none.
  http::Response odd{.status = 200, .headers = {{"content-type", "text/event-stream\x01"}}, .body = "{}"};
  EXPECT_EQ(backend_response::content_type(odd), std::nullopt);
  EXPECT_EQ(json_policy::canonical(*backend_response::backend_response_value(odd)), "{}");
  // A plain request takes no event stream, typed as one or not.
  for (const auto& [type, body] :
       {std::pair{"text/event-stream", "data: {\"status\":\"completed\"}\n\n"},
        std::pair{"Text/Event-Stream", "{}"}, std::pair{"text/plain", "data: {}\n\n"}}) {
    http::Response stream{.status = 200, .headers = {{"content-type", type}}, .body = body};
    const auto value = backend_response::backend_response_value(stream);
    ASSERT_FALSE(value) << body;
    EXPECT_EQ(Json::parse(value.error())["code"], "invalid_response") << body;
  }
}

TEST(EventFolding, TakesEverythingFromTheLastEvent) {
  struct Case {
    std::string events;    // a JSON array
    std::string expected;  // canonical, without "events"
  };
  const Case cases[] = {
      {"[]",
       R"({"conversationId":null,"id":null,"responseId":null,"runId":null,"sequence":null,"status":null})"},
      {R"([{"conversationId":"c","status":"x"},{"event":"response.completed","responseId":"r","sequence":3}])",
       R"({"conversationId":null,"id":"r","responseId":"r","runId":null,"sequence":3,"status":"completed"})"},
      {R"([{"type":"tool_call.created"}])",
       R"({"conversationId":null,"id":null,"responseId":null,"runId":null,"sequence":null,"status":"waiting_tool_result"})"},
      {R"([{"type":"response.failed","responseId":7}])",
       R"({"conversationId":null,"id":7,"responseId":7,"runId":null,"sequence":null,"status":"failed"})"},
      {R"([{"event":"delta","type":"response.completed","data":{"status":"busy"}}])",
       R"({"conversationId":null,"id":null,"responseId":null,"runId":null,"sequence":null,"status":"busy"})"},
      {R"([{"event":5,"type":"response.cancelled"}])",
       R"({"conversationId":null,"id":null,"responseId":null,"runId":null,"sequence":null,"status":"cancelled"})"},
      {R"([{"data":{"status":null},"payload":{"status":"p"}}])",
       R"({"conversationId":null,"id":null,"responseId":null,"runId":null,"sequence":null,"status":null})"},
      {R"([{"payload":{"status":"p"}}])",
       R"({"conversationId":null,"id":null,"responseId":null,"runId":null,"sequence":null,"status":"p"})"},
      {R"([{"runId":"r"},[1,2]])",
       R"({"conversationId":null,"id":null,"responseId":null,"runId":null,"sequence":null,"status":null})"},
  };
  for (const Case& c : cases) {
    const Json list = Json::parse(c.events);
    Json folded = backend_response_value_from_events(list.get<std::vector<Json>>());
    EXPECT_EQ(folded["events"], list);
    folded.erase("events");
    EXPECT_EQ(json_policy::canonical(folded), c.expected) << c.events;
  }
}

TEST(EventBuilding, NamesObjectsThatHaveNoEventOfTheirOwn) {
  const auto event = [](std::string_view block) {
    auto built = backend_response::backend_event_from_sse_block(block);
    if (!built) return std::string(Json::parse(built.error())["code"]);
    return *built ? json_policy::canonical(**built) : std::string("none");
  };
  EXPECT_EQ(event("event: delta\ndata: {\"a\":1}\n"), R"({"a":1,"event":"delta"})");
  EXPECT_EQ(event("event: delta\ndata: {\"event\":\"own\"}\n"), R"({"event":"own"})");
  EXPECT_EQ(event("event: delta\ndata: [1]\n"), "[1]");
  EXPECT_EQ(event("event: delta\ndata: 5\n"), "5");
  EXPECT_EQ(event("data:  [DONE] \n"), "none");
  EXPECT_EQ(event(": keep-alive\n"), "none");
  EXPECT_EQ(event("data:\n"), "none");
  EXPECT_EQ(event("data: a\n"), "invalid_response");
}

}  // namespace
