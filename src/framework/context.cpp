/*
 * Parses version text into its numbers and suffixes, and builds the policy header from its
 * directives. The parser cuts suffixes off the end first, so that only the dotted numbers remain
 * for the loop.
 */
#include "framework/context.h"

#include <fmt/format.h>

#include <charconv>

namespace framework {

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto invalid = [&](std::string_view cause) { return failf("invalid version `{}`: {}", text, cause); };
  SemanticVersion out;
  std::string_view rest = text;
  // The plus is cut before the dash because build metadata may hold dashes: "1.2.3+a-b" gives
  // build "a-b" and no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    out.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (out.build.empty()) return invalid("empty build metadata");
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    out.pre_release = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (out.pre_release.empty()) return invalid("empty pre-release");
  }
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return invalid("expected three numbers separated by dots");
    const std::string_view number = rest.substr(0, dot);
    if (number.empty()) return invalid("empty version number");
    if (number.size() > 1 && number.front() == '0') return invalid("version number with a leading zero");
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    // A value too large for 64 bits fails through `error`; signs and spaces fail too, as
    // from_chars accepts neither for unsigned types.
    if (error != std::errc() || end != number.data() + number.size())
      return invalid("version number is not a number");
    rest = dot < rest.size() ? rest.substr(dot + 1) : std::string_view();
  }
  return out;
}

std::string SecurityPolicy::header(std::span<const std::string_view> extra_script_sources) const {
  std::string out;
  for (const auto& [directive, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const std::string& source : sources)
      out += " " + source;
    // Without a script-src directive the extra sources appear nowhere in the header.
    if (directive == "script-src")
      for (std::string_view source : extra_script_sources)
        out += fmt::format(" {}", source);
  }
  return out;
}

}  // namespace framework
