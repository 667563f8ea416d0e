// The peak memory of the backend client under answers that never end. Each
// case runs in a child process of its own against a loopback server in
// another, and prints the growth of the child's peak resident set against the
// bound the client keeps to:
//   <case>: <growth> MiB over the baseline, bound <bound> MiB, ratio <growth/bound>
// Run from a release build (preset release), where nothing but the client's
// own buffers counts. Events without end are bounded by their count (100,000
// kept); their figure is set against the block bound. The answer's error code
// ends each line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "backend/backend_client.h"
#include "backend/sse.h"
#include "common/cancel_token.h"

namespace {

using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;

struct Case {
  const char* name;
  const char* content_type;
  std::string head;
  std::string repeated;
  bool stream;
  double bound_mib;
};

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Serves `c` to every request until the peer goes away.
[[noreturn]] void serve(httplib::Server& server, const Case& c) {
  const auto answer = [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        c.content_type, [&, sent_head = false](std::size_t, httplib::DataSink& sink) mutable {
          // An empty chunk would end the body.
          if (!sent_head && !c.head.empty()) {
            sent_head = true;
            return sink.write(c.head.data(), c.head.size());
          }
          return sink.write(c.repeated.data(), c.repeated.size());
        });
  };
  server.Get(".*", answer);
  server.Post(".*", answer);
  server.listen_after_bind();
  ::_exit(0);
}

// The client's side: one request, then the growth of the peak resident set.
[[noreturn]] void measure(int port, const Case& c, int out) {
  backend_client::BackendCommandConfig config;
  config.base_url = fmt::format("http://127.0.0.1:{}/v1/", port);
  config.authorization_token = "token";
  config.installation_id = "installation";
  const auto client = backend_client::BackendCommandClient::create(config);
  if (!client) {
    const std::string line = fmt::format("{}: no client: {}\n", c.name, client.error());
    (void)!::write(out, line.data(), line.size());
    ::_exit(2);
  }
  const long before = peak_kib();
  Result<Json> answer = c.stream
                            ? client->send_streaming_response_events_with_timeouts(
                                  client->json_request("POST", "/api/responses", Json::object()),
                                  CancelToken(), {.open = 10s, .body = 600s, .idle = 10s}, [](const Json&) {})
                            : client->get("/api/auth/me");
  const long growth = peak_kib() - before;
  const std::string line = fmt::format(
      "{}: {:.1f} MiB over the baseline, bound {:.0f} MiB, ratio {:.2f} ({})\n", c.name, growth / 1024.0,
      c.bound_mib, growth / 1024.0 / c.bound_mib,
      answer ? std::string("answered") : Json::parse(answer.error()).value("code", std::string("?")));
  (void)!::write(out, line.data(), line.size());
  ::_exit(0);
}

}  // namespace

int main() {
  const std::string megabyte(1 << 20, 'x');
  const double block_mib = static_cast<double>(sse::kMaxPendingBytes) / kMiB;
  const std::vector<Case> cases{
      {"a line that never ends", "text/event-stream", "data: ", megabyte, true, block_mib},
      {"a block that never ends", "text/event-stream", "", "data: " + megabyte + "\n", true, block_mib},
      {"events without end", "text/event-stream", "", "data: {}\n\n", true, block_mib},
      {"a JSON body without end", "application/json", "{\"a\":\"", megabyte, false, 32},
  };
  int failures = 0;
  for (const Case& c : cases) {
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 2;
    const pid_t server_pid = ::fork();
    if (server_pid == 0) serve(server, c);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 2;
    const pid_t client_pid = ::fork();
    if (client_pid == 0) {
      ::close(pipe_fds[0]);
      measure(port, c, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      line.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(client_pid, &status, 0);
    ::kill(server_pid, SIGKILL);
    ::waitpid(server_pid, nullptr, 0);
    if (line.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failures;
      if (line.empty()) line = fmt::format("{}: the client ended with status {:#x}\n", c.name, status);
    }
    std::fputs(line.c_str(), stdout);
  }
  return failures == 0 ? 0 : 1;
}
