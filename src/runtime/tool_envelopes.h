#pragma once
// The tool-result envelopes that answer every runtime tool call: a call never
// fails, every outcome is data.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"

namespace tool_envelopes {

using Instant = std::chrono::steady_clock::time_point;

// A failure envelope built on this side.
Json desktop_error_envelope(std::string_view tool_name, std::string_view code, std::string_view message,
                            std::string_view hint, std::string_view classification, std::string_view outcome,
                            Instant started, std::optional<Json> details = std::nullopt);
// The envelope for a JSON-RPC error answer, by its code.
Json rpc_error_envelope(std::string_view tool_name, std::int64_t code, std::string_view message,
                        const std::optional<Json>& data, Instant started);
// The runtime could not be reached ("not_started") or stopped mid-call ("unknown").
Json runtime_unavailable_envelope(std::string_view tool_name, std::string_view reason,
                                  std::string_view outcome, Instant started);
// The runtime's own envelope from a "tools/call" result, or a failure when it carries none.
Json envelope_from_tool_result(std::string_view tool_name, const Json& result, Instant started);
// The text of the first text item of a "tools/call" result.
std::optional<std::string> first_text_content(const Json& result);

}  // namespace tool_envelopes
