#pragma once
// The files that come with this version into ~/.corvi-files/builtin: the
// system prompt and the sub-agent definitions, compiled in from src/files/builtin.

#include <array>
#include <string_view>

namespace builtin_texts {

// CORVI.md.
extern const std::string_view kSystemPrompt;

struct Agent {
  std::string_view file_name;
  std::string_view text;
};
// agents/<file_name>, in the order they are written.
extern const std::array<Agent, 5> kAgents;

}  // namespace builtin_texts
