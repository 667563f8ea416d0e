#pragma once
// Stand-ins for the system tools the shell runs: small shell scripts.

#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace test_support {

// An executable script `name` in `dir` running `body`; its path.
inline std::string stand_in_tool(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0700);
  return path.string();
}

}  // namespace test_support
