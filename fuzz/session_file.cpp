// The sign-in session file: whatever it holds, reading it gives nothing, the
// not-JSON mark or the session with its stored tokens laid in; a session read
// is written back with its tokens in the secret store alone and reads back
// the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

#include "backend/corvi_session.h"
#include "common/damaged_file.h"
#include "common/json_policy.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace secret_store {
// No desktop secret store in a fuzz run: each input brings its own.
std::shared_ptr<SecretStore> secret_service(SecretServiceConfig) {
  return nullptr;
}
}  // namespace secret_store

namespace {

using corvi_session::Stored;

class MemoryStore final : public secret_store::SecretStore {
 public:
  Result<std::optional<std::string>> lookup(const std::string& key) override {
    const auto found = secrets.find(key);
    return found == secrets.end() ? std::optional<std::string>() : std::optional(found->second);
  }
  Status store(const std::string& key, const std::string&, const std::string& secret) override {
    secrets[key] = secret;
    return {};
  }
  Status erase(const std::string& key) override {
    secrets.erase(key);
    return {};
  }
  std::map<std::string, std::string> secrets;
};

constexpr std::string_view kStamp = "tokensInSecretStore";
constexpr std::string_view kGeneration = "nativeSessionGeneration";

std::optional<std::string> stamp_of(const Json& file) {
  const Json& stamp = json_policy::member_or_null(file, kStamp);
  return stamp.is_string() ? std::optional(stamp.get<std::string>()) : std::nullopt;
}

// The session a file of `text` holds, tokens from `store` laid in; none when
// it holds none.
std::optional<Json> expected_session(std::string_view text, MemoryStore& store, const std::string& path) {
  Json file = *json_policy::parse(text);
  const std::optional<std::string> stamp = stamp_of(file);
  if (!stamp) return file;
  const auto secret = store.secrets.find(path + "#" + *stamp);
  if (secret == store.secrets.end()) return std::nullopt;
  const Result<Json> tokens = json_policy::parse(secret->second);
  if (!tokens || !tokens->is_object()) return std::nullopt;
  file.erase(kStamp);
  for (const char* key : {"accessToken", "refreshToken"}) {
    if (tokens->contains(key)) file[key] = tokens->at(key);
  }
  return file;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_token_readers(const Json& session) {
  const bool has_refresh = corvi_session::token(session).has_value();
  FUZZ_CHECK(!corvi_session::validate(session) || has_refresh, "a valid session has no refresh token");
  // Fresh at one moment means fresh at every earlier one.
  using namespace std::chrono;
  bool fresh_later = false;
  for (const std::int64_t seconds : {4'102'444'800LL, 1'700'000'000LL, 0LL}) {
    const bool fresh = corvi_session::access_is_fresh(
        session, system_clock::time_point(sys_seconds(std::chrono::seconds(seconds))));
    FUZZ_CHECK(fresh || !fresh_later, "the access token turns fresh again at {}", seconds);
    fresh_later = fresh;
  }
  // Fresh at the epoch: an expiry that reads as a date-time, digits where digits stand.
  if (fresh_later) {
    const std::string& expiry = session.at("accessTokenExpiresAt").get_ref<const std::string&>();
    for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
      FUZZ_CHECK(expiry[at] >= '0' && expiry[at] <= '9', "{:?} reads as an expiry", expiry);
  }
}

}  // namespace

// The file's bytes, then after a NUL the tokens stored under the stamp "s".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::filesystem::path path = temp_tree::root() / "corvi-session.json";
  temp_tree::write("corvi-session.json", text);
  auto store = std::make_shared<MemoryStore>();
  if (nul != std::string_view::npos)
    store->secrets[path.string() + "#s"] = std::string(input.substr(nul + 1));
  const corvi_session::SessionFile file(path, store);

  const Result<Stored> stored = file.read_raw();
  if (!json_policy::parse(text)) {
    // Kept aside under a dated name and reported, never read as no session.
    FUZZ_CHECK(!stored && damaged_file::is_report(stored.error()), "{:?} is read though not JSON", text);
    FUZZ_CHECK(!std::filesystem::exists(path), "{:?} stays in place though not JSON", text);
    for (const auto& entry : std::filesystem::directory_iterator(temp_tree::root()))
      if (entry.path().filename().string().starts_with("corvi-session.json.damaged-"))
        std::filesystem::remove(entry.path());
    return 0;
  }
  FUZZ_CHECK(stored.has_value(), "an existing file is not read: {}", stored.error());
  const std::optional<Json> expected = expected_session(text, *store, path.string());
  FUZZ_CHECK(expected.has_value() == (stored->kind == Stored::Kind::Value), "{:?} is read as kind {}", text,
             static_cast<int>(stored->kind));
  if (!expected) return 0;
  FUZZ_CHECK(json_policy::same(stored->value, *expected), "{:?} reads as {}", text,
             json_policy::canonical(stored->value));
  check_token_readers(stored->value);
  if (!stored->value.is_object()) return 0;

  // Written back: the tokens go to the store under a fresh stamp, the file
  // keeps neither them nor the generation, and it reads back the same.
  const std::optional<std::string> old_stamp = stamp_of(*json_policy::parse(text));
  const Json session = corvi_session::with_generation(stored->value, 7);
  const Status written = file.write(session);
  FUZZ_CHECK(written.has_value(), "the session read from {:?} is not written: {}", text, written.error());
  const Result<Json> kept = json_policy::parse(file_text(path));
  FUZZ_CHECK(kept && kept->is_object(), "the written file is no JSON object");
  for (const std::string_view key :
       {std::string_view("accessToken"), std::string_view("refreshToken"), kGeneration})
    FUZZ_CHECK(!kept->contains(key), "the written file keeps `{}`", key);
  const std::optional<std::string> new_stamp = stamp_of(*kept);
  FUZZ_CHECK(new_stamp && store->secrets.contains(path.string() + "#" + *new_stamp),
             "the written tokens are not in the store");
  FUZZ_CHECK(
      !old_stamp || *old_stamp == *new_stamp || !store->secrets.contains(path.string() + "#" + *old_stamp),
      "the replaced tokens stay in the store");
  const Result<Stored> again = file.read_raw();
  Json without = stored->value;
  without.erase(kStamp);
  without.erase(kGeneration);
  FUZZ_CHECK(again && again->kind == Stored::Kind::Value && json_policy::same(again->value, without),
             "{:?} does not read back as written", text);
  return 0;
}
