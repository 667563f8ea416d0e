#pragma once
// Ties every cancellable piece of agent work to the run it serves, so that
// stopping a run cancels all of its work at once, and work of that run that
// starts shortly after the stop starts already cancelled. Each task watches
// its own CancelToken and stops itself; the registry knows nothing of what a
// task does.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/clock.h"
#include "common/poisonable_mutex.h"

namespace run_registry {

enum class RunTaskKind : std::uint8_t { RuntimeCall, Process, BackendStream, CoreTool };

// Tasks reached by one cancel, by kind.
struct CancelCounts {
  std::uint64_t runtime_calls = 0;
  std::uint64_t processes = 0;
  std::uint64_t backend_streams = 0;
  std::uint64_t core_tools = 0;

  friend bool operator==(const CancelCounts&, const CancelCounts&) = default;
};

class RunRegistry;

// A registered task; dropping it removes the task from its run. Move-only.
class RunTaskGuard {
 public:
  RunTaskGuard(RunTaskGuard&& other) noexcept;
  RunTaskGuard& operator=(RunTaskGuard&& other) noexcept;
  ~RunTaskGuard();

  // The token the task watches; the run's cancel sets it.
  const CancelToken& token() const { return token_; }
  // The trimmed run id; none for an untracked task, which no cancel reaches.
  const std::optional<std::string>& run_id() const { return run_id_; }

 private:
  friend class RunRegistry;
  RunTaskGuard(RunRegistry* registry, std::optional<std::string> run_id, CancelToken token,
               std::uint64_t task_id);
  void release() noexcept;

  RunRegistry* registry_;
  std::optional<std::string> run_id_;
  CancelToken token_;
  std::uint64_t task_id_;
};

class RunRegistry {
 public:
  struct Config {
    // How long work of a cancelled run keeps starting cancelled, in whole seconds.
    std::chrono::seconds cancelled_run_window{600};
  };

  explicit RunRegistry(const Clock& clock = Clock::steady());
  RunRegistry(const Clock& clock, Config config);
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // Registers a task of `run_id` (trimmed; blank or absent gives an untracked
  // task). The token starts cancelled when the run was cancelled within the
  // window, except for backend streams.
  RunTaskGuard register_tool(std::optional<std::string_view> run_id, RunTaskKind kind,
                             std::optional<std::string> label);

  // Cancels every registered task of `run_id` (trimmed) and records the run as
  // cancelled, restarting its window. A blank run id does nothing.
  CancelCounts cancel(std::string_view run_id);

 private:
  friend class RunTaskGuard;

  struct Task {
    RunTaskKind kind;
    CancelToken token;
    std::optional<std::string> label;  // kept with the task, handed back by nothing
  };
  using Tasks = std::map<std::uint64_t, Task>;

  // Runs `work` on the state under the lock. A failure inside poisons the
  // registry for good; a poisoned registry gives `fallback` without running.
  template <class Work, class Fallback>
  auto locked(Work work, Fallback fallback) noexcept;
  void prune(Clock::time_point now);
  void release(const std::string& run_id, std::uint64_t task_id) noexcept;

  const Clock& clock_;
  const Config config_;
  PoisonableMutex<> mutex_{"run registry: lock poisoned"};
  std::map<std::string, Tasks, std::less<>> runs_;                        // only runs with a registered task
  std::map<std::string, Clock::time_point, std::less<>> cancelled_runs_;  // time of the last cancel
  std::uint64_t next_task_id_ = 0;
};

// The registry of the process, created on first use and never freed.
RunRegistry& RUN_REGISTRY();

}  // namespace run_registry
