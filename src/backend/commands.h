#pragma once
// The backend service client's commands: the stored sign-in session and its
// refresh, e-mail sign-in, and the streamed diagnostics request.

#include "common/result.h"
#include "framework/command_table.h"

namespace backend {

Status register_commands(CommandTable& table);

}  // namespace backend
