// The tool path policy over a fixture with links out of, into and between its
// roots: whatever it admits lies beneath a root of the access asked for once
// every link is resolved, and is written in canonical form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "files/core_tools_policy.h"
#include "files/path_safety.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using core_tools_policy::Access;
using core_tools_policy::PathPolicy;

const PathPolicy& policy() {
  static const PathPolicy made = [] {
    temp_tree::write("read/work/notes.txt", "notes");
    temp_tree::write("read/sub/file.txt", "file");
    temp_tree::write("write/out/file.txt", "file");
    temp_tree::write("outside/secret.txt", "secret");
    temp_tree::link("read/work/out", "../../outside");
    temp_tree::link("read/work/up", "..");
    temp_tree::link("read/work/loop", "loop");
    temp_tree::link("read/work/dangling", "../missing/deeper");
    temp_tree::link("write/into_read", "../read/sub");
    temp_tree::link("write/out/escape", "../../outside/secret.txt");
    const fs::path& root = temp_tree::root();
    auto created =
        PathPolicy::create({root / "read", root / "write"}, {root / "write"}, root / "read" / "work");
    if (!created) std::abort();
    return std::move(*created);
  }();
  return made;
}

// The deepest ancestor that resolves, through every link, with the rest
// appended as written and then "." and ".." applied. A link loop or an
// over-long name counts as missing: nothing could be opened through it.
fs::path resolved(const fs::path& path) {
  fs::path existing = path;
  fs::path rest;
  while (true) {
    std::error_code error;
    const fs::path canonical = fs::canonical(existing, error);
    if (!error) return (canonical / rest).lexically_normal();
    if (!existing.has_relative_path()) return {};
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
}

bool beneath_a_root(const fs::path& path, Access access) {
  const auto& roots = access == Access::Read ? policy().read_roots() : policy().write_roots();
  for (const fs::path& root : roots)
    if (path_safety::path_starts_with(path, root)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  policy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const Access access = provider.ConsumeBool() ? Access::Write : Access::Read;
  std::optional<std::string> workdir;
  if (provider.ConsumeBool()) workdir = provider.ConsumeRandomLengthString(256);
  const std::string requested = provider.ConsumeRemainingBytesAsString();

  const auto admitted = policy().resolve(requested, workdir, access);
  if (!admitted) {
    FUZZ_CHECK(!admitted.error().code.empty() && !admitted.error().message.empty(), "a refusal says nothing");
    return 0;
  }
  const fs::path& path = *admitted;
  FUZZ_CHECK(path.is_absolute() && path == path.lexically_normal(), "{} is not in canonical form",
             path.string());
  const fs::path real = resolved(path);
  FUZZ_CHECK(beneath_a_root(real, access), "`{}` from {} resolves to {}, outside every root", requested,
             workdir.value_or("no workdir"), real.string());
  return 0;
}
