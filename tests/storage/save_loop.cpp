// The crash test's child: saves conversations one event at a time (with a
// backup now and then) until it is killed, printing "<id> <revision>" once
// each save has answered success.
#include <cstdio>
#include <map>
#include <string>

#include "storage/conversation_store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path database = argv[1];
  store_lock::Locks locks;
  std::map<std::string, std::int64_t> revisions;
  if (auto listed = conversation_store::list(locks, database, nullptr)) {
    // The parsed list is held here: iterating `parse(...).value()` directly
    // would walk a temporary that dies before the loop body runs.
    const Json entries = json_policy::parse(*listed).value();
    for (const Json& entry : entries)
      revisions[entry["meta"]["id"]] = entry["revision"];
  }
  for (int i = 0;; ++i) {
    const std::string id = "c" + std::to_string(i % 4);
    std::int64_t& revision = revisions[id];
    const Json event = {{"type", "conversation.message"}, {"n", revision}, {"text", std::string(200, 'x')}};
    const auto saved = conversation_store::save(locks, database, nullptr, id, revision, Json{{"id", id}},
                                                static_cast<std::uint64_t>(revision), std::span(&event, 1));
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
      return 1;
    }
    revision = *saved;
    std::printf("%s %lld\n", id.c_str(), static_cast<long long>(revision));
    std::fflush(stdout);
    if (i % 7 == 6 && !conversation_store::backup(locks, database)) return 1;
  }
}
