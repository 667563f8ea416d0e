/*
 * Checks how deep links are picked from command-line arguments and passed on. scheme_urls filters
 * the arguments by scheme; DeepLinkService keeps the latest list for get_current() and sends each
 * delivery to its listeners as JSON text.
 */
#include "framework/deep_links.h"

#include <gtest/gtest.h>

namespace {

TEST(DeepLinks, PicksTheArgumentsThatAreUrlsOfTheApplicationsSchemes) {
  const std::vector<std::string> args = {"--flag",
                                         "corvi://quick-corvi",
                                         "https://example.com",
                                         "CORVI:open",
                                         "corvi",
                                         "corvi://a b",
                                         "xcorvi://x",
                                         ":corvi",
                                         "corvi:///quick-corvi/"};
  EXPECT_EQ(framework::scheme_urls(args, {"corvi"}),
            (std::vector<std::string>{"corvi://quick-corvi", "CORVI:open", "corvi:///quick-corvi/"}));
  EXPECT_TRUE(framework::scheme_urls(args, {}).empty());
}

TEST(DeepLinks, KeepsTheLatestUrlsAndHandsThemToEveryListenerAsOneArray) {
  framework::DeepLinkService service({"corvi://start"});
  // URLs given at construction are current before any delivery.
  EXPECT_EQ(*service.get_current(), std::vector<std::string>{"corvi://start"});
  std::vector<std::string> first, second;
  service.on_open_url([&](std::string_view payload) { first.emplace_back(payload); });
  service.on_open_url([&](std::string_view payload) { second.emplace_back(payload); });
  service.deliver({"corvi://quick-corvi", "corvi://x?\"q\""});
  // Quotes inside a URL must arrive escaped, so that the payload stays valid JSON.
  const std::string payload = R"(["corvi://quick-corvi","corvi://x?\"q\""])";
  EXPECT_EQ(first, std::vector<std::string>{payload});
  EXPECT_EQ(second, std::vector<std::string>{payload});
  EXPECT_EQ(*service.get_current(), (std::vector<std::string>{"corvi://quick-corvi", "corvi://x?\"q\""}));
}

}  // namespace
