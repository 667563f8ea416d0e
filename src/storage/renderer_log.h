#pragma once
// One-line records of the interface (error reports, diagnostics, turn timings)
// printed on standard error beside the process's own diagnostics. Only lines
// with an agreed prefix, at most 500 characters and without line breaks pass,
// so the interface cannot forge or split other lines; like every line the
// process writes, they are redacted and escaped on the way out.

#include <string_view>

#include "common/result.h"

namespace renderer_log {

// "CORVI_RENDERER_ERROR " and "CORVI_RENDERER_DIAG " lines; otherwise
// "Invalid renderer error log".
Status renderer_log_error(std::string_view line);

// "CORVI_PERF_TURN " lines; otherwise "Invalid turn performance log".
Status perf_log_turn(std::string_view line);

}  // namespace renderer_log
