#pragma once
// Deep links: URLs of the application's schemes given on the command line of
// the first launch (the current ones) and of later launches, which the single
// instance hands over while the application runs.

#include <mutex>
#include <string>
#include <vector>

#include "framework/app.h"

namespace framework {

// The arguments that are URLs of one of `schemes` (compared without regard to
// letter case), in their order.
std::vector<std::string> scheme_urls(const std::vector<std::string>& args,
                                     const std::vector<std::string>& schemes);

class DeepLinkService : public DeepLinks {
 public:
  explicit DeepLinkService(std::vector<std::string> current) : current_(std::move(current)) {}

  Result<std::vector<std::string>> get_current() override;
  void on_open_url(std::function<void(std::string_view payload)> listener) override;

  // URLs that arrived while running become the current ones and go to every
  // listener as one JSON array; on the event-loop thread.
  void deliver(const std::vector<std::string>& urls);
  void clear_listeners();

 private:
  std::mutex mutex_;
  std::vector<std::string> current_;
  std::vector<std::function<void(std::string_view)>> listeners_;
};

}  // namespace framework
