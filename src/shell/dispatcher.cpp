/*
 * Looks a call up by name and picks the thread its handler runs on from the entry's mode: the
 * calling thread, the task pool or the blocking pool. Every route goes through run(), which turns
 * an exception into a failed result, so the responder is answered either way.
 */
#include "shell/dispatcher.h"

#include <exception>
#include <utility>

#include "common/thread_pool.h"

namespace dispatcher {
namespace {

// A handler that throws still answers, and never unwinds into the event loop
// or a pool thread.
Result<Json> run(CommandHandler handler, const framework::AppHandle& app,
                 const framework::CommandCall& call) {
  try {
    return handler(app, call);
  } catch (const std::exception& error) {
    return failf("command `{}` failed: {}", call.name, error.what());
  } catch (...) {
    return failf("command `{}` failed: unknown exception", call.name);
  }
}

}  // namespace

bool dispatch(const CommandTable& table, const framework::AppHandle& app, framework::CommandCall& call) {
  const CommandEntry* entry = table.find(call.name);
  if (entry == nullptr) return false;
  if (entry->mode == CommandMode::Sync) {
    call.responder.answer(run(entry->handler, app, call));
    return true;
  }
  ThreadPool& pool = entry->mode == CommandMode::Blocking ? blocking_pool() : task_pool();
  // The job can outlive this call, so it owns what it uses: the handler is copied out of the entry
  // rather than pointing into the table, and `call` is moved from here on.
  pool.post([handler = entry->handler, app, call = std::move(call)] {
    call.responder.answer(run(handler, app, call));
  });
  return true;
}

framework::InvokeHandler handler(std::shared_ptr<const CommandTable> table) {
  return [table = std::move(table)](const framework::AppHandle& app, framework::CommandCall& call) {
    return dispatch(*table, app, call);
  };
}

}  // namespace dispatcher
