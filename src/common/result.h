#pragma once
// The error form of the whole program: a value, or an English sentence that
// ends with its cause after ": ".

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

template <class T>
using Result = std::expected<T, std::string>;

// Result<void> reads better as Status at call sites that only succeed or fail.
using Status = Result<void>;

// The failure side of any Result, from a finished message.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// The failure side of any Result, formatted: failf("failed to read {}: {}", path, cause).
template <class... Args>
std::unexpected<std::string> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

// Prefixes the error of `result` with `context` and ": ", leaving a value untouched:
// with_context(read(path), "failed to read settings") -> "failed to read settings: <cause>".
template <class T>
Result<T> with_context(Result<T> result, std::string_view context) {
  if (!result) return fail(fmt::format("{}: {}", context, result.error()));
  return result;
}

// Propagates a failure: evaluates `expr` (any std::expected); on failure the
// enclosing function returns its error as it stands, whatever its type,
// otherwise `var` is declared with the value moved out.
// CORVI_TRY(settings, read_settings(path));
// `var` names a declaration, so it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define CORVI_TRY(var, expr)                                                            \
  auto var = __extension__({                                                            \
    auto corvi_try_result = (expr);                                                     \
    if (!corvi_try_result) return std::unexpected(std::move(corvi_try_result.error())); \
    std::move(*corvi_try_result);                                                       \
  })
// NOLINTEND(bugprone-macro-parentheses)

// The same for a Status, or any std::expected whose value is not needed.
#define CORVI_TRY_STATUS(expr)                                     \
  do {                                                             \
    if (auto corvi_try_result = (expr); !corvi_try_result)         \
      return std::unexpected(std::move(corvi_try_result.error())); \
  } while (false)

// The operating system's own text for an error number ("No such file or
// directory"), read thread-safely.
inline std::string errno_text(int error = errno) {
  return std::generic_category().message(error);
}
