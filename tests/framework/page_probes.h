#pragma once
// Probes that the test host and the bare web-view peer of the desktop
// benchmarks run the same way on their loaded page.

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace page_probes {

// The body of an async function that resolves once the page has painted
// twice after it loaded.
inline constexpr std::string_view kPainted = R"js(
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return "painted";
)js";

// Collects the end of a page script; a script that failed ends the process.
inline void finish_script(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "probe failed: %s\n", error ? error->message : "unknown");
    std::_Exit(1);
  }
  g_object_unref(value);
}

// Runs `act` on the view once its page has loaded.
inline void when_loaded(WebKitWebView* view, std::function<void(WebKitWebView*)> act) {
  using Act = std::function<void(WebKitWebView*)>;
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) (*static_cast<Act*>(data))(view);
      }),
      new Act(std::move(act)), [](gpointer data, GClosure*) { delete static_cast<Act*>(data); },
      GConnectFlags(0));
}

// Prints "painted" once the page has painted, then ends the process unless
// `stay`. `ready`, when given, is the body of an async function the page
// awaits first: what has to show before the paint counts.
inline void report_painted(WebKitWebView* view, bool stay, std::string_view ready = {}) {
  const auto done = +[](GObject* view, GAsyncResult* result, gpointer stay) {
    finish_script(view, result);
    std::printf("painted\n");
    std::fflush(stdout);
    if (stay == nullptr) std::_Exit(0);
  };
  const std::string body = fmt::format("{{{}}}{}", ready, kPainted);
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 done, stay ? view : nullptr);
}

// Times `count` round trips of window.__probeCall(), which `define_call`
// sets up in the page. The page's own clock is coarsened to a millisecond,
// so each round trip is timed here, around one awaited call, less the median
// cost of awaiting nothing the same way (measured interleaved with the
// calls). Prints {"p50": ms, "p99": ms} and ends the process.
class RoundTrips {
 public:
  static void start(WebKitWebView* view, const std::string& define_call, int count) {
    auto* probe = new RoundTrips(view, count);
    webkit_web_view_evaluate_javascript(view, define_call.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    probe->next();
  }

 private:
  static constexpr int kWarmUp = 50;
  using Clock = std::chrono::steady_clock;

  RoundTrips(WebKitWebView* view, int count) : view_(view), count_(count) {}

  void next() {
    const bool empty = turn_ % 2 == 0;
    started_ = Clock::now();
    webkit_web_view_call_async_javascript_function(view_,
                                                   empty ? "await null;" : "await window.__probeCall(1);", -1,
                                                   nullptr, nullptr, nullptr, nullptr, on_done, this);
  }

  static void on_done(GObject* view, GAsyncResult* result, gpointer self) {
    auto& probe = *static_cast<RoundTrips*>(self);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - probe.started_).count();
    finish_script(view, result);
    if (probe.turn_ >= 2 * kWarmUp) (probe.turn_ % 2 == 0 ? probe.empty_ : probe.calls_).push_back(ms);
    if (++probe.turn_ < 2 * (kWarmUp + probe.count_)) return probe.next();
    probe.finish();
  }

  static double percentile(std::vector<double> values, double at) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(at * static_cast<double>(values.size())))];
  }

  void finish() {
    const double baseline = percentile(empty_, 0.5);
    for (double& call : calls_)
      call = std::max(0.0, call - baseline);
    std::printf("%s\n", fmt::format(R"({{"p50":{:.4f},"p99":{:.4f}}})", percentile(calls_, 0.5),
                                    percentile(calls_, 0.99))
                            .c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }

  WebKitWebView* view_;
  int count_;
  int turn_ = 0;
  Clock::time_point started_;
  std::vector<double> calls_, empty_;
};

}  // namespace page_probes
