#pragma once
// A fresh home folder for an application a test starts: HOME and the XDG data
// and state folders point into it, so the start-up's ~/.corvi-files and
// application data never land in the real home.

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "common/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

class TempHome {
 public:
  // The variables for a child process.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", dir_.path().string()},
            {"XDG_DATA_HOME", (dir_ / "share").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()}};
  }
  // Sets them for this process, and for the children it starts; before any
  // thread starts.
  void apply() const {
    for (const auto& [name, value] : env())
      ::setenv(name.c_str(), value.c_str(), 1);
    subprocess::keep_environment();
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"corvi-home"};
};

}  // namespace test_support
