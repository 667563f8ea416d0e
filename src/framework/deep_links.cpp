/*
 * Picks deep-link URLs out of command-line arguments and passes later ones to listeners. One mutex
 * guards the current URLs and the listener list, and listeners are called with it released.
 */
#include "framework/deep_links.h"

#include "common/text.h"

namespace framework {

std::vector<std::string> scheme_urls(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    const auto colon = arg.find(':');
    // Skips arguments with no colon or an empty scheme, such as ":x".
    if (colon == std::string::npos || colon == 0) continue;
    // A URL is one token: no white space or control characters.
    const bool plain =
        std::none_of(arg.begin(), arg.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
    if (!plain) continue;
    const std::string scheme = text::ascii_lower(std::string_view(arg).substr(0, colon));
    for (const std::string& wanted : schemes) {
      if (scheme == text::ascii_lower(wanted)) {
        out.push_back(arg);
        // Stops at the first match, so a scheme listed twice adds the URL once.
        break;
      }
    }
  }
  return out;
}

Result<std::vector<std::string>> DeepLinkService::get_current() {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinkService::on_open_url(std::function<void(std::string_view payload)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void DeepLinkService::deliver(const std::vector<std::string>& urls) {
  std::vector<std::function<void(std::string_view)>> listeners;
  {
    std::lock_guard lock(mutex_);
    current_ = urls;
    // Calling a copy after unlocking lets a listener use get_current or on_open_url without
    // deadlock; one added during delivery misses this payload.
    listeners = listeners_;
  }
  const std::string payload = Json(urls).dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const auto& listener : listeners)
    listener(payload);
}

void DeepLinkService::clear_listeners() {
  // Declared before the lock, so the listeners are destroyed after the mutex is released.
  std::vector<std::function<void(std::string_view)>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(listeners_);
}

}  // namespace framework
