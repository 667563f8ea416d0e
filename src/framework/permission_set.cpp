/*
 * Builds a lookup table from manifests and capabilities once, then answers permission questions
 * from it. PermissionSet::resolve expands each capability's identifiers into permissions through
 * Resolver, and records grants by qualified command name and scopes by reference. check finds a
 * command in that table and filters its grants by window label with glob_match. The grants it
 * returns carry scope references that scope_allows looks up, so a caller passes the result of one
 * to the other.
 */
#include "framework/permission_set.h"

#include <fmt/format.h>

#include <set>

namespace framework {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  // Example: "*ab" against "aab" first lets the star take nothing, fails at "b" against the second
  // "a", then restarts just after the star with the text one character further on and matches.
  // Remembering the latest star is enough, since giving an earlier one more characters cannot help
  // where the later one fails.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // The text is used up, so the rest of the pattern may hold nothing but stars. Empty text
  // therefore matches "*" and the empty pattern.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

namespace {

struct Resolver {
  // Keys and pointers refer into the manifests given to resolve, so they must outlive the
  // Resolver.
  std::map<std::string_view, const Manifest*> manifests;

  // The manifest and the name an identifier refers to; a bare name belongs to
  // the application's manifest.
  Result<std::pair<const Manifest*, std::string_view>> locate(std::string_view identifier,
                                                              const Manifest* home) const {
    std::string_view key = home ? std::string_view(home->key) : kAppManifestKey;
    std::string_view name = identifier;
    // The last colon splits, so "a:b:c" means permission "c" of manifest "a:b".
    if (const auto colon = identifier.rfind(':'); colon != std::string_view::npos) {
      key = identifier.substr(0, colon);
      name = identifier.substr(colon + 1);
    }
    const auto found = manifests.find(key);
    if (found == manifests.end()) return failf("unknown permission `{}`: no manifest `{}`", identifier, key);
    return std::pair{found->second, name};
  }

  // Calls `visit` for every permission the identifier stands for, expanding
  // default sets (which may name other manifests' sets).
  Status expand(std::string_view identifier, const Manifest* home,
                const std::function<void(const Manifest&, const Permission&)>& visit, int depth = 0) const {
    // Default sets that name each other in a circle end here with an error instead of recursing
    // without end.
    if (depth > 8) return failf("permission `{}` nests default sets too deeply", identifier);
    auto located = locate(identifier, home);
    if (!located) return fail(std::move(located.error()));
    const auto [manifest, name] = *located;
    if (name == "default") {
      // Members are looked up with this manifest as home, so a bare name in its default set means
      // its own permission, not the application's.
      for (const std::string& member : manifest->default_set)
        if (Status status = expand(member, manifest, visit, depth + 1); !status) return status;
      return {};
    }
    for (const Permission& permission : manifest->permissions) {
      if (permission.name == name) {
        visit(*manifest, permission);
        return {};
      }
    }
    return failf("unknown permission `{}`", identifier);
  }
};

std::string qualified_command(const Manifest& manifest, std::string_view command) {
  if (manifest.key == kAppManifestKey) return std::string(command);
  return fmt::format("{}:{}", manifest.key, command);
}

}  // namespace

Result<PermissionSet> PermissionSet::resolve(const std::vector<Manifest>& manifests,
                                             const std::vector<Capability>& capabilities) {
  Resolver resolver;
  for (const Manifest& manifest : manifests)
    resolver.manifests.emplace(manifest.key, &manifest);

  PermissionSet out;
  // Filled over all capabilities and applied after the loop, so a denial in one capability also
  // removes what another grants to other windows, in whatever order they come.
  std::set<std::string, std::less<>> denied;
  for (const Capability& capability : capabilities) {
    // Global scopes first: a command's grant refers to its manifest's global
    // scope whichever order the capability lists them in.
    std::vector<std::pair<const Manifest*, const Permission*>> granted;
    for (const std::string& identifier : capability.permissions) {
      Status status =
          resolver.expand(identifier, nullptr, [&](const Manifest& manifest, const Permission& permission) {
            granted.emplace_back(&manifest, &permission);
            if (permission.scope && permission.allow.empty()) {
              Scope& scope = out.scopes_[manifest.key];
              scope.allow.insert(scope.allow.end(), permission.scope->allow.begin(),
                                 permission.scope->allow.end());
              scope.deny.insert(scope.deny.end(), permission.scope->deny.begin(),
                                permission.scope->deny.end());
            }
          });
      if (!status) return fail(fmt::format("capability `{}`: {}", capability.identifier, status.error()));
    }
    for (const auto& [manifest, permission] : granted) {
      std::optional<std::string> scope;
      // A scope on a permission with commands is stored as "<key>:<name>" and applies to those
      // commands in place of the global scope. emplace keeps the first entry, so a permission
      // granted twice shares one scope.
      if (permission->scope && !permission->allow.empty()) {
        scope = fmt::format("{}:{}", manifest->key, permission->name);
        out.scopes_.emplace(*scope, *permission->scope);
      } else if (out.scopes_.contains(manifest->key)) {
        scope = manifest->key;
      }
      for (const std::string& command : permission->allow)
        out.commands_[qualified_command(*manifest, command)].push_back(Grant{capability.windows, scope});
      for (const std::string& command : permission->deny)
        denied.insert(qualified_command(*manifest, command));
    }
  }
  // A denial wins over any grant of the same command.
  for (const std::string& command : denied)
    out.commands_.erase(command);
  return out;
}

Result<std::vector<Grant>> PermissionSet::check(std::string_view command, std::string_view window,
                                                bool own_origin) const {
  const auto refused = [&] { return failf("Command {} not allowed by ACL", command); };
  if (!own_origin) return refused();
  const auto found = commands_.find(command);
  if (found == commands_.end()) return refused();
  std::vector<Grant> matching;
  for (const Grant& grant : found->second) {
    for (const std::string& pattern : grant.windows) {
      if (glob_match(pattern, window)) {
        matching.push_back(grant);
        // One matching pattern is enough; going on could add the same grant twice.
        break;
      }
    }
  }
  if (matching.empty()) return refused();
  return matching;
}

const Scope* PermissionSet::scope(std::string_view reference) const {
  const auto found = scopes_.find(reference);
  return found == scopes_.end() ? nullptr : &found->second;
}

bool PermissionSet::scope_allows(const std::vector<Grant>& grants,
                                 const std::function<bool(const Json&)>& matches) const {
  for (const Grant& grant : grants) {
    if (!grant.scope) continue;
    const Scope* found = scope(*grant.scope);
    if (found == nullptr) continue;
    const auto any = [&](const std::vector<Json>& values) {
      return std::any_of(values.begin(), values.end(), matches);
    };
    // Each scope is judged alone: a denied value in one grant's scope does not cancel what another
    // grant's scope allows. A call whose grants have no scope gets false.
    if (any(found->allow) && !any(found->deny)) return true;
  }
  return false;
}

}  // namespace framework
