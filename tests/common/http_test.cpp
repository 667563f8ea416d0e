/*
 * Sends HTTP requests to a small server on a loopback port and checks what comes back: bodies
 * whole, in chunks or by line, error kinds and messages, time and size limits, cancellation and
 * connection reuse. SetUp registers the handlers, binds a port and starts the listening thread;
 * TearDown frees handlers that still block before it stops and joins the server. Handlers run on
 * the server's threads, so uploaded parts are kept under a mutex. Tests that need a peer which
 * refuses or never answers use raw sockets instead.
 */
#include "common/http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Kind = http::Error::Kind;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// Four chunks of 65536 bytes make a body of 262144 bytes, well over the bound of 100000 that a
// later test sets on it.
constexpr std::size_t kStreamChunk = std::size_t{64} * 1024;
constexpr int kStreamChunks = 4;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A TCP socket bound to a port of 127.0.0.1 that the system chose.
struct LocalSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose. getsockname then writes the chosen port back here in network
  // byte order, which is why readers of it use ntohs.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};

  LocalSocket() {
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and the test runs on.
      ADD_FAILURE() << "no local socket: " << std::generic_category().message(errno);
    }
  }
  // A copy would close the same descriptor a second time.
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;
  ~LocalSocket() { close(); }
  void close() {
    // The exchange leaves -1 behind, so a test may close the socket early and the destructor then
    // does nothing.
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port)); }
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { echo(req, res); });
    server_.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_content("short and stout", "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      // A chunked body declares no length, so a client learns its size only as it arrives.
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        const std::string chunk(kStreamChunk, 'x');
        for (int i = 0; i < kStreamChunks; ++i) {
          // A failed write means the client has gone, for example after its body handler stopped
          // the transfer; returning false ends the response.
          if (!sink.write(chunk.data(), chunk.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    server_.Post("/form", [this](const httplib::Request& req, httplib::Response& res) {
      // The test thread reads the parts later, under the same mutex.
      std::lock_guard lock(mutex_);
      for (const auto& [name, file] : req.files)
        parts_.push_back(file);
      res.set_content("ok", "text/plain");
    });
    // Headers go out at once, then nothing until the test ends.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // The limit frees this server thread even if no test releases it.
        release_.wait_for(5s);
        sink.done();
        return true;
      });
    });
    // Nothing at all, not even headers, until the test ends.
    server_.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      release_.wait_for(5s);
      res.set_content("late", "text/plain");
    });
    // The client's port, which tells one connection from another.
    server_.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // Lines ended every way, split across chunks, the last one unended.
    server_.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        // The first line's CR and LF fall in different chunks and must count as one end, "gamma"
        // is split in the middle, and the lone "\n" after "delta" is an empty line.
        for (const std::string_view piece : {"alpha\r", "\nbeta\n", "gam", "ma\rdelta\r\n", "\n", "last"}) {
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    // Binding before the thread starts makes the port known to the tests without waiting for it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks until stop is called, so it needs its own thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the server runs.
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    // The release comes first: a handler still waiting in /stall or /silent would otherwise hold
    // up the join until its five seconds are over.
    release_.cancel();
    // A connection kept alive but idle can occupy a server thread until its keep-alive time ends,
    // so the client's pool is emptied before the server stops.
    http::close_idle_connections();
    server_.stop();
    thread_.join();
  }

  static void echo(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen", req.get_header_value("X-Token"));
    // set_header adds a second X-Seen and does not replace the first, which gives the tests a
    // repeated header to look for.
    res.set_header("X-Seen", req.method);
    res.set_content(req.method + " " + req.body, "text/plain");
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  CancelToken release_;
  std::mutex mutex_;
  std::vector<httplib::MultipartFormData> parts_;
};

