#pragma once
// The agent's server media tools ("design_image_prompt", "generate_image",
// "generate_3d") as host requests: registered with their run, raced against
// the run's cancellation and the sidecar's deadline, and answered with a
// "hostMedia" result that carries no server message and no remote address.

#include <chrono>
#include <functional>
#include <string_view>

#include "agent/media_failure.h"
#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace harness_media {

// Runs `task` once after `delay`, on another thread.
using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
using Execution = std::function<Result<Json>(const CancelToken&)>;

// One server tool request; an error text only when its tool request cannot be built.
Result<Json> execute(const framework::AppHandle& app, const Json& event, const Json& context);

// The execution within the time left: a cancelled token answers "cancelled",
// the deadline cancels the token and answers "timeout"; checked in that
// order, before the execution's own answer. The execution runs on this
// thread and its waits watch the token.
Result<Json> bounded(const CancelToken& token, std::chrono::milliseconds left, const Execution& execution,
                     const Timer& timer);

// The time left before `deadline_at` (Unix ms) at `now_ms`, less `margin`.
std::chrono::milliseconds time_left(const Json& deadline_at, std::uint64_t now_ms,
                                    std::chrono::milliseconds margin);

}  // namespace harness_media
