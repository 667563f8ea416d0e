#pragma once
// The shared state of host tool execution: the project cache, the two waiter
// maps through which the interface answers work that waits for it, and what
// host tools take from neighbouring subsystems, set by agent::start.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/craft_candidates.h"
#include "agent/job_loop.h"
#include "agent/project_cache.h"
#include "backend/backend_client.h"
#include "common/cancel_token.h"
#include "common/channels.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace agent {

// Waits keyed by (session id, request or control id), each answered once
// with one JSON value. Dropping an entry's sender ends its wait unanswered.
class Waiters {
 public:
  using Key = std::pair<std::string, std::string>;

  // Registers a wait; an earlier one under the key is ended unanswered.
  oneshot::Receiver<Json> insert(const Key& key);
  // Removes the entry to answer it; none when nobody waits under the key.
  std::optional<oneshot::Sender<Json>> take(const Key& key);
  // Puts a taken sender back, unless a newer wait has taken the key meanwhile.
  void restore(const Key& key, oneshot::Sender<Json> sender);
  // Removes the entry, ending its wait.
  void remove(const Key& key);
  bool contains(const Key& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, oneshot::Sender<Json>> senders_;
};

// The progress of one server media call: {"jobId", "kind"}, behind its mutex.
struct MediaTracking {
  std::mutex mutex;
  Json state = Json{{"jobId", nullptr}, {"kind", "reference"}};

  void set(const char* key, Json value) {
    const std::lock_guard lock(mutex);
    state[key] = std::move(value);
  }
  Json copy() {
    const std::lock_guard lock(mutex);
    return state;
  }
};

// One server media job as the media subsystem runs it.
struct MediaJob {
  framework::AppHandle app;
  Json event;
  backend_client::BackendCommandConfig settings;
  Json request;  // payload.arguments.request, after staging for an image
  std::shared_ptr<MediaTracking> tracking;
  CancelToken token;
  bool three_d = false;
  std::chrono::seconds limit{360};
  harness_media::PollTimes poll;
};

// What server media calls take from the media subsystem. Every wait in them
// watches the call's token, which the deadline fires.
struct MediaSteps {
  // One image prompt design request; a backend command error on failure.
  std::function<Result<Json>(const backend_client::BackendCommandConfig&, const Json& request)> design_prompt;
  // Stages the request's reference images; answers the request as changed.
  std::function<Result<Json>(
      const framework::AppHandle&, const Json& event, const backend_client::BackendCommandConfig&,
      const std::optional<std::string>& project_directory, Json request, const CancelToken&)>
      stage_references;
  // Creates, polls and downloads one job; answers its hostMedia result.
  std::function<Result<Json>(const MediaJob&)> job_loop;
};

// What the host tools take from the rest of the application.
struct Neighbours {
  MediaSteps media;
};

struct Config {
  // How long a refresh waits for the interface's fresh token.
  std::chrono::milliseconds auth_refresh_wait{15'000};
  // A craft consult: the whole exchange, the composition snapshot and each POST.
  std::chrono::milliseconds craft_consult{6'000};
  std::chrono::milliseconds craft_snapshot{1'500};
  std::chrono::milliseconds craft_post{4'500};
  // A media tool meets the sidecar's deadline this much early.
  std::chrono::milliseconds media_deadline_margin{250};
};

struct AgentState {
  harness_project::ProjectCache project_cache;
  Waiters rasterization_waiters;
  Waiters auth_refresh_waiters;
  Neighbours neighbours;
  Config config;
  craft_tools::CandidateLocks craft_candidates;
};

// The neighbours a build without the media steps has:
// each answers that it is unavailable.
Neighbours unavailable_neighbours();

// The registered state; its absence is a programming error that stops the process.
AgentState& state(const framework::AppHandle& app);

}  // namespace agent
