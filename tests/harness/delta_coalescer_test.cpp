// Joining answer pieces and folding progress reports: what goes on at once,
// what is held and for how long, and that every other event first lets what
// is held go, in order.

#include "harness/delta_coalescer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

using namespace std::chrono_literals;
using delta_coalescer::DeltaCoalescer;
using delta_coalescer::Instant;

// The defaults keep a step down to its text. A case changes the message or the run to start a new
// sequence, since pieces join only when both are the same.
Json piece(std::string_view text, std::string_view message = "m", std::string_view run = "r1") {
  return Json{{"type", "assistant.delta"},
              {"sessionId", "s1"},
              {"runId", run},
              {"generation", 1},
              {"payload", {{"messageId", message}, {"delta", text}}}};
}

// The payload is an empty object and not left out, because shown() takes a reference to it before
// it looks at the type.
Json other(std::string_view type) {
  return Json{{"type", type}, {"sessionId", "s1"}, {"runId", "r1"}, {"payload", Json::object()}};
}

// A running tool call's ("t…") or subagent's ("a…") progress report, as the sidecar writes them.
Json report(std::string_view of, int progress) {
  // The first letter of the ID picks the form. report("t1", 2) carries the number 2 inside a
  // nested event, while report("a1", 2) carries it as the string "2" in currentTool.
  if (of.starts_with('t'))
    return Json{{"type", "client_tool.progress"},
                {"sessionId", "s1"},
                {"runId", "r1"},
                {"generation", 1},
                {"payload",
                 {{"requestId", of},
                  {"event", {{"type", "tool.progress"}, {"callId", of}, {"progress", progress}}}}}};
  return Json{{"type", "subagent.progress"},
              {"sessionId", "s1"},
              {"runId", "r1"},
              {"generation", 1},
              {"payload", {{"id", of}, {"status", "running"}, {"currentTool", std::to_string(progress)}}}};
}

// What went on, as "<message>:<text>" for a piece, "<call>=<progress>" for a
// report and the type for any other event.
std::string shown(const std::vector<Json>& events) {
  // Joining shows in the text: "m:a m:b" is two events, "m:ab" is one. Both report forms come out
  // alike, as in "t1=2" and "a1=2", because dump() of a number adds no quotes.
  std::string out;
  for (const Json& event : events) {
    if (!out.empty()) out += ' ';
    const Json& payload = event["payload"];
    if (event["type"] == "assistant.delta")
      out += payload["messageId"].get<std::string>() + ":" + payload["delta"].get<std::string>();
    else if (event["type"] == "client_tool.progress")
      out += payload["requestId"].get<std::string>() + "=" + payload["event"]["progress"].dump();
    else if (event["type"] == "subagent.progress")
      out += payload["id"].get<std::string>() + "=" + payload["currentTool"].get<std::string>();
    else
      out += event["type"].get<std::string>();
  }
  // No events give an empty string, which the later tests compare with to show that a call held
  // its event back.
  return out;
}

