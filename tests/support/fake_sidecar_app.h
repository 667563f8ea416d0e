#pragma once
// The program under test linked into a folder of its own, beside a resources
// folder whose harness sidecar is the scriptable fake (tests/fakes/fake-sidecar)
// and whose every other resource is the real one.

#include <filesystem>

#include "support/gui_app.h"

namespace test_support {

// The program's path inside `app`; `sidecar` is the fake's script.
inline std::filesystem::path program_with_fake_sidecar(const std::filesystem::path& app,
                                                       const std::filesystem::path& sidecar) {
  namespace fs = std::filesystem;
  const fs::path real = kGuiProgram.parent_path() / "resources";
  fs::create_directories(app / "resources");
  for (const auto& entry : fs::directory_iterator(real))
    if (entry.path().filename() != "harness")
      fs::create_symlink(entry.path(), app / "resources" / entry.path().filename());
  fs::create_directories(app / "resources/harness/CorviSidecar/dist");
  fs::create_symlink(sidecar, app / "resources/harness/CorviSidecar/dist/main.js");
  const fs::path program = app / kGuiProgram.filename();
  std::error_code error;
  fs::create_hard_link(kGuiProgram, program, error);
  if (error) fs::copy_file(kGuiProgram, program);
  return program;
}

}  // namespace test_support
