#pragma once
// The shape every backend command shares: `config` is read first, then the
// command's own arguments (and the checks that must pass before any client
// exists), then the client is built, then the command checks the rest and
// makes its one request. A command supplies the middle and the last step.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/backend_client.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/command.h"

namespace backend_command {

using backend_client::BackendCommandClient;
using backend_client::BackendCommandConfig;
using framework::CommandCall;

// The `config` argument; a malformed one is the framework's argument error.
Result<BackendCommandConfig> config_arg(const CommandCall& call);

// The members of one object argument; each refusal is the argument error
// naming that argument.
class Members {
 public:
  // The argument `key`, which must be an object.
  static Result<Members> required(const CommandCall& call, std::string_view key);
  // The same, with an absent or null argument read as an empty object.
  static Result<Members> optional(const CommandCall& call, std::string_view key);

  template <class T>
  Result<T> get(std::string_view key) const {
    return refuse_as_argument(record().required<T>(key));
  }
  template <class T>
  Result<std::optional<T>> find(std::string_view key) const {
    return refuse_as_argument(record().optional<T>(key));
  }
  // A flag that false and absence both leave unset.
  Result<bool> flag(std::string_view key) const;
  // A text as sent, or `fallback` when it is absent or null.
  Result<std::string> text_or(std::string_view key, std::string_view fallback) const;
  // Any JSON value as sent, or an empty object when it is absent or null.
  Result<Json> value_or_object(std::string_view key) const;

 private:
  Members(std::string command, std::string argument, Json value)
      : command_(std::move(command)), argument_(std::move(argument)), value_(std::move(value)) {}
  json_policy::Record record() const;
  template <class T>
  Result<T> refuse_as_argument(Result<T> value) const {
    if (!value) return fail(framework::argument_error(command_, argument_, value.error()));
    return value;
  }

  std::string command_;
  std::string argument_;
  Json value_;
};

// decode → client → send: `decode(call)` reads the command's own arguments
// and makes the checks that come before the client; `send(client, args)`
// makes the rest and the request.
template <class Decode, class Send>
Result<Json> run(const CommandCall& call, Decode decode, Send send) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(args, decode(call));
  CORVI_TRY(client, BackendCommandClient::create(std::move(config)));
  return send(client, args);
}

// A command with no argument but `config`.
template <class Send>
Result<Json> run(const CommandCall& call, Send send) {
  return run(
      call, [](const CommandCall&) -> Result<bool> { return true; },
      [&](const BackendCommandClient& client, bool) { return send(client); });
}

// A prepared request with one header more.
http::Request with_header(http::Request request, std::string name, std::string value);

// A text with Unicode white space removed at both ends.
std::string trimmed(std::string_view text);

}  // namespace backend_command
