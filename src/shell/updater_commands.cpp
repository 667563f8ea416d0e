/*
 * Coordinates the release check, the installation and the restart through one atomic flag. A check
 * or an install claims the flag with a guard, creates an updater and looks for a release under a
 * timer; an install then downloads under a watchdog and installs the package. The timer and the
 * watchdog run on the event loop and act by cancelling the token given to the updater, while the
 * calling thread is inside the updater's call. A restart may take the flag over from a check, but
 * not from an install.
 */
#include "shell/updater_commands.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/cancel_token.h"

namespace updater_commands {
namespace {

using framework::AppHandle;
using framework::Update;
using framework::Updater;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kProgressEvent = "corvi-updater-progress";

// Which update operation runs. One at a time; a restart, once asked for, stays
// so until the process ends, so no install can start under it.
enum class Operation { Idle, Checking, Installing, Restarting };
// A check or an install can start only from Idle.
std::atomic<Operation> UPDATER_OPERATION_ACTIVE{Operation::Idle};

class OperationGuard {
 public:
  static Result<OperationGuard> take(Operation operation) {
    Operation idle = Operation::Idle;
    // Test and claim are one atomic step, so of two callers that both see Idle only one gets the
    // guard.
    if (!UPDATER_OPERATION_ACTIVE.compare_exchange_strong(idle, operation))
      return fail("A Corvi update operation is already running.");
    return OperationGuard(operation);
  }
  // The moved-from guard is left with Idle, which its destructor ignores, so only the last holder
  // frees the flag.
  OperationGuard(OperationGuard&& other) noexcept : held_(std::exchange(other.held_, Operation::Idle)) {}
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  // Frees the flag unless a restart has taken it over meanwhile.
  ~OperationGuard() {
    Operation held = held_;
    if (held != Operation::Idle) UPDATER_OPERATION_ACTIVE.compare_exchange_strong(held, Operation::Idle);
  }

 private:
  explicit OperationGuard(Operation held) : held_(held) {}
  Operation held_;
};

long long whole_seconds(std::chrono::milliseconds duration) {
  // The cast drops any part of a second: 1500 ms is reported as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

Result<Updater> create_updater(const AppHandle& app) {
  auto updater = Updater::create(app);
  if (!updater) return failf("Corvi updater is not configured: {}", updater.error());
  return updater;
}

// The check, abandoned once its time is up.
Result<std::optional<Update>> timed_check(const AppHandle& app, const Updater& updater,
                                          const Limits& limits) {
  const CancelToken cancel;
  const auto timed_out = std::make_shared<std::atomic<bool>>(false);
  // Captured by value, because the timer can fire after this function has returned.
  app.run_on_main_thread_after(limits.check, [cancel, timed_out] {
    // Set before the cancellation, so that a check ended by it finds the flag already true and
    // reports a timeout rather than a plain failure.
    timed_out->store(true);
    cancel.cancel();
  });
  auto checked = updater.check(cancel);
  if (!checked && timed_out->load())
    return failf("Corvi update check timed out after {} seconds.", whole_seconds(limits.check));
  if (!checked) return failf("Corvi update check failed: {}", checked.error());
  cancel.cancel();  // the timer has nothing left to stop
  return checked;
}

// The download's last sign of life, shared by its callbacks and the watchdog.
struct DownloadWatch {
  std::mutex mutex;
  // Counts from construction, so a download that never delivers a first chunk is also caught.
  SteadyClock::time_point last_progress = SteadyClock::now();
  bool finished = false;
  bool stalled = false;
  CancelToken cancel;

  void touch() {
    std::lock_guard lock(mutex);
    last_progress = SteadyClock::now();
  }
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
  }
  bool has_stalled() {
    std::lock_guard lock(mutex);
    return stalled;
  }
};

// Looks every `stall_poll`, on the event loop, without holding a thread.
void watch_download(const AppHandle& app, const std::shared_ptr<DownloadWatch>& watch, const Limits& limits) {
  // Each look schedules the next, until the download has finished or stalled. The callback owns
  // copies and a share of the watch, since it may run after the install has returned. With the
  // default limits a stall is noticed roughly 180 to 185 seconds after the last progress.
  app.run_on_main_thread_after(limits.stall_poll, [app, watch, limits] {
    {
      // This scope ends before the next look is scheduled, so the mutex is not held during that
      // call.
      std::lock_guard lock(watch->mutex);
      if (watch->finished) return;
      if (SteadyClock::now() - watch->last_progress >= limits.stall) {
        watch->stalled = true;
        watch->cancel.cancel();
        return;
      }
    }
    watch_download(app, watch, limits);
  });
}

Json downloading(const std::string& version, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json percent = nullptr;
  // An unknown or zero total leaves the percentage null, which also avoids dividing by zero. 50 of
  // 200 bytes gives 25; 150 of 100 is capped at 100.
  if (total && *total > 0)
    percent = std::min(static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0, 100.0);
  return {{"phase", "downloading"},
          {"version", version},
          {"downloadedBytes", downloaded},
          {"totalBytes", total ? Json(*total) : Json(nullptr)},
          {"percent", percent}};
}

void emit_progress(const AppHandle& app, const Json& payload) {
  // A window that cannot hear it changes nothing of the install.
  [[maybe_unused]] const Status emitted = app.emit(kProgressEvent, payload);
}

}  // namespace

std::string format_pub_date(const framework::ReleaseDate& date) {
  std::string fraction = date.fraction.substr(0, 9);
  // Drops trailing zeros: "120000000" becomes "12". For all zeros or an empty text the search
  // gives npos, and npos + 1 wraps to 0, so everything is erased and "0" takes its place.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  if (fraction.empty()) fraction = "0";
  // The sign is printed separately, so the parts are taken from the magnitude: -19800 seconds
  // gives 5 hours, 30 minutes and 0 seconds, written "-05:30:00".
  const int offset = std::abs(date.offset_seconds);
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", date.year, date.month,
                     date.day, date.hour, date.minute, date.second, fraction,
                     date.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60, offset % 60);
}

