/*
 * Checks which commands a page may call, first with the application's real permission set and then
 * with small hand-made manifests. Resolving turns manifests and capabilities into a table from
 * each command to its grants. A check then takes a command, a window label and whether the page is
 * the application's own, and gives back the matching grants or an error text. Where a grant has a
 * scope, its entries are tested in a second step by a predicate from the caller, which here
 * matches URL patterns with the glob function. The tests of the real set share one resolved copy
 * and only read it.
 */
#include "framework/permission_set.h"

#include <gtest/gtest.h>

#include "shell/corvi_context.h"

namespace {

using corvi_context::permission_set;
using framework::PermissionSet;

// Resolved on the first call and kept until the process ends, so references taken from it stay
// valid through a test.
const PermissionSet& permissions() {
  static const PermissionSet set = *permission_set();
  return set;
}

TEST(PermissionSet, ResolvesTheApplicationAndFrameworkCommandsWithTheirGrants) {
  const auto& commands = permissions().commands();
  // The sum of the counts per service below: 168 commands without a prefix and 109 with one.
  // Adding or removing a command changes this number and the one of its service.
  EXPECT_EQ(commands.size(), 277u);

  std::map<std::string, int> per_service;
  for (const auto& [name, grants] : commands) {
    const auto colon = name.find(':');
    // The part before the colon names the service, so "window:close" counts under "window". A name
    // without a colon belongs to the application itself, which is kept apart from the "app"
    // service.
    ++per_service[colon == std::string::npos ? "application" : name.substr(0, colon)];
    // The window list is compared as a whole, so an additional window, a missing one or another
    // order fails.
    for (const auto& grant : grants)
      EXPECT_EQ(grant.windows, (std::vector<std::string>{"main", "quick-corvi"}));
  }
  EXPECT_EQ(per_service, (std::map<std::string, int>{{"application", 168},
                                                     {"app", 8},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"webview", 4},
                                                     {"window", 37},
                                                     {"dialog", 3},
                                                     {"global_shortcut", 3},
                                                     {"opener", 2}}));

  // Commands named by more than one granted permission carry one grant each.
  const std::map<std::string, std::size_t> several = {{"event:emit", 2},
                                                      {"event:emit_to", 2},
                                                      {"event:listen", 3},
                                                      {"event:unlisten", 3},
                                                      {"window:is_maximized", 2}};
  for (const auto& [name, grants] : commands) {
    // A command that is not listed above must have exactly one grant, so a permission that starts
    // to overlap with another shows up here.
    const auto expected = several.find(name);
    EXPECT_EQ(grants.size(), expected == several.end() ? 1u : expected->second) << name;
  }
  // Only the opener's commands refer to a scope.
  for (const auto& [name, grants] : commands)
    EXPECT_EQ(grants.front().scope.has_value(), name.starts_with("opener:")) << name;
}

// A call passes only when the command is granted, the window is named by the capability and the
// page is the application's own. The refused rows mostly break one of these at a time. "main-2"
// shows that a label has to match in full, and "Get_app_status" and the name with a trailing space
// show that commands are compared exactly.
TEST(PermissionSet, AllowsOnlyTheOwnPagesOfTheTwoWindowsAndOnlyGrantedCommands) {
  const struct {
    const char* command;
    const char* window;
    bool own_origin;
    bool allowed;
  } cases[] = {
      {"get_app_status", "main", true, true},
      {"get_app_status", "quick-corvi", true, true},
      {"harness_status", "quick-corvi", true, true},
      {"describe_local_files", "main", true, true},
      {"read_local_delivery_expression", "main", true, true},
      {"check_corvi_update", "main", true, true},
      {"window:start_dragging", "quick-corvi", true, true},
      {"dialog:open", "main", true, true},
      {"opener:reveal_item_in_dir", "main", true, true},
      {"get_app_status", "settings", true, false},
      {"get_app_status", "main-2", true, false},
      {"get_app_status", "", true, false},
      {"get_app_status", "main", false, false},
      {"Get_app_status", "main", true, false},
      {"get_app_status ", "main", true, false},
      {"updater:check", "main", true, false},
      {"updater:download_and_install", "main", true, false},
      {"deep_link:get_current", "main", true, false},
      {"opener:open_path", "main", true, false},
      {"global_shortcut:unregister_all", "main", true, false},
      {"window:set_size", "main", true, false},
      {"window:create", "main", true, false},
      {"webview:create_webview_window", "main", true, false},
  };
  for (const auto& c : cases) {
    const auto checked = permissions().check(c.command, c.window, c.own_origin);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.command << " from " << c.window;
    // The error may be read only when there is no value. A call that was wrongly admitted has
    // already been reported by the check above.
    if (!c.allowed && !checked) {
      // The text is the same whether the command, the window or the origin was the reason, and it
      // repeats the command as it was sent.
      EXPECT_EQ(checked.error(), fmt::format("Command {} not allowed by ACL", c.command));
    }
  }
}

TEST(PermissionSet, TheOpenerScopeAdmitsBrowserMailAndPhoneLinksOnly) {
  const auto grants = *permissions().check("opener:open_url", "main", true);
  const auto allows = [&](std::string_view url) {
    return permissions().scope_allows(grants, [&](const Json& entry) {
      return framework::glob_match(entry.at("url").get<std::string>(), url);
    });
  };
  for (const char* url :
       {"mailto:someone@example.com", "tel:+4930123", "http://example.com", "https://corvi.app/x?y"})
    EXPECT_TRUE(allows(url)) << url;
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "corvi://quick-corvi", "ftp://host", "https:x"})
    EXPECT_FALSE(allows(url)) << url;
  // A call without a scoped grant is never in scope.
  EXPECT_FALSE(permissions().scope_allows(*permissions().check("window:close", "main", true),
                                          [](const Json&) { return true; }));
}

TEST(PermissionSet, DenialsWinAndUnknownIdentifiersFail) {
  // One manifest whose default set is allow-a and allow-b. The denial of b is not part of that set
  // and has to be granted by name.
  const std::vector<framework::Manifest> manifests = {
      {"svc",
       {"allow-a", "allow-b"},
       {{"allow-a", {"a"}, {}, {}}, {"allow-b", {"b"}, {}, {}}, {"deny-b", {}, {"b"}, {}}}},
  };
  // The default brings in a and b, then deny-b takes b away again although allow-b still grants
  // it. The pattern "w*" covers "window-1" but not "other".
  auto resolved = PermissionSet::resolve(manifests, {{"cap", {"w*"}, {}, {"svc:default", "svc:deny-b"}}});
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->check("svc:a", "window-1", true));
  EXPECT_FALSE(resolved->check("svc:b", "window-1", true));
  EXPECT_FALSE(resolved->check("svc:a", "other", true));

  // An unknown identifier fails the whole resolution instead of being skipped. The message tells a
  // permission missing from a known manifest from a manifest that does not exist.
  EXPECT_EQ(PermissionSet::resolve(manifests, {{"cap", {"w"}, {}, {"svc:allow-c"}}}).error(),
            "capability `cap`: unknown permission `svc:allow-c`");
  EXPECT_EQ(PermissionSet::resolve(manifests, {{"cap", {"w"}, {}, {"nope:default"}}}).error(),
            "capability `cap`: unknown permission `nope:default`: no manifest `nope`");
}

TEST(GlobMatch, MatchesStarsAgainstAnyRun) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"*", "", true},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      {"*b*", "abc", true},
      {"https://*", "https://", true},
      {"a*b*c", "axbyc", true},
      {"a*b*c", "axbyd", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(framework::glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

}  // namespace
