// The session host on the sidecar's event stream.
//
// inbound: event lines of agent turns of realistic sizes (streamed answer
// pieces, tool invocations with arguments, tool steps with output, usage, plan
// state) go through what the stdout reader does with each: parse, the host's
// checks and bookkeeping, the replay copies, the trace rows on disk, and the
// compact text of the record sent to the interface. The peer is a bare relay
// of the same lines: parse and the compact text only. The ratio is the host's
// cost on top of relaying.
//
// fold: one streamed answer of 1 MiB and of 4 MiB, in 4-byte pieces, pushed
// through the replay buffer, which folds the pieces into one kept message. The
// peer builds and writes the same piece records without keeping anything.
// Folding is linear when the ratio stays the same for both lengths (a
// quadratic fold would make the 4 MiB ratio four times the 1 MiB one).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/json_policy.h"
#include "common/safe_id.h"
#include "harness/harness_host.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSession = "bench-session";

std::string words(int count, int seed) {
  static const char* kWords[] = {"layer",    "opacity", "关键帧", "composition", "mask",   "\"quoted\"",
                                 "position", "合成",    "render", "line\nbreak", "effect", "expression"};
  std::string out;
  for (int i = 0; i < count; ++i)
    out += std::string(i ? " " : "") + kWords[(seed * 7 + i * 13) % std::size(kWords)];
  return out;
}

Json event(std::string type, const std::string& run_id, Json payload) {
  return {
      {"type", std::move(type)}, {"sessionId", kSession}, {"runId", run_id}, {"payload", std::move(payload)}};
}

// The reader's envelope check: an object with a session id, a type and a payload object.
bool envelope_ok(const Json& value) {
  if (!value.is_object()) return false;
  const auto session = value.find("sessionId");
  const auto type = value.find("type");
  const auto payload = value.find("payload");
  return session != value.end() && session->is_string() &&
         safe_id::valid(session->get_ref<const std::string&>()) && type != value.end() && type->is_string() &&
         !type->get_ref<const std::string&>().empty() && payload != value.end() && payload->is_object();
}

// The lines of `turns` agent turns, as the sidecar writes them. Generations
// are filled in per run, so the lines carry a placeholder.
std::vector<std::string> turn_lines(int turns) {
  std::vector<std::string> lines;
  std::uint64_t sequence = 0;
  const auto add = [&](Json value) {
    value["generation"] = 1;
    value["sequence"] = ++sequence;
    lines.push_back(json_policy::canonical(value));
  };
  for (int turn = 0; turn < turns; ++turn) {
    const std::string run = "run-" + std::to_string(turn);
    add(event("turn.notification", run, Json::object()));
    for (int piece = 0; piece < 40; ++piece)
      add(event("assistant.delta", run, {{"messageId", run + "-m"}, {"delta", words(6, piece)}}));
    add(event("assistant.message", run, {{"messageId", run + "-m"}, {"text", words(240, turn)}}));
    for (int tool = 0; tool < 3; ++tool) {
      const std::string id = run + "-t" + std::to_string(tool);
      Json arguments = {{"script", words(150, tool)}, {"layers", {1, 2, 3, 5, 8}}, {"comp", "Main"}};
      add(event("tool.invoke", run,
                {{"requestId", id},
                 {"toolUseId", id},
                 {"toolName", "ae_run_script"},
                 {"target", "runtime"},
                 {"arguments", arguments}}));
      add(event("tool.started", run, {{"toolCallId", id}, {"toolName", "ae_run_script"}}));
      add(event("tool.arguments", run, {{"toolCallId", id}, {"arguments", arguments}}));
      add(event("tool.completed", run,
                {{"toolCallId", id},
                 {"output",
                  {{"ok", true},
                   {"content", {{{"type", "text"}, {"text", words(300, tool + turn)}}}},
                   {"execution", {{"outcome", "completed"}}}}}}));
    }
    Json steps = Json::array();
    for (int step = 0; step < 12; ++step)
      steps.push_back({{"id", step}, {"title", words(8, step)}, {"status", step < 4 ? "done" : "pending"}});
    add(event("session.state", run,
              {{"revision", turn + 1}, {"planRevision", turn}, {"plan", {{"steps", steps}}}}));
    add(event("usage", run,
              {{"inputTokens", 12000 + turn}, {"outputTokens", 900}, {"cachedInputTokens", 8000}}));
    add(event("turn.completed", run, {{"taskStatus", "complete"}, {"stopReason", "end_turn"}}));
  }
  return lines;
}

const std::vector<std::string>& stream() {
  static const std::vector<std::string> lines = turn_lines(200);
  return lines;
}

class TraceFolder {
 public:
  TraceFolder() {
    std::string pattern = (fs::temp_directory_path() / "corvi-harness-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TraceFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void inbound_ours(benchmark::State& state) {
  const TraceFolder traces;
  const std::vector<std::string>& lines = stream();  // made before the clock runs, for either side
  for (auto _ : state) {
    harness_host::HarnessHost host;
    host.set_trace_root(traces.path());
    Json start = {{"type", "session.start"},
                  {"config", {{"sessionId", kSession}, {"toolExecution", "host"}}}};
    if (!host.before_send(start)) state.SkipWithError("session did not start");
    const std::uint64_t generation = host.session(kSession)->generation;
    for (const std::string& line : lines) {
      Result<Json> parsed = json_policy::parse(line);
      if (!parsed || !envelope_ok(*parsed)) continue;
      (*parsed)["generation"] = generation;
      std::optional<Json> record = host.event(std::move(*parsed), host.epoch());
      if (record) benchmark::DoNotOptimize(json_policy::canonical(*record).size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(stream().size()));
}

void inbound_peer(benchmark::State& state) {
  const std::vector<std::string>& lines = stream();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      Result<Json> parsed = json_policy::parse(line);
      if (!parsed || !envelope_ok(*parsed)) continue;
      benchmark::DoNotOptimize(json_policy::canonical(*parsed).size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(stream().size()));
}

Json piece_event(std::uint64_t i) {
  return {{"type", "assistant.delta"},
          {"sessionId", kSession},
          {"runId", "run-1"},
          {"sequence", i},
          {"payload", {{"messageId", "answer"}, {"delta", "abcd"}}}};
}

// Arg: the answer's length in MiB.
void fold_ours(benchmark::State& state) {
  const std::uint64_t pieces = static_cast<std::uint64_t>(state.range(0)) * (1 << 20) / 4;
  for (auto _ : state) {
    harness_host::Session session;
    for (std::uint64_t i = 0; i < pieces; ++i)
      benchmark::DoNotOptimize(session.push(piece_event(i)));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pieces * 4));
}

void fold_peer(benchmark::State& state) {
  const std::uint64_t pieces = static_cast<std::uint64_t>(state.range(0)) * (1 << 20) / 4;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < pieces; ++i)
      benchmark::DoNotOptimize(json_policy::canonical(piece_event(i)).size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pieces * 4));
}

BENCHMARK(inbound_ours)->Name("inbound/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(inbound_peer)->Name("inbound/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(fold_ours)->Name("fold/ours")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(fold_peer)->Name("fold/peer")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