TEST_F(HttpTest, RequestAndResponseRoundTrip) {
  // The second body holds a zero byte. The s suffix keeps what follows it, so a body cut at the
  // zero would fail the comparison.
  const struct {
    std::string method, body, expected_body;
  } cases[] = {
      {"GET", "", "GET "},
      {"POST", "payload\0bytes"s, "POST payload\0bytes"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto response = http::perform(
        {.method = c.method, .url = url("/echo"), .headers = {{"X-Token", "abc"}}, .body = c.body});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.expected_body);
    EXPECT_EQ(response->header("content-type"), "text/plain");
    // Header names come back in lower case, and a repeated header is kept as separate entries in
    // the order it was sent.
    std::vector<std::pair<std::string, std::string>> seen;
    std::ranges::copy_if(response->headers, std::back_inserter(seen),
                         [](const auto& header) { return header.first == "x-seen"; });
    EXPECT_THAT(seen, ElementsAre(Pair("x-seen", "abc"), Pair("x-seen", c.method)));
  }
}

TEST_F(HttpTest, ErrorStatusIsAResponse) {
  // A 4xx status is a finished exchange, so it comes back as a response with its body and not as
  // an error.
  auto response = http::perform({.url = url("/teapot")});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "short and stout");
}

TEST_F(HttpTest, RedirectsFollowedOnlyWhenAsked) {
  auto kept = http::perform({.url = url("/moved")});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location"), "/echo");

  auto followed = http::perform({.url = url("/moved"), .follow_redirects = true});
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  // The echo is the method, a space and the request's body, which is empty here.
  EXPECT_EQ(followed->body, "GET ");
  EXPECT_EQ(followed->header("location"), std::nullopt) << "headers of the redirect leaked into the response";
}

TEST_F(HttpTest, StreamedBodyArrivesInChunksAndCanBeStopped) {
  std::size_t received = 0;
  int chunks = 0;
  auto all = http::perform({.url = url("/stream"), .on_body = [&](std::string_view chunk) {
                              received += chunk.size();
                              ++chunks;
                              return true;
                            }});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(received, kStreamChunk * kStreamChunks);
  // More than one call shows that the body was handed over as it came and not gathered first.
  EXPECT_GT(chunks, 1);
  // Chunks given to the handler are not also stored in the response.
  EXPECT_EQ(all->body, "");

  // Returning false from the handler refuses the first chunk and turns the transfer into an error.
  auto stopped = http::perform({.url = url("/stream"), .on_body = [](std::string_view) { return false; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::Aborted);
  EXPECT_EQ(stopped.error().message, "request stopped by the body handler");
}

TEST_F(HttpTest, MultipartPartsReachTheServer) {
  // The image's data is built with an explicit length of 5, so its final zero byte is part of what
  // must arrive.
  http::Form form{{
      {.name = "note", .data = "plain text"},
      {.name = "image",
       .file_name = "shot.png",
       .content_type = "image/png",
       .data = std::string("\x89PNG\0", 5)},
  }};
  auto response = http::perform({.method = "POST", .url = url("/form"), .body = form});
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_EQ(response->status, 200);

  std::lock_guard lock(mutex_);
  ASSERT_EQ(parts_.size(), 2u);
  // Sorting by name frees the checks below from the order in which the parts arrived: "image"
  // comes before "note".
  std::ranges::sort(parts_, {}, &httplib::MultipartFormData::name);
  EXPECT_EQ(parts_[0].name, "image");
  EXPECT_EQ(parts_[0].filename, "shot.png");
  EXPECT_EQ(parts_[0].content_type, "image/png");
  EXPECT_EQ(parts_[0].content, std::string("\x89PNG\0", 5));
  EXPECT_EQ(parts_[1].name, "note");
  // A part sent without a file name arrives with an empty one.
  EXPECT_EQ(parts_[1].filename, "");
  EXPECT_EQ(parts_[1].content, "plain text");
}

TEST_F(HttpTest, UploadProgressReachesTheTotal) {
  const std::string body(1 << 20, 'u');
  std::uint64_t last_sent = 0, last_total = 0;
  auto response = http::perform({.method = "POST",
                                 .url = url("/echo"),
                                 .headers = {{"Content-Type", "application/octet-stream"}},
                                 .body = body,
                                 .on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
                                   // Progress may repeat a value but must not go back.
                                   EXPECT_GE(sent, last_sent);
                                   last_sent = sent;
                                   last_total = total;
                                 }});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  // The echo puts "POST " before the body, which adds the 5 bytes.
  EXPECT_EQ(response->body.size(), body.size() + 5);
  EXPECT_EQ(last_total, body.size());
  // The last report must be the complete one, with sent equal to the total.
  EXPECT_EQ(last_sent, body.size());
}

TEST_F(HttpTest, TimeLimitsAreReportedApart) {
  // Each row names the limit that should end the request. In the second the idle limit of 100 ms
  // runs out long before the total of 2000 ms.
  const struct {
    const char* path;
    std::chrono::milliseconds total;
    std::optional<std::chrono::milliseconds> idle;
    Kind kind;
    std::string message;
  } cases[] = {
      {"/stall", 150ms, std::nullopt, Kind::TotalTimeout, "request timed out after 150 ms"},
      {"/stall", 2000ms, 100ms, Kind::IdleTimeout, "no data received for 100 ms"},
      // The idle limit starts only once headers arrived.
      {"/silent", 300ms, 100ms, Kind::TotalTimeout, "request timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto start = std::chrono::steady_clock::now();
    auto response = http::perform({.url = url(c.path), .limits = {.total = c.total, .idle = c.idle}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, c.kind);
    EXPECT_EQ(response.error().message, c.message);
    // The shorter limit plus 500 ms of slack bounds the return: 600 ms for the second row, far
    // below its total of 2000 ms.
    EXPECT_LT(since(start), std::min(c.total, c.idle.value_or(c.total)) + 500ms);
  }
}

TEST_F(HttpTest, CancelWakesAStalledTransferAtOnce) {
  CancelToken cancel;
  // Written by the other thread and read only after the join, so it needs no lock.
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&] {
    // Past curl's own early timers, so only the wake-up can end the wait.
    std::this_thread::sleep_for(300ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
  });
  auto response = http::perform({.url = url("/stall"), .cancel = cancel});
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::Cancelled);
  EXPECT_EQ(response.error().message, "request cancelled");
  // The handler holds the body back for up to five seconds, so a return this soon after the cancel
  // is owed to the cancel.
  EXPECT_LT(returned_at - cancelled_at, 300ms);
}

TEST_F(HttpTest, ConnectionRefusedIsAConnectError) {
  // Binding finds a free port, and closing the socket leaves nobody listening there, so a
  // connection is refused at once.
  LocalSocket closed;
  closed.close();
  auto response = http::perform({.url = closed.url()});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::Connect);
  EXPECT_THAT(response.error().message, StartsWith("connection failed: "));
}

