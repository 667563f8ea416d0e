// Conversation records: a run of saves as the page sends them, each line one
// {"account","id","revision","meta","keep","events"}, against a fresh
// database. A save succeeds exactly when a model of the store says it may,
// and every load gives what the model holds: the kept events, the new ones,
// the meta and the next revision.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "common/json_policy.h"
#include "storage/conversation_store.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace {

// The locks the application keeps in the storage's state.
store_lock::Locks store_locks;

// What one conversation should hold after its last successful save. The revision is the one the
// next save has to name.
struct Conversation {
  std::int64_t revision = 0;
  Json meta;
  std::vector<Json> events;
};

// The store as the saves so far should have left it, per account key and id.
using Model = std::map<std::pair<std::string, std::string>, Conversation>;

// Account and meta stay raw JSON, so unsuitable values still reach the store and test its own
// refusal.
struct Save {
  Json account;
  std::string id;
  std::int64_t revision = 0;
  Json meta;
  std::uint64_t keep = 0;
  std::vector<Json> events;
};

// The line as the save command reads its arguments; none when it would refuse them.
std::optional<Save> read_save(std::string_view line) {
  // A missing account or meta is carried on as null. The id, revision and keep must read as their
  // types and events must be an array, or the line is dropped before the store sees it.
  const Result<Json> request = json_policy::parse(line);
  if (!request || !request->is_object()) return std::nullopt;
  Save save;
  save.account = json_policy::member_or_null(*request, "account");
  save.meta = json_policy::member_or_null(*request, "meta");
  const auto id = json_policy::read<std::string>(json_policy::member_or_null(*request, "id"));
  const auto revision = json_policy::read<std::int64_t>(json_policy::member_or_null(*request, "revision"));
  const auto keep = json_policy::read<std::uint64_t>(json_policy::member_or_null(*request, "keep"));
  const Json& events = json_policy::member_or_null(*request, "events");
  if (!id || !revision || !keep || !events.is_array()) return std::nullopt;
  save.id = *id;
  save.revision = *revision;
  save.keep = *keep;
  save.events.assign(events.begin(), events.end());
  return save;
}

// The type is tested first because get_ref on a value that is not a string would throw.
bool meta_names(const Json& meta, const std::string& id) {
  const Json& named = json_policy::member_or_null(meta, "id");
  return named.is_string() && named.get_ref<const std::string&>() == id;
}

// A null expected means the conversation was never saved, and then only the not-found error will
// do. Otherwise events, meta and revision must all match the model.
void check_stored(const std::filesystem::path& database, const Json& account, const std::string& id,
                  const Conversation* expected) {
  const Result<std::string> text = conversation_store::load(store_locks, database, account, id);
  // A failed load and unreadable text both end up as an error in loaded, so the checks below need
  // to look at only one result.
  const Result<Json> loaded = text ? json_policy::parse(*text) : fail(text.error());
  if (!expected) {
    FUZZ_CHECK(!loaded && loaded.error() == "conversation_not_found", "{:?} loads though never saved", id);
    return;
  }
  FUZZ_CHECK(loaded.has_value(), "{:?} does not load: {}", id, loaded.error());
  Json events = Json::array();
  for (const Json& event : expected->events)
    events.push_back(event);
  FUZZ_CHECK(json_policy::same(loaded->at("events"), events) &&
                 json_policy::same(loaded->at("meta"), expected->meta) &&
                 loaded->at("revision") == expected->revision,
             "{:?} loads as {}", id, json_policy::canonical(*loaded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path folder = temp_tree::root() / "conversations";
  // Each input starts with an empty model, so records left by the previous input would make the
  // two disagree.
  std::filesystem::remove_all(folder);
  const std::filesystem::path database = folder / "conversations.sqlite";
  Model model;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Lines that are not saves also count towards the eight, which bounds the database work per
  // input.
  for (int saves = 0; !rest.empty() && saves < 8; ++saves) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::optional<Save> save = read_save(line);
    if (!save) continue;

    // An account without a key can't be found in the model, and a save for it must fail.
    const Result<std::string> key = conversation_store::account_key(save->account);
    Conversation* current = nullptr;
    if (key) {
      const auto found = model.find({*key, save->id});
      current = found == model.end() ? nullptr : &found->second;
    }
    // A known conversation must be saved at its current revision and can keep no more events than
    // it has; a new one must start from zero for both. With revision 3 and 5 events stored,
    // revision 3 with keep 2 is allowed, while revision 2 or keep 6 is refused.
    const bool allowed =
        key && !save->id.empty() && meta_names(save->meta, save->id) &&
        (current ? current->revision == save->revision && save->keep <= current->events.size()
                 : save->revision == 0 && save->keep == 0);
    // The store is called even when the model expects a refusal, so wrongly accepted saves are
    // found too.
    const Result<std::int64_t> saved = conversation_store::save(
        store_locks, database, save->account, save->id, save->revision, save->meta, save->keep, save->events);
    FUZZ_CHECK(saved.has_value() == allowed, "save {:?} {} though the model says {}", line,
               saved ? "succeeds" : "fails: " + saved.error(), allowed);
    if (saved) {
      // The check above ties success to allowed, which requires a key, so dereferencing it is
      // valid here. The lookup creates the entry on a first save.
      Conversation& stored = model[{*key, save->id}];
      // Keep is at most the current count, so this only cuts the tail. From 5 events, keep 2 and
      // one new event leave 3, and revision 3 becomes 4.
      stored.events.resize(save->keep);
      stored.events.insert(stored.events.end(), save->events.begin(), save->events.end());
      stored.meta = save->meta;
      stored.revision = save->revision + 1;
      FUZZ_CHECK(*saved == stored.revision, "save {:?} answers revision {}", line, *saved);
    }
    // This also runs after a refused save, which must leave the stored conversation as it was. The
    // model is searched again because a first save has added an entry that current doesn't point
    // to.
    if (key) {
      const auto found = model.find({*key, save->id});
      check_stored(database, save->account, save->id, found == model.end() ? nullptr : &found->second);
    }
  }
  return 0;
}
