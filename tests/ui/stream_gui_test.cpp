// A fast answer stream in corvi-desktop's real window, beside the scriptable
// fake sidecar: an answer of 200 pieces a second for about 20 s, and a flood
// (pieces as fast as the pipe takes them, with a running tool call's and a
// subagent's progress reports among them).
// While either streams, a trivial page script is asked every 50 ms and always
// answers: the page never falls behind the stream (before, it fell a minute
// behind at 200 a second and froze under a flood). The answer streams whole
// and in order and is shown whole once it has ended; Stop, clicked
// mid-stream, ends the turn, the stream stops showing and the sidecar hears
// of it. The page answers within 100 ms at the median, for an answer in
// paragraphs as for one endless paragraph. How soon it answered, how many of
// its answers came later than that, how long its own timers stalled, how many
// events reached it and the web processes' resident memory during and after
// each stream are printed to the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/fake_sidecar_app.h"
#include "support/gui_app.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::poll_for;
using test_support::shown;
using test_support::TempDir;

constexpr const char* kEmail = "stream.user@corvi.local";
constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007
constexpr auto kAnswerWithin = 100ms;
// A page that takes longer than this to answer has fallen behind the stream.
constexpr auto kBehind = 5s;

// A page function giving the text of the last answer's body.
constexpr const char* kAnswerText = R"js(
  const answerText = () => {
    const answers = document.querySelectorAll('[data-testid=final-answer], [data-testid=assistant-message]');
    const body = answers[answers.length - 1]?.firstElementChild;
    if (!body) return '';
    const texts = [];
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) texts.push(walker.currentNode.data);
    return texts.join(' ').replace(/\s+/g, ' ').trim();
  };
)js";

// The text of an answer of `count` pieces, as the fake streams it.
std::string pieces(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += (i > 0 ? " piece " : "piece ") + std::to_string(i);
  return text;
}

// How long the page took to answer, over a run of samples.
struct Answers {
  std::vector<std::chrono::milliseconds> taken;
  std::chrono::milliseconds slowest() const { return taken.empty() ? 0ms : *std::ranges::max_element(taken); }
  std::chrono::milliseconds median() const {
    if (taken.empty()) return 0ms;
    auto sorted = taken;
    std::ranges::sort(sorted);
    return sorted[sorted.size() / 2];
  }
  void print(const std::string& what) const {
    std::printf("[ answers ] %s: %zu samples, median %lld ms, slowest %lld ms, %zu over %lld ms\n",
                what.c_str(), taken.size(), static_cast<long long>(median().count()),
                static_cast<long long>(slowest().count()), late(),
                static_cast<long long>(kAnswerWithin.count()));
    std::fflush(stdout);
  }
  std::size_t late() const {
    return static_cast<std::size_t>(std::ranges::count_if(taken, [](auto t) { return t > kAnswerWithin; }));
  }
};

class StreamWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    program_ = test_support::program_with_fake_sidecar(app_.path(), CORVI_FAKE_SIDECAR);
    start();
    test_support::sign_in_to_stand_in(*session_, server_.base_url(), kEmail, server_.demo_code());
    editor_ = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
    ASSERT_FALSE(editor_.empty());
    // How the page answers at rest on this machine, for the figures below.
    int asked = 0;
    sample_until([&] { return ++asked >= 40; }).print("at rest");
  }

  // Starts the program on the profile of the test, which keeps its sign-in.
  void start() {
    auto env = folders_.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    env.emplace_back(
        "FAKE_SIDECAR",
        Json({{"journal", (app_ / "journal").string()}, {"gate", (app_ / "gate").string()}}).dump());
    auto started = test_support::WebDriverSession::start(program_, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }

  Json read(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json("unreadable"));
  }
  void send(const std::string& prompt) { ASSERT_TRUE(session_->type(editor_, prompt + kEnter)); }

  // The text of the last answer's body (its footer left out), its text
  // nodes and words joined by single spaces, so paragraphs read as the
  // stream's pieces and a word cut in two shows.
  std::string last_answer() {
    const Json text = read(std::string(kAnswerText) + "return answerText();");
    return text.is_string() ? text.get<std::string>() : std::string();
  }
  // The end of what the thread shows, for a failure's message.
  std::string thread_tail() {
    const Json text = read(R"js(
      const shown = document.querySelector('[data-testid=signed-in]')?.innerText ?? '';
      return shown.slice(-600);
    )js");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }
  // Whether the last turn has ended and its answer is painted whole (its footer shown).
  bool turn_ended() {
    return read(R"js(
      const answers = document.querySelectorAll('[data-testid=final-answer], [data-testid=assistant-message]');
      return !!answers[answers.length - 1]?.querySelector('[data-testid=answer-time]') &&
        !document.querySelector('[data-testid=composer-stop]');
    )js") == Json(true);
  }
  // Whether the last answer shows piece `index` yet.
  bool shows_piece(int index) {
    return read(std::string(kAnswerText) + R"js(
      const shown = answerText();
      const piece = 'piece ' + arguments[0];
      return shown.includes(piece + ' ') || shown.endsWith(piece);
    )js",
                Json::array({index})) == Json(true);
  }

  // Asks the page a trivial question, the next as soon as it has answered,
  // until `done` holds (or a limit that only ends a hung wait), timing each
  // answer; records the web processes' peak memory meanwhile.
  template <class Done>
  Answers sample_until(Done done) {
    Answers answers;
    const auto limit = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < limit) {
      const auto asked = std::chrono::steady_clock::now();
      const auto answer = session_->execute("return 1");
      answers.taken.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
      EXPECT_EQ(answer.value_or(Json()), Json(1));
      if (answers.taken.size() % 10 == 1) {
        peak_mib_ = std::max(peak_mib_, test_support::rss_mib_below(session_->driver_pid(), "WebKitWebProc"));
        program_peak_mib_ =
            std::max(program_peak_mib_, test_support::rss_mib_below(session_->driver_pid(), "corvi-desktop"));
      }
      if (done()) break;
    }
    return answers;
  }

  // Watches from inside the page how late its timers run: the longest stall
  // of the page's own work, printed with the memory.
  void watch_stalls() {
    ASSERT_EQ(read(R"js(
      clearInterval(window.corviStallWatch);
      window.corviStall = 0;
      let last = performance.now();
      window.corviStallWatch = setInterval(() => {
        const now = performance.now();
        window.corviStall = Math.max(window.corviStall, now - last - 20);
        last = now;
      }, 20);
      return true;
    )js"),
              Json(true));
  }

  // Counts the sidecar's events that reach the page from now on, by type.
  void count_events() {
    ASSERT_EQ(session_
                  ->execute_async(R"js(
      const done = arguments[arguments.length - 1];
      window.corviHeard = {};
      window.corviCounting ??= window.__CORVI_BRIDGE__.listen('corvi-harness-event', ({ payload }) => {
        window.corviHeard[payload.type] = (window.corviHeard[payload.type] ?? 0) + 1;
      });
      window.corviCounting.then(() => done(true));
    )js")
                  .value_or(Json()),
              Json(true));
  }
  void print_events(const std::string& what, int pieces) {
    const Json heard = read("return window.corviHeard ?? {}");
    const auto of = [&](const char* type) { return heard.value(type, 0); };
    int all = 0;
    for (const auto& [type, count] : heard.items())
      all += count.get<int>();
    std::printf("[ events ] %s: %d reached the page for %d pieces: %d joined pieces, %d progress reports\n",
                what.c_str(), all, pieces, of("assistant.delta"),
                of("client_tool.progress") + of("subagent.progress"));
    std::fflush(stdout);
  }

  // Streams an answer of `count` pieces to its last one, shown whole while it
  // still streams, then lets it end: the answer is shown whole. The page
  // answers in time while it streams.
  void stream_whole(int count, const std::string& pace) {
    watch_stalls();
    count_events();
    send("!stream " + std::to_string(count) + " " + pace);
    ASSERT_FALSE(shown(*session_, "[data-streaming]").empty()) << thread_tail();
    const Answers streaming = sample_until([&] { return shows_piece(count - 1); });
    expect_in_time(streaming, "streaming");
    const std::string streamed = last_answer();
    EXPECT_EQ(streamed.size(), pieces(count).size()) << thread_tail();
    EXPECT_TRUE(streamed == pieces(count))
        << streamed.substr(0, 200) << " … "
        << streamed.substr(streamed.size() > 200 ? streamed.size() - 200 : 0);
    test_support::write_file(app_ / "gate", "");
    // The finished answer is drawn once, whole: one long frame at most.
    const Answers ending = sample_until([&] { return turn_ended(); });
    expect_caught_up(ending, "ending");
    EXPECT_TRUE(turn_ended()) << thread_tail();
    EXPECT_EQ(last_answer(), streamed);
    print_events("!stream " + std::to_string(count) + " " + pace, count);
    std::filesystem::remove(app_ / "gate");
  }

  // The page never fell behind.
  static void expect_caught_up(const Answers& answers, const std::string& what) {
    answers.print(what);
    EXPECT_LT(answers.slowest(), kBehind)
        << what << ": slowest " << answers.slowest().count() << " ms of " << answers.taken.size();
  }
  // The page answered in time at the median and never fell behind. How many
  // answers came later is printed, not held to a share: on a machine running
  // other work beside it even the page at rest answers late now and then
  // (the whole suite's load: 2 of 40 at rest, 47 of 428 in the flood).
  static void expect_in_time(const Answers& answers, const std::string& what) {
    expect_caught_up(answers, what);
    EXPECT_LE(answers.median(), kAnswerWithin) << what;
  }

  // Prints the web processes' memory: the peak seen while sampling and the
  // figure once the page has drawn its frames after the end.
  void report_memory(const std::string& what) {
    ASSERT_EQ(session_
                  ->execute_async(R"js(
      const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
    )js")
                  .value_or(Json()),
              Json(true));
    const pid_t driver = session_->driver_pid();
    std::printf(
        "[ memory ] %s: web processes peak %.0f MiB, after the end %.0f MiB; program peak %.0f MiB, after "
        "the end %.0f "
        "MiB; "
        "longest stall of the page %.0f ms\n",
        what.c_str(), peak_mib_, test_support::rss_mib_below(driver, "WebKitWebProc"), program_peak_mib_,
        test_support::rss_mib_below(driver, "corvi-desktop"),
        read("return window.corviStall ?? -1").get<double>());
    std::fflush(stdout);
    peak_mib_ = 0;
    program_peak_mib_ = 0;
  }

  // Clicks Stop mid-stream: the turn ends as stopped, nothing streams any
  // more and the sidecar heard the cancel.
  void stop_mid_stream(const std::string& prompt, int after_piece) {
    watch_stalls();
    send(prompt);
    ASSERT_FALSE(shown(*session_, "[data-streaming]").empty()) << thread_tail();
    const Answers before = sample_until([&] { return shows_piece(after_piece); });
    expect_in_time(before, "before");
    const std::string stop = shown(*session_, "[data-testid=composer-stop]");
    ASSERT_FALSE(stop.empty());
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(session_->click(stop));
    std::printf("[ stop ] the click came back after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - pressed)
                                           .count()));
    ASSERT_FALSE(shown(*session_, "[data-testid=failure-card]").empty());
    EXPECT_EQ(
        poll_for(Json(false), [&] { return read("return !!document.querySelector('[data-streaming]')"); }),
        Json(false));
    EXPECT_EQ(read("return !!document.querySelector('[data-testid=composer-stop]')"), Json(false));
    // What streamed before the click stays in the thread, and no longer grows.
    EXPECT_TRUE(shows_piece(after_piece)) << thread_tail();
    const std::string stopped = last_answer();
    const Answers after = sample_until([&] { return after.taken.size() >= 20; });
    expect_in_time(after, "after");
    EXPECT_EQ(last_answer().size(), stopped.size());
    EXPECT_EQ(poll_for(Json(true),
                       [&] {
                         return Json(
                             test_support::read_file(app_ / "journal").find(R"(\"type\":\"turn.cancel\")") !=
                             std::string::npos);
                       }),
              Json(true));
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = kEmail}};
  test_support::PrivateFolders folders_;
  TempDir app_{"corvi-stream-window"};
  std::filesystem::path program_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  std::string editor_;
  double peak_mib_ = 0;
  double program_peak_mib_ = 0;
};