// A name that resolves to this machine, by the system's lookup or a pinned
// answer, reaches the server, unless public peers only are asked for: then
// the transfer is refused, on a pooled connection to the same server too, and
// a fresh one is never opened.
TEST_F(HttpTest, PublicPeersOnlyRefusesANameThatResolvesToThisMachine) {
  struct Case {
    std::string host;
    std::vector<std::string> resolve;
  };
  // The second host gets its address from the pinned answer, written as name, port and address, so
  // no resolver has to know it.
  const Case cases[] = {{"localhost", {}}, {"media.test", {fmt::format("media.test:{}:127.0.0.1", port_)}}};
  for (const Case& c : cases) {
    const std::string url = fmt::format("http://{}:{}/echo", c.host, port_);
    // The open request shows that the name does reach the server, and it leaves a connection for
    // the restricted request to meet.
    auto open = http::perform({.url = url, .resolve = c.resolve});
    ASSERT_TRUE(open) << c.host << ": " << open.error().message;
    EXPECT_EQ(open->status, 200) << c.host;
    // The connection just used waits in the pool.
    auto pooled = http::perform({.url = url, .public_peers_only = true, .resolve = c.resolve});
    ASSERT_FALSE(pooled) << c.host;
    EXPECT_EQ(pooled.error().kind, Kind::Refused) << c.host;
    EXPECT_THAT(pooled.error().message, StartsWith("connection refused: ")) << c.host;
  }

  LocalSocket listener;
  // The kernel completes handshakes for a listening socket by itself, so an attempt to connect
  // would leave an entry in this queue even though nothing accepts it.
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  ::fcntl(listener.fd, F_SETFL, O_NONBLOCK);
  const int port = ntohs(listener.address.sin_port);
  auto fresh = http::perform({.url = fmt::format("http://fresh.test:{}/", port),
                              .public_peers_only = true,
                              .resolve = {fmt::format("fresh.test:{}:127.0.0.1", port)}});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().kind, Kind::Refused);
  EXPECT_EQ(fresh.error().message,
            "connection refused: 127.0.0.1 is an address of this machine or a private network");
  // The socket does not block, so an empty queue makes accept4 return -1 at once. EAGAIN then
  // tells an empty queue from any other failure.
  EXPECT_EQ(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC), -1) << "a connection was opened";
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(HttpTest, AFailedNameLookupLeavesTheNextRequestWorking) {
  // A label over 63 characters fails the lookup without asking any resolver.
  const std::string unresolvable = fmt::format("http://{}.test/", std::string(64, 'a'));
  auto failed = http::perform({.url = unresolvable});
  ASSERT_FALSE(failed);
  // A name that cannot be looked up counts as a failure to connect.
  EXPECT_EQ(failed.error().kind, Kind::Connect) << failed.error().message;
  // Both requests must succeed, which also catches trouble left by the failed lookup that shows
  // only on a later transfer.
  for (int i = 0; i < 2; ++i) {
    auto response = http::perform({.url = url("/echo")});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "GET ");
  }
}

