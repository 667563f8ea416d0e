/*
 * Decides whether this process becomes the listening instance or passes its launch to one that
 * already listens. SingleInstance::acquire holds a file lock while it tries hand_off; only when
 * nobody listens does it bind the socket and start a thread in State::serve. The two sides speak a
 * small protocol: the sender writes one JSON object and closes its writing side, and the listener
 * reads to that end, answers kAck and calls on_launch. The thread works on the heap-allocated
 * State until the destructor signals the stop descriptor and joins it.
 */
#include "framework/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <tuple>

#include "common/clock.h"
#include "common/fd_io.h"
#include "common/json_policy.h"
#include "common/unique_fd.h"

namespace framework {
namespace {

namespace fs = std::filesystem;

// 1 << 20 is 1048576 bytes; serve drops a longer launch without confirming it.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok\n";

Status private_dir(const fs::path& dir) {
  // An existing entry is accepted here and judged below. lstat does not follow links, so a link
  // put in the folder's place fails the folder test, and ownership is settled before chmod touches
  // the mode. Example: 0755 & 077 is 055, not zero, so the folder is narrowed to 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return failf("failed to create {}: {}", dir.string(), errno_text());
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return failf("failed to inspect {}: {}", dir.string(), errno_text());
  if (!S_ISDIR(info.st_mode)) return failf("refusing {}: it is not a folder", dir.string());
  if (info.st_uid != ::geteuid()) return failf("refusing {}: it belongs to another user", dir.string());
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return failf("failed to make {} private: {}", dir.string(), errno_text());
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // An equal size is refused too, because the copy below needs one more byte for the terminating
  // zero.
  if (text.size() >= sizeof(address.sun_path)) return failf("the socket path {} is too long", text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd, std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  // Example: 2500 ms becomes 2 s and 500000 µs. A wait of zero would mean no timeout at all to the
  // kernel.
  timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// Everything the peer sends until it closes its side, within `max` bytes and
// by `deadline`, however slowly it trickles.
Result<std::string> read_by(int fd, std::size_t max, std::chrono::steady_clock::time_point deadline) {
  // With a blocking descriptor, a read that finds nothing after poll could wait past the deadline.
  // Non-blocking, it returns EAGAIN and the loop goes back to poll, which keeps the time.
  CORVI_TRY_STATUS(fd_io::set_nonblocking(fd));
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, fd_io::poll_timeout(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return fail(errno_text());
    if (polled == 0) return fail("the peer took too long");
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return fail(errno_text());
    // End of input marks the message as complete; it comes from the sender's shutdown in hand_off.
    // Without that shutdown this loop would run into its deadline.
    if (got == 0) return text;
    if (text.size() + static_cast<std::size_t>(got) > max) return fail("the message is too long");
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

Result<Launch> parse_launch(std::string_view text) {
  CORVI_TRY(json, json_policy::parse(text));
  CORVI_TRY(record, json_policy::Record::open(json));
  CORVI_TRY(argv, record.required<std::vector<std::string>>("argv"));
  CORVI_TRY(cwd, record.required<std::string>("cwd"));
  return Launch{std::move(argv), std::move(cwd)};
}

// Hands `launch` to the instance listening on `socket`; false when none does.
// The socket's timeouts bound the connect (a full backlog), the write and the
// wait for the confirmation.
Result<bool> hand_off(const fs::path& socket, const Launch& launch, std::chrono::milliseconds wait) {
  CORVI_TRY(address, socket_address(socket));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failf("failed to create a socket: {}", errno_text());
  set_timeouts(fd.get(), wait);
  const auto unanswered = [&] {
    return failf("{} within {} s", kInstanceUnanswered, static_cast<double>(wait.count()) / 1000);
  };
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // No socket file, or a file nobody listens on, is the only outcome that lets acquire take
    // over. A full backlog or another error means an instance may be alive, so those are failures,
    // not false.
    if (errno == ECONNREFUSED || errno == ENOENT) return false;
    if (errno == EAGAIN || errno == EINPROGRESS) return unanswered();
    return failf("failed to reach the running instance: {}", errno_text());
  }
  const Json message = {{"argv", launch.argv}, {"cwd", launch.cwd}};
  // Arguments and folder names may hold bytes that are not UTF-8. The strict default of dump would
  // throw on them; replace puts the replacement character there instead.
  if (Status sent = fd_io::write_all(fd.get(), message.dump(-1, ' ', false, Json::error_handler_t::replace));
      !sent)
    return failf("failed to reach the running instance: {}", sent.error());
  ::shutdown(fd.get(), SHUT_WR);
  pollfd ready{fd.get(), POLLIN, 0};
  int polled = 0;
  while ((polled = ::poll(&ready, 1, static_cast<int>(wait.count()))) < 0 && errno == EINTR) {
  }
  if (polled == 0) return unanswered();
  // serve closes the connection without kAck when it rejects a launch, so anything but the exact
  // confirmation counts as a failure and not as an absent instance.
  auto answer = fd_io::read_all(fd.get(), 64);
  if (!answer || *answer != kAck)
    return fail("failed to reach the running instance: it did not confirm the launch");
  return true;
}

}  // namespace

Result<fs::path> single_instance_dir(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir;
  // A relative or empty value is ignored. The fallback in the shared /tmp carries the user id, so
  // users do not collide on one name.
  if (runtime != nullptr && runtime[0] == '/') {
    dir = fs::path(runtime) / std::string(identifier);
  } else {
    dir = fs::path("/tmp") / fmt::format("{}-{}", identifier, ::geteuid());
  }
  CORVI_TRY_STATUS(private_dir(dir));
  return dir;
}

struct SingleInstance::State {
  fs::path socket;
  UniqueFd listener;
  UniqueFd stop;  // an eventfd that wakes the thread to end
  std::function<void(Launch)> on_launch;
  SingleInstanceConfig config;
  std::thread thread;

  void serve() {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is looked at before the listener, so waiting connections do not delay the
      // end.
      if (fds[1].revents != 0) return;
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      // Only this user's own launches may hand anything over.
      ucred credentials{};
      socklen_t size = sizeof(credentials);
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
          credentials.uid != ::geteuid())
        continue;
      set_timeouts(peer.get(), config.read_deadline);
      auto text = read_by(peer.get(), kMaxMessage, deadline_after(config.read_deadline));
      if (!text) continue;
      auto launch = parse_launch(*text);
      if (!launch) continue;
      // Confirmed before on_launch runs, so the sender need not wait for the callback. Connections
      // are served one at a time, and a slow callback holds up the launches behind it.
      std::ignore = fd_io::write_all(peer.get(), kAck);
      on_launch(std::move(*launch));
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Must not run on the listener's thread, for instance from on_launch, as the thread would then
// join itself. The write makes the eventfd readable, which ends the poll in serve.
SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  if (::write(state_->stop.get(), &one, sizeof(one)) < 0) {
    // The thread cannot be woken; it is left to end with the process.
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
  ::unlink(state_->socket.c_str());
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& dir, const Launch& launch,
                                                                std::function<void(Launch)> on_launch,
                                                                SingleInstanceConfig config) {
  // Two launches at once: the lock lets one of them bind while the other waits
  // and then finds it listening.
  const fs::path lock_path = dir / "single-instance.lock";
  // The lock lasts until this descriptor closes on return, so it covers the hand-off, the bind and
  // the listen as one step.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return failf("failed to open {}: {}", lock_path.string(), errno_text());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failf("failed to lock {}: {}", lock_path.string(), errno_text());
  }

  auto state = std::make_unique<State>();
  state->socket = dir / "single-instance.sock";
  // A failed hand-off returns here, before the unlink below, so a busy instance keeps its socket.
  CORVI_TRY(handed, hand_off(state->socket, launch, config.answer_wait));
  if (handed) return std::unique_ptr<SingleInstance>();

  // Nobody listens: a socket file left by an instance that died is stale.
  ::unlink(state->socket.c_str());
  CORVI_TRY(address, socket_address(state->socket));
  state->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return failf("failed to create a socket: {}", errno_text());
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return failf("failed to listen on {}: {}", state->socket.string(), errno_text());
  ::chmod(state->socket.c_str(), 0700);
  if (::listen(state->listener.get(), 8) != 0)
    return failf("failed to listen on {}: {}", state->socket.string(), errno_text());
  state->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->stop) return failf("failed to create an event descriptor: {}", errno_text());
  // Set before the thread starts, since serve reads both without a lock.
  state->on_launch = std::move(on_launch);
  state->config = config;
  // Moving the unique_ptr into SingleInstance does not move the State itself, so this pointer
  // stays valid for the thread.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
}

}  // namespace framework
