// The workspace files: an index, one session file and an older single-file
// snapshot as a damaged or hostile disk may hold them. A load either fails or
// gives the index with one active session in full and the rest as summaries;
// a second load gives the same; nothing outside the workspace folder is read.
// A workspace the page saves loads back with its sessions in order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/crypto.h"
#include "common/json_policy.h"
#include "storage/workspace_store.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace {

// The locks the application keeps in the storage's state.
store_lock::Locks store_locks;

namespace fs = std::filesystem;
using json_policy::same;
using workspace_store::member;

// A session file beside the workspace folder whose text must never show up.
constexpr std::string_view kOutside = "outside-the-workspace";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The parts of the input between NULs, at most `count`, the missing ones empty.
std::vector<std::string> parts(std::string_view input, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.emplace_back(input);
  out.resize(count);
  return out;
}

void check_loaded(const Json& answer, std::string_view input) {
  const std::string text = json_policy::canonical(answer);
  FUZZ_CHECK(text.find(kOutside) == std::string::npos || input.find(kOutside) != std::string_view::npos,
             "a file outside the workspace is read: {}", text);
  const Json& snapshot = answer.at("snapshot");
  if (snapshot.is_null()) return;
  const Json& sessions = member(snapshot, "sessions");
  FUZZ_CHECK(sessions.is_array() && !sessions.empty(), "the loaded index has no sessions: {}", text);
  std::size_t active = 0;
  for (const Json& session : sessions) {
    FUZZ_CHECK(member(session, "id").is_string() && member(session, "events").is_array(),
               "a loaded session lacks its id or events: {}", text);
    if (same(member(session, "id"), member(snapshot, "activeSessionId"))) {
      ++active;
    } else {
      FUZZ_CHECK(same(member(session, "historyLoaded"), Json(false)) && member(session, "events").empty(),
                 "an inactive session is loaded in full: {}", text);
    }
  }
  FUZZ_CHECK(active == 1, "{} sessions are the active one: {}", active, text);
}

}  // namespace

// Index, session file, older snapshot, a workspace to save, between NULs. In
// the index, "FILE" stands for the session file's name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> part = parts(input, 4);
  const fs::path folder = temp_tree::root() / "workspace";
  fs::remove_all(temp_tree::root());
  const fs::path snapshot = folder / "workspace-snapshot.json";

  const std::string session_name = crypto::sha256_hex(part[1]) + ".json";
  const std::string outside_name = crypto::sha256_hex(kOutside) + ".json";
  temp_tree::write(fs::path("sessions") / outside_name,
                   fmt::format(R"({{"id":"{0}","title":"{0}","events":[]}})", kOutside));
  replace_all(part[0], "FILE", session_name);
  replace_all(part[0], "OUTSIDE", outside_name);
  if (!part[0].empty()) temp_tree::write("workspace/workspace-index.json", part[0]);
  temp_tree::write(fs::path("workspace/sessions") / session_name, part[1]);
  if (!part[2].empty()) temp_tree::write("workspace/workspace-snapshot.json", part[2]);

  const Result<Json> first = workspace_store::load(store_locks, snapshot);
  if (first) {
    check_loaded(*first, input);
    const Result<Json> second = workspace_store::load(store_locks, snapshot);
    FUZZ_CHECK(second && same(*second, *first), "a second load differs: {} then {}",
               json_policy::canonical(*first), second ? json_policy::canonical(*second) : second.error());
  }

  const Result<Json> value = json_policy::parse(part[3]);
  if (!value) return 0;
  fs::remove_all(folder);
  if (!workspace_store::save(store_locks, snapshot, *value)) return 0;
  // A session saved as a summary has no file of its own in a fresh folder.
  const Json& saved = member(*value, "sessions");
  for (const Json& session : saved)
    if (same(member(session, "historyLoaded"), Json(false))) return 0;
  const Result<Json> loaded = workspace_store::load(store_locks, snapshot);
  FUZZ_CHECK(loaded.has_value(), "a saved workspace does not load: {}", loaded.error());
  check_loaded(*loaded, input);
  const Json& shown = loaded->at("snapshot").at("sessions");
  FUZZ_CHECK(shown.size() == saved.size(), "{} sessions saved, {} loaded", saved.size(), shown.size());
  for (std::size_t i = 0; i < saved.size(); ++i)
    FUZZ_CHECK(same(member(shown[i], "id"), member(saved[i], "id")), "session {} loads as another", i);
  return 0;
}
