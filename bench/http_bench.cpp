// 200 sequential requests to a loopback server, three ways in one run:
//   requests         http::perform (pooled connections) / libcurl reusing one easy handle
//   pooled_vs_fresh  http::perform (pooled connections) / http::perform opening a fresh
//                    connection for each request

#include <curl/curl.h>

#include <httplib.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/http.h"

namespace {

constexpr int kRequests = 200;

// A small answer, kept alive for as many requests as a run makes.
struct Server {
  Server() {
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    server.set_keep_alive_max_count(1'000'000);
    // The server writes headers and body apart; without this a kept-alive
    // connection waits out the client's delayed acknowledgement on every answer.
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  }
  ~Server() {
    http::close_idle_connections();
    server.stop();
    thread.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string url;
};

const Server& server() {
  static const Server instance;
  return instance;
}

void through_http(benchmark::State& state, bool shared_pool) {
  const http::Request request{.url = server().url, .shared_pool = shared_pool};
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto response = http::perform(request);
      if (!response || response->body != "pong") {
        state.SkipWithError("a request failed");
        return;
      }
    }
  }
}

void pooled(benchmark::State& state) {
  through_http(state, true);
}

void fresh(benchmark::State& state) {
  through_http(state, false);
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void curl_one_handle(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, server().url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK || body != "pong") {
        state.SkipWithError("a request failed");
        break;
      }
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace

BENCHMARK(pooled)->Name("requests/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(curl_one_handle)->Name("requests/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pooled)->Name("pooled_vs_fresh/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fresh)->Name("pooled_vs_fresh/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
