#pragma once
// The manager's records of one child, shared by its launch, channel and
// reader sources.

#include <atomic>
#include <memory>

#include "common/supervised_child.h"
#include "harness/harness_sidecar.h"

namespace harness_sidecar {

// The running child as the slot holds it. Dropping it stops a child still
// marked alive, with the stop line "shutdown", then wakes and joins its
// readers: so it is never dropped under `process_mutex_`, which they take.
struct HarnessManager::Process {
  Process(std::shared_ptr<supervised_child::Child> child, std::shared_ptr<std::atomic<bool>> alive,
          std::shared_ptr<SharedLog> log, Duration stall_limit, supervised_child::PingConfig ping)
      : child(std::move(child)),
        alive(std::move(alive)),
        log(std::move(log)),
        stall(stall_limit),
        ping(std::make_shared<supervised_child::PingWatch>(ping)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Shared with the stdout reader.
  std::shared_ptr<supervised_child::Child> child;
  // Cleared by the first of the child's end and the drop; only that one stops it.
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<SharedLog> log;
  // The child's stdout and stderr readers; joined after the stop above.
  supervised_child::Readers readers;
  // Watched by the supervisor's polls, under `process`, once the child has
  // written its first line (before that it is still starting); `hung` once
  // it found the child no longer reading and stopped it.
  supervised_child::StallWatch stall;
  // The same polls ping it while idle; its stdout reader takes the answers.
  std::shared_ptr<supervised_child::PingWatch> ping;
  bool hung = false;
  std::shared_ptr<std::atomic<bool>> spoken = std::make_shared<std::atomic<bool>>(false);
};

// What the stdout reader of one child works with.
struct HarnessManager::ReaderContext {
  std::shared_ptr<SharedLog> log;
  std::shared_ptr<std::atomic<bool>> alive;
  std::weak_ptr<HarnessManager> manager;
  std::uint64_t epoch = 0;
  EventEmitter emitter;
  std::size_t max_line_bytes = kMaxLineBytes;
  delta_coalescer::Config coalescing;
  // Set once the child has written a line.
  std::shared_ptr<std::atomic<bool>> spoken;
  std::shared_ptr<supervised_child::PingWatch> ping;
};

}  // namespace harness_sidecar
