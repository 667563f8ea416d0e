#pragma once
// The one form in which every failure of a Corvi-Server call reaches the
// interface: a string holding compact JSON with a code, a message, the HTTP
// status, a retryable flag and a fixed marker that readers recognise it by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/json_policy.h"

namespace backend_error {

inline constexpr std::string_view kMarker = "corvi_backend_command_error_v1";

// The error as a value, for a caller that carries it inside a larger answer.
Json backend_command_error_value(std::string_view code, std::string_view message,
                                 std::optional<std::uint16_t> status, bool retryable);
// The error text: {"code","marker","message","retryable","status"}.
std::string backend_command_error(std::string_view code, std::string_view message,
                                  std::optional<std::uint16_t> status, bool retryable);

// A transfer that got no response: connect_timeout, request_timeout or
// network_error, all retryable.
std::string backend_request_error(const http::Error& error);

// An unsuccessful response: the code the body names, or one from the status.
std::string backend_http_error(std::uint16_t status, std::string_view body);

// The errors shared by several callers.
std::string invalid_configuration(std::string_view message);
std::string auth_required();
std::string response_timeout();
std::string response_read_failed();

}  // namespace backend_error
