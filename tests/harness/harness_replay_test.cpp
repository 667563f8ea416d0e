// The replay buffer: numbering, stamping, folding of streamed messages, the
// kept copies' redaction and the bounds of both structures.

#include <string>
#include <vector>

#include "harness/harness_host.h"

namespace {

using harness_host::Session;

Json record(std::string type, Json payload, Json run_id = "run-1") {
  return {{"type", std::move(type)},
          {"sessionId", "s1"},
          {"runId", std::move(run_id)},
          {"payload", std::move(payload)}};
}

Json delta(std::string piece, std::string message_id = "m1") {
  return record("assistant.delta", {{"messageId", std::move(message_id)}, {"delta", std::move(piece)}});
}

// The byte counters must always equal the measured copies they stand for.
void expect_counters_match(const Session& s) {
  // The index loop below would miss a keyed entry that has no index pair, so the two sizes are
  // compared before it. A failed ASSERT ends this helper alone; the calling test runs on.
  std::size_t keyed = 0, replay = 0;
  for (const auto& [key, entry] : s.keyed) {
    // `value()` renders the record with its folded text, so the size kept up to date piece by
    // piece must equal a fresh canonical rendering, escapes included.
    EXPECT_EQ(entry.size, json_policy::canonical(entry.value()).size()) << key;
    keyed += entry.size;
  }
  for (const auto& entry : s.replay) {
    EXPECT_EQ(entry.size, json_policy::canonical(*entry.record).size());
    replay += entry.size;
  }
  EXPECT_EQ(s.keyed_bytes, keyed);
  ASSERT_EQ(s.keyed_by_sequence.size(), s.keyed.size());
  for (const auto& [sequence, key] : s.keyed_by_sequence)
    EXPECT_EQ(s.keyed.at(key).sequence, sequence) << key;
  EXPECT_EQ(s.replay_bytes, replay);
}

TEST(HarnessReplay, StampsSequenceGenerationAndTheSidecarsOwnNumber) {
  Session s;
  s.generation = 4;
  Json first = record("status", Json::object());
  Json second = record("status", Json::object());
  // Both stamps already on the record give way: push() moves the sidecar's `sequence` to
  // `sidecarSequence` and puts its own count, 2, in its place, and the session's generation 4
  // overwrites 99.
  second["sequence"] = "sidecar-7";
  second["generation"] = 99;
  const Json stamped_first = s.push(first);
  const Json stamped_second = s.push(second);
  EXPECT_EQ(stamped_first["sequence"], 1);
  // Without a sidecar number the member is present and null, not left out: a const lookup needs an
  // existing key.
  EXPECT_EQ(stamped_first["sidecarSequence"], nullptr);
  EXPECT_EQ(stamped_first["generation"], 4);
  EXPECT_EQ(stamped_second["sequence"], 2);
  EXPECT_EQ(stamped_second["sidecarSequence"], "sidecar-7");
  EXPECT_EQ(stamped_second["generation"], 4);
  EXPECT_EQ(*s.replay.back().record, stamped_second);
}

TEST(HarnessReplay, FoldsStreamedPiecesIntoOneMessage) {
  Session s;
  std::vector<Json> sent;
  for (const char* piece : {"a", "b\"\n", "\u00e9c"})
    sent.push_back(s.push(delta(piece)));
  for (const Json& forwarded : sent)
    EXPECT_EQ(forwarded["type"], "assistant.delta");
  ASSERT_EQ(s.keyed.size(), 1u);
  const Json folded = s.keyed.at(R"(message:"m1")").value();
  EXPECT_EQ(folded["type"], "assistant.message");
  EXPECT_EQ(folded["payload"]["text"], "ab\"\n\u00e9c");
  // Only `text` accumulates. `delta` and `sequence` are those of the last piece, while the plain
  // queue keeps the three pieces apart.
  EXPECT_EQ(folded["payload"]["delta"], "\u00e9c");
  EXPECT_EQ(folded["sequence"], 3);
  EXPECT_EQ(s.replay.size(), 3u);
  expect_counters_match(s);

  // The full message replaces the folded text; a later piece extends it.
  s.push(record("assistant.message", {{"messageId", "m1"}, {"text", "Full"}}));
  s.push(delta("!"));
  EXPECT_EQ(s.keyed.at(R"(message:"m1")").value()["payload"]["text"], "Full!");
  // The plain queue's copy of the full message, shared until then, is left as it was.
  EXPECT_EQ((*s.replay[s.replay.size() - 2].record)["payload"]["text"], "Full");
  // A piece of another message starts from the empty text.
  s.push(delta("x", "m2"));
  EXPECT_EQ(s.keyed.at(R"(message:"m2")").value()["payload"]["text"], "x");
  expect_counters_match(s);
}

TEST(HarnessReplay, FoldsAnInlineImageIntoItsPlaceholder) {
  Session s;
  // The image prefix is split so that neither piece shows it alone. It is found in the joined
  // text, which is then replaced whole.
  s.push(delta("data:ima"));
  s.push(delta("ge/png;base64,AAAA"));
  EXPECT_EQ(s.keyed.begin()->second.value()["payload"]["text"], "[image omitted]");
  s.push(delta("+"));
  EXPECT_EQ(s.keyed.begin()->second.value()["payload"]["text"], "[image omitted]+");
  expect_counters_match(s);
}

TEST(HarnessReplay, KeepsToolArgumentsOutOfThePlainQueueOnly) {
  Session s;
  const Json forwarded =
      s.push(record("tool.invoke", {{"requestId", "t1"}, {"arguments", {{"path", "/a"}}}}));
  EXPECT_EQ(forwarded["payload"]["arguments"]["path"], "/a");
  EXPECT_FALSE((*s.replay.back().record)["payload"].contains("arguments"));
}

TEST(HarnessReplay, RedactsTheKeptCopiesButNotTheForwardedRecord) {
  // Token members are masked at any depth and whatever their value: a string, an object, 5 or
  // null. Key names match by case, so `SessionToken` stays. A string counts as an image when it
  // begins with "data:image/", which leaves "x data:image/png" and "data:imagex" alone.
  const std::pair<Json, Json> cases[] = {
      {{{"deep", {{{"sessionToken", "t"}}, {{"authorization", {{"x", 1}}}}}}},
       {{"deep", {{{"sessionToken", "[redacted]"}}, {{"authorization", "[redacted]"}}}}}},
      {{{"authorizationToken", 5}, {"refreshToken", nullptr}, {"SessionToken", "kept"}},
       {{"authorizationToken", "[redacted]"}, {"refreshToken", "[redacted]"}, {"SessionToken", "kept"}}},
      {{{"img", "data:image/png;base64,AAA"}, {"list", {"data:image/", "x data:image/png", "data:imagex"}}},
       {{"img", "[image omitted]"}, {"list", {"[image omitted]", "x data:image/png", "data:imagex"}}}},
  };
  for (const auto& [payload, expected] : cases) {
    Session s;
    const Json forwarded = s.push(record("status", payload));
    EXPECT_EQ(forwarded["payload"], payload);
    EXPECT_EQ((*s.replay.back().record)["payload"], expected);
  }
}

TEST(HarnessReplay, KeepsTheLatestRecordPerKey) {
  Session s;
  s.push(record("usage", {{"n", 1}}, "run-a"));
  s.push(record("usage", {{"n", 2}}, "run-b"));
  s.push(record("usage", {{"n", 3}}, "run-a"));
  s.push(record("tool.completed", {{"n", 1}}));
  s.push(record("tool.completed", {{"n", 2}}));
  s.push(record("tool.started", {{"toolCallId", "t1"}}));
  s.push(record("subagent.progress", {{"id", "sa"}}));
  s.push(record("client_tool.progress", {{"requestId", "r1"}}));
  std::vector<std::string> keys;
  for (const auto& [key, entry] : s.keyed)
    keys.push_back(key);
  // Eight pushes leave six keys. Usage is kept per run, tool records per call and type; the two
  // completions without a `toolCallId` share the null key, so the second replaced the first.
  EXPECT_EQ(keys,
            (std::vector<std::string>{R"(progress:"r1")", R"(subagent:"sa")", R"(tool:"t1":tool.started)",
                                      "tool:null:tool.completed", R"(usage:"run-a")", R"(usage:"run-b")"}));
  EXPECT_EQ(s.keyed.at(R"(usage:"run-a")").value()["payload"]["n"], 3);
  EXPECT_EQ((*s.keyed.at("tool:null:tool.completed").record)["payload"]["n"], 2);
}

TEST(HarnessReplay, DropsTheOldestRecordsBeyondTheBounds) {
  Session s;
  // One push more than the 500 either structure holds: t0, with sequence 1, leaves both, so the
  // queue starts at 2.
  for (int i = 0; i < 501; ++i)
    s.push(record("tool.started", {{"toolCallId", "t" + std::to_string(i)}}));
  EXPECT_EQ(s.replay.size(), 500u);
  EXPECT_EQ((*s.replay.front().record)["sequence"], 2);
  EXPECT_EQ(s.keyed.size(), 500u);
  EXPECT_FALSE(s.keyed.contains(R"(tool:"t0":tool.started)"));
  EXPECT_TRUE(s.truncated);
  expect_counters_match(s);

  Session big;
  // The blob alone is as long as the bound, so the members around it take the record past it.
  // Eviction reaches even the record just added, and both counters must return to zero.
  big.push(record("usage", {{"blob", std::string(harness_host::kMaxReplayBytes, 'b')}}));
  EXPECT_TRUE(big.replay.empty());
  EXPECT_TRUE(big.keyed.empty());
  EXPECT_EQ(big.replay_bytes, 0u);
  EXPECT_EQ(big.keyed_bytes, 0u);
  EXPECT_TRUE(big.truncated);
}

TEST(HarnessReplay, RestartsAMessageThatOutgrewTheKeyedBound) {
  Session s;
  // In MiB, text plus last piece come to 1+1, 2+1 and 3+1, and with its other members the third is
  // over the bound. The restart gives 1+1 and 2+1, which leaves two pieces of text.
  const std::string piece(1 << 20, 'p');
  for (int i = 0; i < 5; ++i)
    s.push(delta(piece));
  // The kept record holds the folded text and the last piece: the third piece
  // took it past the bound and dropped it, and the fourth started again from
  // the empty text.
  ASSERT_EQ(s.keyed.size(), 1u);
  EXPECT_TRUE(s.keyed.begin()->second.value()["payload"]["text"] == piece + piece);
  expect_counters_match(s);
}

}  // namespace