// 4,000 pieces at 200 a second, a tool's and a subagent's progress after every
// 20 pieces; then, in the same window, a second such answer streams as the
// first did.
TEST_F(StreamWindow, AnAnswerOf200PiecesASecondStreamsWholeWhileThePageAnswers) {
  stream_whole(4000, "200 20");
  test_support::save_screenshot(*session_, "corvi-desktop-stream-200.png");
  report_memory("200 pieces/s for 20 s");
  stream_whole(1000, "200 20");
  report_memory("200 pieces/s, the second answer");
}

// The same pace in paragraphs of 60 pieces, as a model writes them.
TEST_F(StreamWindow, AnAnswerOf200PiecesASecondInParagraphsStreamsWholeWhileThePageAnswers) {
  stream_whole(4000, "200 20 60");
  report_memory("200 pieces/s in paragraphs");
}

// The stopped answer's text is kept: the program started again shows it.
TEST_F(StreamWindow, StopEndsAnAnswerOf200PiecesASecond) {
  stop_mid_stream("!stream 100000 200 20", 600);
  report_memory("200 pieces/s, stopped");
  const std::string stopped = last_answer();
  session_.reset();
  start();
  ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=failure-card]").empty());
  EXPECT_EQ(poll_for(Json(stopped), [&] { return Json(last_answer()); }), Json(stopped)) << thread_tail();
}

// As fast as the pipe takes them, a progress report of each kind after every
// 10 pieces: one of 20,000 pieces to its end, and one of 2,000,000 stopped
// once 20,000 have been shown.
TEST_F(StreamWindow, AFloodWithProgressReportsStreamsWholeWhileThePageAnswers) {
  stream_whole(20000, "0 10");
  test_support::save_screenshot(*session_, "corvi-desktop-stream-flood.png");
  report_memory("flood of 20,000 pieces");
}

TEST_F(StreamWindow, StopEndsAFlood) {
  stop_mid_stream("!stream 2000000 0 10", 20000);
  report_memory("flood, stopped");
}

}  // namespace