TEST_F(HttpTest, ConnectLimitCoversAHandshakeThatNeverCompletes) {
  // A listener whose accept queue is full drops new handshakes on the floor.
  LocalSocket listener;
  // On Linux a backlog of 0 still admits one finished connection. The first filler takes that
  // place, and the second is there to make sure that it is taken.
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  std::array<LocalSocket, 2> fillers;
  for (auto& filler : fillers) {
    ::fcntl(filler.fd, F_SETFL, O_NONBLOCK);
    // A connect that does not block normally returns before the handshake is over, so its result
    // says nothing of use here.
    [[maybe_unused]] const int started =
        ::connect(filler.fd, reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address);
  }

  const auto start = std::chrono::steady_clock::now();
  // The total limit lies far above the connect limit, so the error's kind and time show which of
  // the two ended the request.
  auto response = http::perform({.url = listener.url(), .limits = {.connect = 200ms, .total = 5s}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::ConnectTimeout) << response.error().message;
  EXPECT_EQ(response.error().message, "connection timed out after 200 ms");
  EXPECT_LT(since(start), 1s);
}

TEST_F(HttpTest, LineBreaksCannotAddHeaders) {
  // Sent as it stands, the value would end its own header and begin another. The request fails
  // instead, with a message that names the header but not its value.
  auto response = http::perform({.url = url("/echo"), .headers = {{"X-Token", "a\r\nX-Injected: 1"}}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "invalid request: header X-Token contains a line break");
}

TEST_F(HttpTest, SequentialTransfersOnAnyThreadReuseOneConnection) {
  const auto peer_port = [&](bool shared_pool) {
    std::string port;
    // Each call runs on a new thread that is joined at once, so port can be read without a lock.
    // The inner lambda returns nothing, which ASSERT_TRUE needs; if it fails, port stays empty.
    std::jthread([&] {
      auto response = http::perform({.url = url("/peer"), .shared_pool = shared_pool});
      ASSERT_TRUE(response) << response.error().message;
      port = response->body;
    }).join();
    return port;
  };
  const std::string first = peer_port(true);
  // The same client port from a second thread means that the connection was reused and that the
  // pool is not tied to one thread.
  EXPECT_EQ(peer_port(true), first);
  // Outside the shared pool each request opens its own connection, so even two in a row have
  // different ports.
  EXPECT_NE(peer_port(false), peer_port(false));

  // Parallel transfers each get handles of their own.
  std::atomic<int> answered = 0;
  {
    // The inner block ends by destroying the vector, which joins the threads before answered is
    // compared: 6 threads times 10 requests make 60.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 10; ++j) {
          auto response = http::perform({.url = url("/echo")});
          if (response && response->body == "GET ") ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered, 60);
}

TEST_F(HttpTest, BodyOverItsBoundIsADistinctErrorAndStopsTheTransfer) {
  // "short and stout" is 15 bytes, so a bound of 15 fits exactly and 14 is one too few. The last
  // row does the same with the 262144 bytes of the stream.
  const struct {
    const char* path;
    std::size_t max;
    bool streamed;
    bool fits;
  } cases[] = {
      // A declared length: refused up front, or taken when it fits exactly.
      {"/teapot", 15, false, true},
      {"/teapot", 14, false, false},
      // A chunked body of 256 KiB: stopped once the bound is passed.
      {"/stream", 100'000, false, false},
      {"/stream", 100'000, true, false},
      {"/stream", kStreamChunk * kStreamChunks, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.max << (c.streamed ? " streamed" : ""));
    std::size_t streamed = 0;
    http::Request request{.url = url(c.path), .limits = {.max_body_bytes = c.max}};
    if (c.streamed) {
      request.on_body = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
    }
    auto response = http::perform(request);
    // This holds for failing rows too: the handler is not given more than the bound, even when the
    // body runs past it.
    EXPECT_LE(streamed, c.max);
    if (c.fits) {
      ASSERT_TRUE(response) << response.error().message;
      // The rows that fit have a bound equal to the body's size. The bytes are either in the
      // response or went to the handler, so one of the two terms is zero.
      EXPECT_EQ(response->body.size() + streamed, c.max);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, Kind::BodyTooLarge);
      EXPECT_EQ(response.error().message, fmt::format("response body larger than {} bytes", c.max));
    }
  }
}

TEST_F(HttpTest, LinesArriveOneByOneWhateverTheirEndsAndChunks) {
  std::vector<std::string> lines;
  auto response = http::perform({.url = url("/lines"), .on_line = [&](std::string_view line) {
                                   lines.emplace_back(line);
                                   return true;
                                 }});
  ASSERT_TRUE(response) << response.error().message;
  // Lines come without their ends, the empty one is kept, and the last is delivered although no
  // line end follows it.
  EXPECT_THAT(lines, ElementsAre("alpha", "beta", "gamma", "delta", "", "last"));
  EXPECT_EQ(response->body, "");

  // The longest lines have 5 bytes, so a limit of 5 lets all six through, while 4 fails on "alpha"
  // before anything is delivered. In the last row the handler returns true for the first line and
  // false for the second, so the count stops at 2.
  const struct {
    std::size_t max_line_bytes;
    std::size_t stop_after;
    std::optional<Kind> kind;
    std::string message;
    std::size_t delivered;
  } stops[] = {
      {5, 100, std::nullopt, "", 6},
      {4, 100, Kind::BodyTooLarge, "response line longer than 4 bytes", 0},
      {1024, 2, Kind::Aborted, "request stopped by the line handler", 2},
  };
  for (const auto& c : stops) {
    SCOPED_TRACE(c.message);
    std::size_t delivered = 0;
    auto stopped = http::perform({.url = url("/lines"),
                                  .limits = {.max_line_bytes = c.max_line_bytes},
                                  .on_line = [&](std::string_view) { return ++delivered < c.stop_after; }});
    // A row without a kind expects the transfer to finish; its stop_after of 100 is never reached
    // with six lines.
    if (!c.kind) {
      EXPECT_TRUE(stopped) << stopped.error().message;
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().kind, c.kind);
      EXPECT_EQ(stopped.error().message, c.message);
    }
    EXPECT_EQ(delivered, c.delivered);
  }

  // A body goes to one handler or the other, so a request that sets both is refused as invalid.
  auto both = http::perform({.url = url("/lines"),
                             .on_body = [](std::string_view) { return true; },
                             .on_line = [](std::string_view) { return true; }});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "invalid request: both a body and a line handler are set");
}

}  // namespace
