/*
 * Reads the arguments of a backend command and reports each bad one as an argument error that
 * names the command and the argument. Members checks once that its value is an object, and its
 * getters build on that check; two small helpers prepare requests and text.
 */
#include "backend/backend_command.h"

#include "common/text.h"

namespace backend_command {

Result<BackendCommandConfig> config_arg(const CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "config"));
  auto config = BackendCommandConfig::from_json(value);
  if (!config) return fail(framework::argument_error(call.name, "config", config.error()));
  return config;
}

Result<Members> Members::required(const CommandCall& call, std::string_view key) {
  CORVI_TRY(value, framework::arg<Json>(call, key));
  if (!value.is_object())
    return fail(framework::argument_error(call.name, key, json_policy::invalid_type(value, "a map")));
  return Members(call.name, std::string(key), std::move(value));
}

Result<Members> Members::optional(const CommandCall& call, std::string_view key) {
  CORVI_TRY(value, framework::optional_arg<Json>(call, key));
  if (!value) return Members(call.name, std::string(key), Json::object());
  if (!value->is_object())
    return fail(framework::argument_error(call.name, key, json_policy::invalid_type(*value, "a map")));
  return Members(call.name, std::string(key), std::move(*value));
}

json_policy::Record Members::record() const {
  // Opening cannot fail: the value was checked to be an object.
  return *json_policy::Record::open(value_);
}

// Only absence or null gives false; a value of the wrong type is still an error.
Result<bool> Members::flag(std::string_view key) const {
  CORVI_TRY(value, find<bool>(key));
  return value.value_or(false);
}

// An empty text counts as sent, so it is returned as "" and not replaced by the fallback.
Result<std::string> Members::text_or(std::string_view key, std::string_view fallback) const {
  CORVI_TRY(value, find<std::string>(key));
  return value ? std::move(*value) : std::string(fallback);
}

Result<Json> Members::value_or_object(std::string_view key) const {
  CORVI_TRY(value, find<Json>(key));
  return value ? std::move(*value) : Json::object();
}

// Appends without looking for the same name, so a default header is not replaced.
http::Request with_header(http::Request request, std::string name, std::string value) {
  request.headers.emplace_back(std::move(name), std::move(value));
  return request;
}

std::string trimmed(std::string_view value) {
  return std::string(text::trim(value));
}

}  // namespace backend_command
