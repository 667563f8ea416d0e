// The desktop's core-tool request and the readers the tools use on their
// arguments and on runner results: a record is read whole or refused whole,
// the text and value readers agree, an argument read is never blank, JSON in
// text is unwrapped to the end, and a name found is one the value holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_policy.h"
#include "common/text.h"
#include "core_tools/core_tools_request.h"
#include "support/fuzz_check.h"

namespace {

using core_tools_request::ExecuteCorviCoreToolRequest;

bool same_record(const ExecuteCorviCoreToolRequest& a, const ExecuteCorviCoreToolRequest& b) {
  const auto folder = [](const ExecuteCorviCoreToolRequest& request) {
    return request.context ? request.context->ae_project_directory : std::nullopt;
  };
  return a.tool_use_id == b.tool_use_id && a.tool_name == b.tool_name &&
         json_policy::same(a.arguments, b.arguments) && a.local_run_id == b.local_run_id &&
         a.idempotency_key == b.idempotency_key && a.context.has_value() == b.context.has_value() &&
         folder(a) == folder(b);
}

void check_request(std::string_view text, const Result<Json>& value) {
  const auto request = core_tools_request::parse_request(text);
  if (!value) {
    FUZZ_CHECK(!request, "{} is no JSON but reads as a request", text);
    return;
  }
  const auto from_value = core_tools_request::read_request(*value);
  FUZZ_CHECK(request.has_value() == from_value.has_value(), "{}: text reader {}, value reader {}", text,
             request ? "accepts" : request.error(), from_value ? "accepts" : from_value.error());
  if (!request) return;
  FUZZ_CHECK(same_record(*request, *from_value), "{} reads differently from text and value", text);
  FUZZ_CHECK(json_policy::same(json_policy::member_or_null(*value, "toolName"), Json(request->tool_name)),
             "{} gives toolName {}", text, request->tool_name);
  // The record from its own canonical text is the same record.
  const auto again = core_tools_request::parse_request(json_policy::canonical(*value));
  FUZZ_CHECK(again && same_record(*request, *again), "{} is not read the same from its canonical form", text);
}

void check_argument(const Json& args) {
  for (std::string_view name : {"path", "name", ""}) {
    const auto read = core_tools_request::required_string_arg(args, name);
    if (!read) {
      FUZZ_CHECK(read.error() == fmt::format("Missing required argument: {}", name), "{}: {}", args.dump(),
                 read.error());
      continue;
    }
    FUZZ_CHECK(!text::trim(*read).empty(), "a blank {} is read from {}", name, args.dump());
    FUZZ_CHECK(json_policy::member_or_null(args, name) == Json(*read), "{} is not the member of {}", *read,
               args.dump());
  }
}

// Whether `wanted` is a text under `key` anywhere in `value`, unwrapping JSON in text.
bool holds(const Json& value, std::string_view key, const std::string& wanted) {
  const Json unwrapped = core_tools_request::embedded_json_value(value);
  if (unwrapped.is_array())
    return std::ranges::any_of(unwrapped, [&](const Json& e) { return holds(e, key, wanted); });
  if (!unwrapped.is_object()) return false;
  for (const auto& member : unwrapped.items()) {
    if (member.key() == key && member.value() == Json(wanted)) return true;
    if (holds(member.value(), key, wanted)) return true;
  }
  return false;
}

void check_result_readers(const Json& value) {
  const Json unwrapped = core_tools_request::embedded_json_value(value);
  if (unwrapped.is_string())
    FUZZ_CHECK(!json_policy::parse(unwrapped.get_ref<const std::string&>()),
               "{} still holds JSON after unwrapping", value.dump());
  if (!value.is_string()) FUZZ_CHECK(json_policy::same(unwrapped, value), "{} is changed", value.dump());

  const auto found = core_tools_request::find_string_field(value, "compName");
  if (found) FUZZ_CHECK(holds(value, "compName", *found), "{} is not in {}", *found, value.dump());
  const Json& own = json_policy::member_or_null(unwrapped, "compName");
  if (own.is_string())
    FUZZ_CHECK(found == own.get<std::string>(), "the own compName of {} is passed over", value.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Json> value = json_policy::parse(text);
  check_request(text, value);
  if (!value) {
    // Runners may answer plain text that is no JSON.
    check_result_readers(Json(std::string(text)));
    return 0;
  }
  check_argument(*value);
  check_result_readers(*value);
  check_result_readers(Json(std::string(text)));
  return 0;
}
