#pragma once
// One named command call from a page, and the channel that answers it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"

namespace framework {

// One permission entry that allowed a call: the window-label patterns of the
// grant and the scope it refers to (empty when it has none). The dispatcher
// passes these on unchanged; commands with a scope (the opener) read it.
struct Grant {
  std::vector<std::string> windows;
  std::optional<std::string> scope;
};

// Answers one call exactly once: a JSON value, or an error text. Copies share
// the channel; the first answer wins and later ones are ignored. When the last
// copy is dropped unanswered the call is rejected with
// "command `<name>` ended without an answer", so a page never waits for ever.
// Safe to use from any thread.
class Responder {
 public:
  using Sink = std::function<void(Result<Json>)>;
  Responder(std::string command, Sink sink);

  void resolve(Json value) const;
  void reject(std::string error) const;
  // resolve or reject, from a Result.
  void answer(Result<Json> result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An answer that is JSON text already known to be sound (the conversation
// store's rows, checked when written and again as they are read): the page
// receives it as it stands, so a long text is never built into a value only to
// be written out again. In-process callers of AppHandle::invoke get it parsed.
Json raw_json(std::string_view text);
// The text of a raw answer; none for any other value.
std::optional<std::string_view> raw_text(const Json& answer);
// The text a page receives for an answer: a raw answer as it stands, any
// other value as compact JSON.
std::string answer_text(const Json& answer);

struct CommandCall {
  std::string name;
  Json args = Json::object();  // the named arguments, camelCase keys
  std::string window;          // label of the calling window
  std::vector<Grant> grants;   // resolved from the permission set for this call
  Responder responder;
};

// The framework's argument error, naming the key and the command:
// "invalid argument `<key>` of command `<command>`: <cause>".
std::string argument_error(std::string_view command, std::string_view key, std::string_view cause);

// The one way commands read their arguments. Every failure is the argument
// error naming the argument: "missing required key", or the reader's own text
// as the cause.

// A required argument read by `reader` (const Json& -> Result<T>).
template <class Reader>
auto arg_read(const CommandCall& call, std::string_view key, Reader&& reader)
    -> std::invoke_result_t<Reader&, const Json&> {
  auto record = json_policy::Record::open(call.args);
  if (!record) return fail(argument_error(call.name, key, record.error()));
  const Json* value = record->find(key);
  if (value == nullptr) return fail(argument_error(call.name, key, "missing required key"));
  auto out = reader(*value);
  if (!out) return fail(argument_error(call.name, key, out.error()));
  return out;
}

// A required argument read as T (any type json_policy::read takes).
template <class T>
Result<T> arg(const CommandCall& call, std::string_view key) {
  return arg_read(call, key, [](const Json& value) { return json_policy::read<T>(value); });
}

// An optional argument: absent or null gives nullopt.
template <class T>
Result<std::optional<T>> optional_arg(const CommandCall& call, std::string_view key) {
  auto record = json_policy::Record::open(call.args);
  if (!record) return fail(argument_error(call.name, key, record.error()));
  auto out = record->optional<T>(key);
  if (!out) return fail(argument_error(call.name, key, out.error()));
  return out;
}

// A member of an object argument (`object`, say "request"), required.
template <class T>
Result<T> member_arg(const CommandCall& call, std::string_view object, std::string_view member) {
  return arg_read(call, object, [&](const Json& value) -> Result<T> {
    CORVI_TRY(record, json_policy::Record::open(value));
    return record.template required<T>(member);
  });
}

// A member of an optional object argument: an absent or null object or
// member gives nullopt.
template <class T>
Result<std::optional<T>> optional_member_arg(const CommandCall& call, std::string_view object,
                                             std::string_view member) {
  CORVI_TRY(value, optional_arg<Json>(call, object));
  if (!value) return std::optional<T>();
  auto record = json_policy::Record::open(*value);
  auto out = record ? record->template optional<T>(member) : fail(std::move(record.error()));
  if (!out) return fail(argument_error(call.name, object, out.error()));
  return out;
}

}  // namespace framework
