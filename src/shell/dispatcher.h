#pragma once
// Routes each named command of the interface to its handler in the table.

#include <memory>

#include "framework/app.h"
#include "framework/command_table.h"

namespace dispatcher {

// Matches the call's name exactly. An unknown name is left unanswered and
// gives false, so the framework answers with its not-found error. A
// synchronous command runs and is answered before this returns; an
// asynchronous one moves into a detached task on task_pool(), a blocking one
// into a detached job on blocking_pool().
bool dispatch(const CommandTable& table, const framework::AppHandle& app, framework::CommandCall& call);

// The application's invoke handler over a table fixed from now on.
framework::InvokeHandler handler(std::shared_ptr<const CommandTable> table);

}  // namespace dispatcher
