// Canonical compact output against nlohmann::json::dump(), whose std::map
// objects already keep keys sorted: the same kind of text from the same value.

#include <iostream>
#include <random>

#include <benchmark/benchmark.h>

#include "common/json_policy.h"

namespace {

// A conversation store of about 200 KiB: nested objects inserted in no key
// order, texts with escapes and non-ASCII, integers and floats.
Json make_document() {
  // The seed is fixed and the standard defines mt19937's output, so each run draws the same
  // numbers and measures the same document.
  std::mt19937 random(7);
  // Gives 0 to n - 1; n must be above zero, since it is the divisor.
  const auto pick = [&](int n) { return static_cast<int>(random() % n); };
  const char* words[] = {"render",   "layer",   "mask",        "\"quoted\"",
                         "café",     "粒子",    "line\nbreak", "tab\there",
                         "keyframe", "opacity", "composition", "path/to/file.png"};
  const auto sentence = [&](int length) {
    std::string out;
    for (int i = 0; i < length; ++i)
      out += std::string(i ? " " : "") + words[pick(std::size(words))];
    return out;
  };
  Json conversations = Json::array();
  for (int c = 0; c < 40; ++c) {
    Json messages = Json::array();
    for (int m = 0; m < 12; ++m) {
      Json attachments = Json::array();
      // The bound is drawn again before each pass: a = 0 goes on when the draw is 1 or 2, a = 1
      // only when it is 2, and a = 2 never, so a message has zero to two attachments.
      for (int a = 0; a < pick(3); ++a)
        attachments.push_back(
            {{"name", sentence(1) + ".png"}, {"size", pick(5'000'000)}, {"mime", "image/png"}});
      // As m stays below 12, c * 100 + m never repeats: conversation 3, message 7 gives "msg-307".
      messages.push_back({
          {"role", m % 2 ? "assistant" : "user"},
          {"id", "msg-" + std::to_string(c * 100 + m)},
          {"content", sentence(8 + pick(30))},
          {"tokens", pick(4000)},
          {"latencyMs", pick(100000) / 7.0},
          {"attachments", attachments},
          {"metadata",
           {{"score", pick(1000000) / 1e6}, {"tags", {sentence(1), sentence(1)}}, {"edited", m % 3 == 0}}},
      });
    }
    conversations.push_back({
        {"title", sentence(4)},
        {"id", "conv-" + std::to_string(c)},
        {"updatedAt", 1712345678901 + pick(1000000)},
        {"createdAt", 1712345678901},
        {"pinned", c % 5 == 0},
        {"model", {{"name", "corvi-large"}, {"temperature", 0.7}, {"topP", 0.95}, {"maxTokens", 8192}}},
        {"messages", messages},
    });
  }
  return {{"version", 3},
          {"conversations", conversations},
          {"settings", {{"theme", "dark"}, {"fontSize", 13.5}}}};
}

// Built on the first call and then shared. The initializer of kSameOutput makes that call, so the
// building stays out of the timed loops.
const Json& document() {
  static const Json value = make_document();
  return value;
}

// Copied by way of text: the dump is parsed into nlohmann::json, which sorts the keys as it
// inserts them, so the peer's loop only has to write.
const nlohmann::json& peer_document() {
  static const nlohmann::json value = nlohmann::json::parse(document().dump());
  return value;
}

void canonical_ours(benchmark::State& state) {
  for (auto _ : state) {
    // The string dies within the iteration, so allocating and freeing it is part of the measured
    // time, as it is for the peer.
    std::string text = json_policy::canonical(document());
    benchmark::DoNotOptimize(text.data());
  }
}

void canonical_peer(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = peer_document().dump();
    benchmark::DoNotOptimize(text.data());
  }
}

// Both sides must write the same text, or the comparison means nothing.
const bool kSameOutput = [] {
  const std::string ours = json_policy::canonical(document());
  const bool same = ours == peer_document().dump();
  // A mismatch is only reported and the benchmarks still run. It goes to stderr, apart from the
  // results on stdout.
  std::cerr << "json document: " << ours.size() / 1024 << " KiB, outputs " << (same ? "identical" : "DIFFER")
            << "\n";
  return same;
}();

BENCHMARK(canonical_ours)->Name("canonical/ours");
BENCHMARK(canonical_peer)->Name("canonical/peer");

}  // namespace
