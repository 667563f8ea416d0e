#pragma once
// Skill folders written for a test: a built-in and an installed Skills folder
// and the state file beside them, in a fresh temporary folder.

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "skills/skill_locks.h"
#include "support/temp_dir.h"

namespace skills_test {

class SkillFixture {
 public:
  SkillFixture() {
    std::filesystem::create_directories(builtin());
    std::filesystem::create_directories(installed());
  }

  std::filesystem::path builtin() const { return dir_ / "builtin"; }
  std::filesystem::path installed() const { return dir_ / "installed"; }
  std::filesystem::path state() const { return dir_ / "app" / "skill-state.json"; }
  const test_support::TempDir& dir() const { return dir_; }
  // The Skills' locks, as the application's state holds them.
  skill_locks::Locks& locks() const { return locks_; }

  // A Skill folder with the given frontmatter name, version and metadata lines.
  static std::filesystem::path write_skill(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view version = "", std::string_view metadata = "") {
    std::filesystem::create_directories(folder);
    std::string front = fmt::format("name: {}\n", name);
    if (!version.empty()) front += fmt::format("version: {}\n", version);
    test_support::write_file(folder / "SKILL.md",
                             fmt::format("---\n{}---\n```corvi\n{}```\n", front, metadata));
    return folder;
  }

 private:
  test_support::TempDir dir_{"corvi-skills"};
  mutable skill_locks::Locks locks_;
};

}  // namespace skills_test
