/*
 * Keeps one process-wide hook behind an atomic shared pointer, so a step running on one thread
 * keeps its hook alive while another thread replaces it.
 */
#include "common/fault_hook.h"

#include <atomic>
#include <memory>
#include <utility>

namespace fault_hook {
namespace {

std::atomic<std::shared_ptr<const Hook>>& current() {
  // Never freed, so steps during static destruction still find it.
  static auto* hook = new std::atomic<std::shared_ptr<const Hook>>;
  return *hook;
}

}  // namespace

void set(Hook hook) {
  current().store(hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr);
}

Status at(std::string_view step) {
  const std::shared_ptr<const Hook> hook = current().load();
  if (!hook) return {};
  return (*hook)(step);
}

}  // namespace fault_hook
