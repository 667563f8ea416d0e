// One line of the runtime's stdout: a classified message or the non-JSON log
// line, each log a single line of JSON, every reply and answer tied to the id
// the line carried.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_policy.h"
#include "runtime/mcp_client.h"
#include "support/fuzz_check.h"

namespace {

using mcp_client::InboundLine;

// Hands back the parsed record so that a caller can check its fields. A raw newline fails even
// where JSON would allow it between tokens, since the log has to stay one line.
Json log_record(const std::string& log) {
  FUZZ_CHECK(log.find('\n') == std::string::npos, "the log line spans lines: {}", log);
  const Result<Json> record = json_policy::parse(log);
  FUZZ_CHECK(record && record->is_object(), "the log line is no JSON object: {}", log);
  return *record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const InboundLine inbound = mcp_client::read_inbound_line(line);

  // For "  {} " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. A
  // line of nothing but blanks has no first index and becomes an empty view.
  const std::size_t first = line.find_first_not_of(" \t\n\f\r");
  const std::string_view stripped = first == std::string_view::npos
                                        ? std::string_view()
                                        : line.substr(first, line.find_last_not_of(" \t\n\f\r") - first + 1);
  // A blank line stands as a parsed null, so it must not be classified as NotJson. The check holds
  // both ways, which is why the cases below that need the message can dereference it.
  const Result<Json> message = stripped.empty() ? Result<Json>(Json()) : json_policy::parse(stripped);
  FUZZ_CHECK((inbound.kind == InboundLine::Kind::NotJson) == !message, "{} is misread as (not) JSON", line);

  switch (inbound.kind) {
    case InboundLine::Kind::Ignored:
      break;
    case InboundLine::Kind::NotJson: {
      const Json record = log_record(inbound.log);
      // The size reported is that of the stripped line, without the blanks around it.
      FUZZ_CHECK(record.value("event", "") == "runtime.stdout.non_json" &&
                     record.value("bytes", std::size_t{0}) == stripped.size(),
                 "the non-JSON record of {} is {}", line, inbound.log);
      break;
    }
    case InboundLine::Kind::Notification:
      FUZZ_CHECK(log_record(inbound.log).value("event", "") == "notification", "{}", inbound.log);
      break;
    case InboundLine::Kind::Request: {
      const Json& reply = inbound.reply;
      FUZZ_CHECK(json_policy::same(reply.at("id"), message->at("id")), "{} is answered under another id",
                 line);
      // Comparing the two booleans with != demands exactly one of result and error: both or
      // neither fails.
      FUZZ_CHECK(reply.at("jsonrpc") == "2.0" && reply.contains("result") != reply.contains("error"),
                 "the reply to {} is {}", line, json_policy::canonical(reply));
      // Called only for its checks: the reply as it is written out must also be a single-line JSON
      // object.
      log_record(json_policy::canonical(reply));
      break;
    }
    case InboundLine::Kind::Answer: {
      const Json& id = message->at("id");
      // The integer test comes first because get would turn an id such as 1.5 into 1 and let it
      // match.
      FUZZ_CHECK(id.is_number_integer() && id.get<std::int64_t>() == inbound.id, "{} answers another id",
                 line);
      FUZZ_CHECK(inbound.answer.has_value() != message->contains("error"), "{} is answered wrongly", line);
      break;
    }
  }
  return 0;
}
