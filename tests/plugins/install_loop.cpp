// The install crash test's child: updates one Skill ("skill") or one plugin
// ("plugin") back and forth between two sources until it is killed, printing
// a line after each update that answered success.
#include <cstdio>
#include <string>
#include <string_view>

#include "plugins/commands.h"
#include "plugins/plugin_manager.h"
#include "skills/skill_install.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string_view mode = argv[1];
  const std::filesystem::path root = argv[2];
  const std::filesystem::path sources[] = {argv[3], argv[4]};
  for (unsigned i = 0;; ++i) {
    const std::filesystem::path& source = sources[i % 2];
    std::string error;
    if (mode == "skill") {
      skill_locks::Locks skill_locks;
      const Status installed = skill_install::install_local_skill_in_root(
          skill_locks, source, root / "installed", root / "skill-state.json");
      if (!installed) error = installed.error();
    } else {
      plugins::State plugin_state;
      const auto updated = plugin_manager::run_locked(
          plugin_state.lock, root, {}, [&](const plugin_manager::PluginManager& m) -> Result<Json> {
            CORVI_TRY(record, m.install_at(source.string(), "demo", {}));
            return record.to_json();
          });
      if (!updated) error = updated.error();
    }
    if (!error.empty()) {
      std::fprintf(stderr, "update failed: %s\n", error.c_str());
      return 1;
    }
    std::printf("%u\n", i);
    std::fflush(stdout);
  }
}