TEST(DeltaCoalescer, JoinsPiecesOfOneMessageAndKeepsTheOrderOfEverythingElse) {
  struct Step {
    int at_ms;  // -1: let the held piece go when it is due
    Json event;
  };
  // What is held goes on in the order in which each entry was first held, with its latest content.
  // In the mixed case t1 is held at 5 ms, the piece at 10 and a1 at 25, so the release gives "t1=2
  // m:bc a1=1", although t1's value 2 came after "b".
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
  } cases[] = {
      {"a slow stream goes on piece by piece",
       {{0, piece("a")}, {60, piece("b")}, {120, piece("c")}},
       "m:a m:b m:c"},
      {"pieces within the interval are joined and go on when it has passed",
       {{0, piece("a")}, {10, piece("b")}, {20, piece("c")}, {-1, {}}, {70, piece("d")}},
       "m:a m:bc m:d"},
      {"a flood goes on once an interval, however fast it comes",
       {{0, piece("a")}, {10, piece("b")}, {49, piece("c")}, {50, piece("d")}, {60, piece("e")}},
       "m:a m:bcd m:e"},
      {"the turn's end lets the held piece go first",
       {{0, piece("a")}, {10, piece("b")}, {11, other("turn.completed")}},
       "m:a m:b turn.completed"},
      {"another message's piece lets the held piece go first and goes on at once",
       {{0, piece("a")}, {10, piece("b")}, {11, piece("x", "m2")}, {12, piece("c")}},
       "m:a m:b m2:x m:c"},
      {"a piece of another run is another message",
       {{0, piece("a")}, {10, piece("b", "m", "r2")}},
       "m:a m:b"},
      {"any other event ends the run of pieces",
       {{0, piece("a")}, {10, other("tool.started")}, {20, piece("b")}},
       "m:a tool.started m:b"},
      {"progress reports among the pieces leave the run whole, each call's latest going on with it",
       {{0, piece("a")},
        {5, report("t1", 1)},
        {10, piece("b")},
        {20, report("t1", 2)},
        {25, report("a1", 1)},
        {30, piece("c")},
        {-1, {}},
        {60, piece("d")},
        {70, report("t1", 3)}},
       "m:a t1=2 m:bc a1=1 m:d t1=3"},
      {"a report after a pause goes on at once, the next within the interval folds to its latest",
       {{0, report("t1", 1)}, {10, report("t1", 2)}, {20, report("t1", 3)}, {-1, {}}, {120, report("t1", 4)}},
       "t1=1 t1=3 t1=4"},
      {"a call's end lets its latest report go first",
       {{0, piece("a")},
        {5, report("t1", 1)},
        {10, report("t1", 2)},
        {11, other("tool.completed")},
        {12, report("t1", 3)}},
       "m:a t1=2 tool.completed t1=3"},
      {"another message's piece lets the reports go first",
       {{0, piece("a")}, {5, report("a1", 1)}, {10, piece("x", "m2")}},
       "m:a a1=1 m2:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte bound is far above the few letters of these cases, so a release here comes from
    // time or from another event, not from size.
    DeltaCoalescer coalescer({.interval = 50ms, .max_bytes = 1000});
    const Instant start{};
    std::vector<Json> out;
    for (const Step& step : c.steps) {
      // The cases with such a step all let their first event go at 0 ms, so what they hold is due
      // at 50 ms. The check for a value comes first because the deadline is dereferenced next.
      if (step.at_ms < 0) {
        const auto due = coalescer.deadline();
        ASSERT_TRUE(due.has_value());
        EXPECT_EQ(*due, start + 50ms);
        std::ranges::move(coalescer.release(*due), std::back_inserter(out));
        continue;
      }
      // Time is passed in, so no case sleeps. A take() can also release what was held: in the
      // flood case "d" at 50 ms ends the interval and comes back as "bcd" without a call to
      // release().
      for (Json& event : coalescer.take(step.event, start + std::chrono::milliseconds(step.at_ms)))
        out.push_back(std::move(event));
    }
    // Lets go what the last step left held. In the second case "d" comes at 70 ms, just 20 ms
    // after the release at 50, and appears through this call.
    std::ranges::move(coalescer.release(start + 1s), std::back_inserter(out));
    EXPECT_EQ(shown(out), c.expected);
  }
}

TEST(DeltaCoalescer, AJoinedPieceAtItsBoundGoesOnAtOnce) {
  DeltaCoalescer coalescer({.interval = 50ms, .max_bytes = 8});
  const Instant start{};
  EXPECT_EQ(shown(coalescer.take(piece("a"), start)), "m:a");
  EXPECT_EQ(shown(coalescer.take(piece("1234"), start + 1ms)), "");
  // Reaching the bound is enough: 4 held bytes and 4 new ones make 8, and the joined piece goes on
  // at 2 ms instead of waiting until 50.
  EXPECT_EQ(shown(coalescer.take(piece("5678"), start + 2ms)), "m:12345678");
  EXPECT_FALSE(coalescer.deadline().has_value());
  // The next piece waits out the interval from the bound's release.
  EXPECT_EQ(shown(coalescer.take(piece("b"), start + 3ms)), "");
  // The interval counts from the latest release, at 2 ms, and not from the first piece: 2 + 50 =
  // 52.
  EXPECT_EQ(coalescer.deadline(), start + 52ms);
}

TEST(DeltaCoalescer, ReportsOfTooManyCallsGoOnAtOnce) {
  DeltaCoalescer coalescer({.interval = 50ms, .max_bytes = 1000, .max_reports = 2});
  const Instant start{};
  EXPECT_EQ(shown(coalescer.take(piece("a"), start)), "m:a");
  EXPECT_EQ(shown(coalescer.take(report("t1", 1), start + 1ms)), "");
  EXPECT_EQ(shown(coalescer.take(piece("b"), start + 2ms)), "");
  // A second report of t1 replaces the held one and does not count again. If it did, the bound of
  // 2 would be reached here.
  EXPECT_EQ(shown(coalescer.take(report("t1", 2), start + 3ms)), "");
  // The second call reaches the bound, so the held piece goes too, in its place between the two
  // reports.
  EXPECT_EQ(shown(coalescer.take(report("t2", 1), start + 4ms)), "t1=2 m:b t2=1");
  EXPECT_FALSE(coalescer.deadline().has_value());
}

}  // namespace
