#include "storage/commands.h"

#include "storage/renderer_log.h"

namespace storage {
namespace {

using framework::AppHandle;
using framework::CommandCall;

// Both log commands answer null or the refusal.
template <Status (*Write)(std::string_view)>
Result<Json> log_line(const AppHandle& /*app*/, const CommandCall& call) {
  CORVI_TRY(line, framework::arg<std::string>(call, "line"));
  CORVI_TRY_STATUS(Write(line));
  return Json(nullptr);
}

}  // namespace

Status register_commands(CommandTable& table) {
  return table.add({
      {"renderer_log_error", CommandMode::Async, log_line<renderer_log::renderer_log_error>},
      {"perf_log_turn", CommandMode::Async, log_line<renderer_log::perf_log_turn>},
  });
}

}  // namespace storage
