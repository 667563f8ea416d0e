#pragma once
// One running instance per user: the first launch listens on a UNIX socket in
// a private runtime folder; a later launch hands its command line and working
// folder to it and exits. Needs no session bus.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace framework {

struct Launch {
  std::vector<std::string> argv;
  std::string cwd;
};

// The private folder that holds the socket: "<id>" in $XDG_RUNTIME_DIR when
// that is set, else "/tmp/<id>-<uid>". Created with mode 0700; refused when it
// is a link, belongs to another user or others may enter it.
Result<std::filesystem::path> single_instance_dir(std::string_view identifier);

struct SingleInstanceConfig {
  // How long one connection may take to send its whole launch: a peer that
  // trickles cannot hold the listener from the launches behind it.
  std::chrono::milliseconds read_deadline{2000};
  // How long a later launch waits for the running instance to take it.
  std::chrono::milliseconds answer_wait{10000};
};

// The start of acquire's failure when an instance listens but did not take
// the launch within the wait: it runs (busy, or stopped), so this launch must
// not run beside it.
inline constexpr std::string_view kInstanceUnanswered = "the running instance did not answer";

class SingleInstance {
 public:
  // Becomes the one instance listening in `dir`, or, when another instance
  // already listens there, hands `launch` to it and answers null; fails with
  // kInstanceUnanswered first when it listens but does not take the launch. Later
  // launches reach `on_launch` on the listener's own thread; connections from
  // other users are refused.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir,
                                                         const Launch& launch,
                                                         std::function<void(Launch)> on_launch,
                                                         SingleInstanceConfig config = {});
  // Stops listening and removes the socket.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  struct State;
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace framework
