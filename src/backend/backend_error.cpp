/*
 * Builds the one error shape that backend commands answer with: code, marker, message, retry flag
 * and status, plus optional details. Fixed local failures pass straight to the writer, while an
 * HTTP failure first takes its code and details from the server's body and falls back to the
 * status for the code. The result is a string holding JSON, so it travels through the plain error
 * text of a Result.
 */
#include "backend_error.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/json_policy.h"
#include "common/text.h"

namespace backend_error {
namespace {

// The fields are set over whatever `error` already holds, so details placed there beforehand stay.
// Without an HTTP status the member is written as null, not left out.
Json fill(Json error, std::string_view code, std::string_view message, std::optional<std::uint16_t> status,
          bool retryable) {
  error["code"] = code;
  error["marker"] = kMarker;
  error["message"] = message;
  error["retryable"] = retryable;
  error["status"] = status ? Json(*status) : Json(nullptr);
  return error;
}

std::string write(Json error, std::string_view code, std::string_view message,
                  std::optional<std::uint16_t> status, bool retryable) {
  return json_policy::canonical(fill(std::move(error), code, message, status, retryable));
}

std::string_view code_of_status(std::uint16_t status) {
  switch (status) {
    case 401:
      return "unauthorized";
    case 402:
      return "payment_required";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 408:
      return "request_timeout";
    case 409:
      return "conflict";
    case 413:
      return "payload_too_large";
    case 429:
      return "rate_limited";
    default:
      // Statuses without a name of their own fall into two groups: 503 gives "server_error", while
      // 418 or 600 gives "http_error".
      return status >= 500 && status <= 599 ? "server_error" : "http_error";
  }
}

// Retrying is decided by status alone, apart from the code: 501 is a "server_error" but not
// retryable, and 425 goes out as "http_error" yet is.
bool retryable_status(std::uint16_t status) {
  constexpr std::array kRetryable{408, 425, 429, 500, 502, 503, 504};
  return std::ranges::find(kRetryable, status) != kRetryable.end();
}

// A server code counts when it is 1 to 80 bytes of letters, digits, ".", "_" and "-".
std::optional<std::string> valid_code(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  // Trimming comes first, so " quota " counts as "quota", while a space inside the code refuses
  // it. The view points into `value` and is copied only on return.
  const std::string_view code = text::trim(value.get_ref<const std::string&>());
  const bool valid = !code.empty() && code.size() <= 80 && std::ranges::all_of(code, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  return valid ? std::optional<std::string>(code) : std::nullopt;
}

// The value at "/error/code", or else the top-level "code"; one found at the
// first place decides even when it does not count.
std::optional<std::string> code_from_body(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  if (const auto error = body.find("error"); error != body.end() && error->is_object()) {
    // An error object without a code falls through to the top level. One with a malformed code,
    // say "bad code", ends the search, and the caller then uses the name of the status.
    if (const auto code = error->find("code"); code != error->end()) return valid_code(*code);
  }
  const auto code = body.find("code");
  return code != body.end() ? valid_code(*code) : std::nullopt;
}

Json details_from_body(const Json& body) {
  Json details = Json::object();
  if (!body.is_object()) return details;
  const auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return details;
  const auto found = error->find("details");
  if (found == error->end() || !found->is_object()) return details;
  // Only these two members are copied, and only when they are numbers, so other server details do
  // not reach the error. Both are stored as doubles, so an integer 5 becomes 5.0.
  for (const char* key : {"balance", "minimumRequired"}) {
    if (const auto number = found->find(key); number != found->end() && number->is_number())
      details[key] = number->get<double>();
  }
  return details;
}

}  // namespace

// The same fields as backend_command_error, given as a JSON value for a caller that places the
// error inside other JSON.
Json backend_command_error_value(std::string_view code, std::string_view message,
                                 std::optional<std::uint16_t> status, bool retryable) {
  return fill(Json::object(), code, message, status, retryable);
}

std::string backend_command_error(std::string_view code, std::string_view message,
                                  std::optional<std::uint16_t> status, bool retryable) {
  return write(Json::object(), code, message, status, retryable);
}

// For failures before any response head, so there is no status to report. Each kind is retryable;
// those without a case of their own count as network errors.
std::string backend_request_error(const http::Error& error) {
  switch (error.kind) {
    case http::Error::Kind::ConnectTimeout:
      return backend_command_error("connect_timeout", "Corvi-Server connection timed out.", std::nullopt,
                                   true);
    case http::Error::Kind::TotalTimeout:
    case http::Error::Kind::IdleTimeout:
      return backend_command_error("request_timeout", "Corvi-Server request timed out.", std::nullopt, true);
    default:
      return backend_command_error("network_error", "Corvi-Server request failed because of a network error.",
                                   std::nullopt, true);
  }
}

std::string backend_http_error(std::uint16_t status, std::string_view body) {
  auto parsed = json_policy::parse(body);
  // A body that is not JSON, such as a proxy's HTML page, becomes null. Both readers below then
  // find nothing and the status alone shapes the error.
  const Json value = parsed ? std::move(*parsed) : Json(nullptr);
  const std::string code = code_from_body(value).value_or(std::string(code_of_status(status)));
  Json error = Json::object();
  // The member is added only when something was kept, so an error without details has no empty
  // object.
  if (Json details = details_from_body(value); !details.empty()) error["details"] = std::move(details);
  // A 503 without a usable code reads "Corvi-Server backend returned 503 (server_error)." and is
  // retryable. The server's own message is not passed on.
  return write(std::move(error), code, fmt::format("Corvi-Server backend returned {} ({}).", status, code),
               status, retryable_status(status));
}

std::string invalid_configuration(std::string_view message) {
  return backend_command_error("invalid_configuration", message, std::nullopt, false);
}

// Carries status 401 although no request was made; the code tells it from a server's own 401,
// which defaults to "unauthorized".
std::string auth_required() {
  return backend_command_error(
      "auth_required", "Corvi login is required before calling Corvi-Server product APIs.", 401, false);
}

// For a body that came too late after its head; backend_request_error has the separate
// "request_timeout" for a request without a head.
std::string response_timeout() {
  return backend_command_error("response_timeout", "Corvi-Server response body timed out.", std::nullopt,
                               true);
}

std::string response_read_failed() {
  return backend_command_error("response_read_failed", "Corvi-Server response could not be read.",
                               std::nullopt, true);
}

}  // namespace backend_error
