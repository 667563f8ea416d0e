/*
 * Tracks running tasks under their run id, so that one call can cancel the tasks of a run.
 * register_tool files a task's token and hands back a guard that takes the entry out again when it
 * is released or destroyed. A cancelled run id is also remembered for a configured time, so a tool
 * that registers late starts out cancelled. The shared maps and the id counter are touched only
 * inside locked(), and guards hold a plain pointer to the registry, which must outlive them.
 */
#include "common/run_registry.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"

namespace run_registry {

RunTaskGuard::RunTaskGuard(RunRegistry* registry, std::optional<std::string> run_id, CancelToken token,
                           std::uint64_t task_id)
    : registry_(registry), run_id_(std::move(run_id)), token_(token), task_id_(task_id) {}

// The token is copied, not moved, so a moved-from guard still has one.
RunTaskGuard::RunTaskGuard(RunTaskGuard&& other) noexcept
    : registry_(other.registry_),
      run_id_(std::exchange(other.run_id_, std::nullopt)),
      token_(other.token_),
      task_id_(other.task_id_) {}

RunTaskGuard& RunTaskGuard::operator=(RunTaskGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own task is let go first; otherwise its entry would stay registered once run_id_
    // is overwritten.
    release();
    registry_ = other.registry_;
    run_id_ = std::exchange(other.run_id_, std::nullopt);
    token_ = other.token_;
    task_id_ = other.task_id_;
  }
  return *this;
}

RunTaskGuard::~RunTaskGuard() {
  release();
}

void RunTaskGuard::release() noexcept {
  // Emptying run_id_ in the same step makes a second release do nothing; a guard without a run id
  // never touches the registry.
  if (run_id_) registry_->release(*std::exchange(run_id_, std::nullopt), task_id_);
}

RunRegistry::RunRegistry(const Clock& clock) : RunRegistry(clock, Config()) {}

RunRegistry::RunRegistry(const Clock& clock, Config config) : clock_(clock), config_(config) {}

// An exception inside `work` poisons the mutex, and from then on each call gets its fallback: new
// tasks go untracked, cancel reaches none and release does nothing.
template <class Work, class Fallback>
auto RunRegistry::locked(Work work, Fallback fallback) noexcept {
  return mutex_.run_or(std::move(work), std::move(fallback));
}

void RunRegistry::prune(Clock::time_point now) {
  // The age is cut to whole seconds: with a window of 10 s, an entry 9.9 s old counts as 9 and
  // stays.
  std::erase_if(cancelled_runs_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >=
           config_.cancelled_run_window;
  });
}

RunTaskGuard RunRegistry::register_tool(std::optional<std::string_view> run_id, RunTaskKind kind,
                                        std::optional<std::string> label) {
  CancelToken token;
  const auto trimmed = run_id ? text::trim(*run_id) : std::string_view();
  // Serves both a blank run id and a poisoned lock: the task gets a token, but cancel() cannot
  // find it.
  const auto untracked = [&] { return RunTaskGuard(this, std::nullopt, token, 0); };
  if (trimmed.empty()) return untracked();
  return locked(
      [&] {
        prune(clock_.now());
        // A backend stream is exempt, so it can start under a run id that was cancelled a moment
        // ago.
        if (kind != RunTaskKind::BackendStream && cancelled_runs_.contains(trimmed)) token.cancel();
        const auto task_id = ++next_task_id_;
        auto run = runs_.find(trimmed);
        if (run == runs_.end()) run = runs_.emplace(std::string(trimmed), Tasks()).first;
        run->second.emplace(task_id, Task{kind, token, std::move(label)});
        return RunTaskGuard(this, std::string(trimmed), token, task_id);
      },
      untracked);
}

CancelCounts RunRegistry::cancel(std::string_view run_id) {
  const auto trimmed = text::trim(run_id);
  if (trimmed.empty()) return {};
  using Reached = std::vector<std::pair<RunTaskKind, CancelToken>>;
  const Reached tasks = locked(
      [&] {
        const auto now = clock_.now();
        prune(now);
        // Recorded even when no task is registered yet; cancelling again restarts the window.
        cancelled_runs_.insert_or_assign(std::string(trimmed), now);
        Reached reached;
        if (const auto run = runs_.find(trimmed); run != runs_.end()) {
          for (const auto& [task_id, task] : run->second)
            reached.emplace_back(task.kind, task.token);
        }
        return reached;
      },
      [] { return Reached(); });
  // Woken after unlocking, so a woken task can release its guard at once.
  CancelCounts counts;
  for (const auto& [kind, token] : tasks) {
    switch (kind) {
      case RunTaskKind::RuntimeCall:
        ++counts.runtime_calls;
        break;
      case RunTaskKind::Process:
        ++counts.processes;
        break;
      case RunTaskKind::BackendStream:
        ++counts.backend_streams;
        break;
      case RunTaskKind::CoreTool:
        ++counts.core_tools;
        break;
    }
    token.cancel();
  }
  return counts;
}

void RunRegistry::release(const std::string& run_id, std::uint64_t task_id) noexcept {
  locked(
      [&] {
        // The run's cancelled record stays; it lapses by pruning only.
        const auto run = runs_.find(run_id);
        if (run == runs_.end()) return;
        run->second.erase(task_id);
        // Dropping a run with its last task keeps finished runs from piling up in the map.
        if (run->second.empty()) runs_.erase(run);
      },
      [] {});
}

RunRegistry& RUN_REGISTRY() {
  // Never destroyed, so a guard released while the process exits still finds its registry.
  static auto* registry = new RunRegistry();
  return *registry;
}

}  // namespace run_registry
