/*
 * Pairs callers that wait for a JSON value with whoever later answers them, and gives access to
 * the shared agent state. A wait starts with insert, which keeps the sender and returns the
 * receiver; take then hands the sender to one answerer, who sends on it or gives it back through
 * restore. The map of senders is only touched under its mutex.
 */
#include "agent/agent_state.h"

#include <cstdlib>

#include "common/log.h"

namespace agent {

oneshot::Receiver<Json> Waiters::insert(const Key& key) {
  auto [sender, receiver] = oneshot::channel<Json>();
  // Declared outside the locked block so that a displaced sender, whose destruction ends the older
  // wait, is destroyed after the mutex is released.
  std::optional<oneshot::Sender<Json>> replaced;
  {
    const std::lock_guard lock(mutex_);
    // When the key already exists, try_emplace does not move from its arguments, so sender is
    // still intact for the assignment below.
    auto [found, inserted] = senders_.try_emplace(key, std::move(sender));
    if (!inserted) {
      replaced.emplace(std::move(found->second));
      found->second = std::move(sender);
    }
  }
  return std::move(receiver);
}

std::optional<oneshot::Sender<Json>> Waiters::take(const Key& key) {
  const std::lock_guard lock(mutex_);
  const auto found = senders_.find(key);
  if (found == senders_.end()) return std::nullopt;
  std::optional<oneshot::Sender<Json>> sender(std::move(found->second));
  senders_.erase(found);
  return sender;
}

void Waiters::restore(const Key& key, oneshot::Sender<Json> sender) {
  const std::lock_guard lock(mutex_);
  // If a newer wait holds the key, nothing is inserted and the older sender dies with the
  // parameter, which ends its wait.
  senders_.try_emplace(key, std::move(sender));
}

void Waiters::remove(const Key& key) {
  // The sender is dropped after the lock is released.
  [[maybe_unused]] const auto dropped = take(key);
}

bool Waiters::contains(const Key& key) const {
  const std::lock_guard lock(mutex_);
  return senders_.contains(key);
}

Neighbours unavailable_neighbours() {
  Neighbours neighbours;
  neighbours.media.design_prompt = [](const backend_client::BackendCommandConfig&,
                                      const Json&) -> Result<Json> {
    return fail("Image prompt design is not available");
  };
  // Unlike the other two steps this one succeeds and hands the request back unchanged, so the
  // failure comes from whichever of them runs.
  neighbours.media.stage_references = [](const framework::AppHandle&, const Json&,
                                         const backend_client::BackendCommandConfig&,
                                         const std::optional<std::string>&, Json request,
                                         const CancelToken&) -> Result<Json> { return request; };
  neighbours.media.job_loop = [](const MediaJob&) -> Result<Json> {
    return fail("Media jobs are not available");
  };
  return neighbours;
}

AgentState& state(const framework::AppHandle& app) {
  const auto found = app.try_state<AgentState>();
  if (!found) {
    logging::line("Corvi: the host tools state is used before it was registered");
    std::abort();
  }
  return *found;
}

}  // namespace agent
