#pragma once
// The permission set of the pages: manifests name what each permission allows,
// capabilities grant permissions to window labels, and resolution turns both
// into one table from command name to the grants that allow it. Every call
// from a page is checked against that table before anything runs.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/command.h"

namespace framework {

// The reserved manifest key of the application's own commands. Its commands
// keep their bare names; every other manifest's commands are named
// "<key>:<command>".
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// Values a scoped command may act on (each a small JSON object).
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct Permission {
  std::string name;
  std::vector<std::string> allow;  // command names, without the manifest key
  std::vector<std::string> deny;
  // A permission with a scope and no commands adds to its manifest's global scope.
  std::optional<Scope> scope;
};

struct Manifest {
  std::string key;
  // Permission identifiers: a bare name of this manifest or "<key>:<name>".
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // window-label patterns ("*" matches any run of characters)
  std::vector<std::string> webviews;  // web-view label patterns
  // Identifiers: "<key>:<name>", "<key>:default" for a manifest's default set,
  // or a bare name of the application's manifest.
  std::vector<std::string> permissions;
};

// True when `text` matches `pattern`, where "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

class PermissionSet {
 public:
  PermissionSet() = default;

  // Fails on an identifier that names no manifest or permission.
  static Result<PermissionSet> resolve(const std::vector<Manifest>& manifests,
                                       const std::vector<Capability>& capabilities);

  // The grants that allow `command` from a page of window `window`, or
  // "Command <command> not allowed by ACL". Only the application's own pages
  // (`own_origin`) are ever allowed.
  Result<std::vector<Grant>> check(std::string_view command, std::string_view window, bool own_origin) const;

  // Every granted command with its grants, sorted by name.
  const std::map<std::string, std::vector<Grant>, std::less<>>& commands() const { return commands_; }

  // The scope a grant refers to (Grant::scope), or null.
  const Scope* scope(std::string_view reference) const;

  // True when some grant of the call refers to a scope with an allowed value
  // that `matches` and none of its denied values match.
  bool scope_allows(const std::vector<Grant>& grants, const std::function<bool(const Json&)>& matches) const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> commands_;
  std::map<std::string, Scope, std::less<>> scopes_;
};

// The manifests of the framework's own services (app, event, image, menu,
// path, resources, tray, webview, window, the "core" set of their defaults,
// deep_link, dialog, global_shortcut, opener, updater).
const std::vector<Manifest>& framework_manifests();

}  // namespace framework