Result<Json> check_corvi_update(const AppHandle& app, const Limits& limits) {
  // Held until the function returns, so the early failures below free the flag too.
  CORVI_TRY(guard, OperationGuard::take(Operation::Checking));
  CORVI_TRY(updater, create_updater(app));
  CORVI_TRY(update, timed_check(app, updater, limits));
  if (!update) return Json{{"updateAvailable", false}, {"currentVersion", app.context().package.version}};
  return Json{{"updateAvailable", true},
              {"currentVersion", update->current_version},
              {"version", update->version},
              {"notes", update->notes ? Json(*update->notes) : Json(nullptr)},
              {"pubDate", update->pub_date ? Json(format_pub_date(*update->pub_date)) : Json(nullptr)},
              {"downloadUrl", update->download_url}};
}

// Holds one guard from the check to the end of the installation, so no other operation can start
// between the steps. The release is looked up afresh instead of being taken from an earlier check.
Result<Json> install_corvi_update(const AppHandle& app, const Limits& limits) {
  CORVI_TRY(guard, OperationGuard::take(Operation::Installing));
  CORVI_TRY(updater, create_updater(app));
  CORVI_TRY(update, timed_check(app, updater, limits));
  if (!update) return fail("Corvi is already on the latest available release.");
  const std::string version = update->version;

  const auto watch = std::make_shared<DownloadWatch>();
  std::uint64_t downloaded = 0;
  // Both callbacks borrow locals by reference, so they may be called only while this function is
  // running.
  const auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    watch->touch();
    // Compares with the room left before adding, so the sum stops at the maximum instead of
    // wrapping round to a small number.
    downloaded = length > std::numeric_limits<std::uint64_t>::max() - downloaded
                     ? std::numeric_limits<std::uint64_t>::max()
                     : downloaded + length;
    emit_progress(app, downloading(version, downloaded, total));
  };
  const auto on_finished = [&] {
    // The watch goes on until download() returns, so what follows the last chunk gets a full stall
    // period of its own.
    watch->touch();
    emit_progress(app, {{"phase", "verifying"}});
  };
  watch_download(app, watch, limits);
  auto package = updater.download(*update, on_chunk, on_finished, watch->cancel);
  // Ends the watch on success and failure alike, and before the installation, which reports no
  // progress and must not count as a stall.
  watch->finish();
  // A download that completed counts even when the watchdog fired with it.
  if (!package && watch->has_stalled())
    return failf("Corvi update download made no progress for {} seconds. Please retry.",
                 whole_seconds(limits.stall));
  if (!package) return failf("Corvi update download failed: {}", package.error());

  if (const Status installed = updater.install(*package); !installed)
    return failf("Corvi update install failed: {}", installed.error());
  emit_progress(app, {{"phase", "installed"}, {"version", version}});
  return Json{{"ok", true}, {"installed", true}, {"version", version}, {"restartRequired", true}};
}

Status restart_corvi_after_update(const AppHandle& app) {
  // A check writes nothing a restart could cut short; an install does.
  Operation current = Operation::Idle;
  // A failed exchange loads the present value into `current`, and the next turn tries to replace
  // that one. Idle, Checking and an earlier Restarting can thus be replaced, while Installing is
  // refused. The weak form may fail without a reason, which only costs another turn.
  while (!UPDATER_OPERATION_ACTIVE.compare_exchange_weak(current, Operation::Restarting)) {
    if (current == Operation::Installing)
      return fail("A Corvi update is being installed; restart once it has finished.");
  }
  const Status requested = framework::request_restart(app);
  if (!requested) UPDATER_OPERATION_ACTIVE.store(Operation::Idle);
  return requested;
}

}  // namespace updater_commands
