#pragma once
// The manager's records of one child, shared by its launch, channel and
// reader sources.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "common/subprocess.h"
#include "common/unique_fd.h"
#include "harness/harness_sidecar.h"

namespace harness_sidecar {

// The child, shared by the slot, the supervisor and the stdout reader.
struct HarnessManager::ChildHandle {
  explicit ChildHandle(subprocess::Child spawned) : child(std::move(spawned)), pid(child.pid()) {}

  std::mutex mutex;
  subprocess::Child child;
  const pid_t pid;
};

// The running child as the slot holds it. Dropping it stops a child still
// marked alive, with the stop line "shutdown".
struct HarnessManager::Process {
  Process(std::shared_ptr<ChildHandle> child, UniqueFd stdin_fd, std::shared_ptr<std::atomic<bool>> alive,
          std::shared_ptr<SharedLog> log)
      : child(std::move(child)),
        stdin_fd(std::move(stdin_fd)),
        alive(std::move(alive)),
        log(std::move(log)),
        started_at(std::chrono::steady_clock::now()) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  std::shared_ptr<ChildHandle> child;
  UniqueFd stdin_fd;  // non-blocking
  // Cleared by the first of the child's end and the drop; only that one stops it.
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<SharedLog> log;
  Instant started_at;
};

// What the stdout reader of one child works with.
struct HarnessManager::ReaderContext {
  std::shared_ptr<SharedLog> log;
  std::shared_ptr<std::atomic<bool>> alive;
  std::weak_ptr<HarnessManager> manager;
  std::uint64_t epoch = 0;
  EventEmitter emitter;
  std::size_t max_line_bytes = kMaxLineBytes;
};

}  // namespace harness_sidecar
