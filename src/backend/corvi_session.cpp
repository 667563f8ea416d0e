/*
 * Keeps a sign-in session as a JSON file, moves its tokens into a secret store when one accepts
 * them, and puts the two back together on reading. SessionFile does the disk and store work, while
 * Coordinator decides whether a change may happen, using a generation number and fingerprints of
 * refresh tokens held in its shared state. Saving and clearing check, touch the file and update
 * that state in a single run. A refresh takes two runs with the network request between them, and
 * the second commits only if the session is still the one the first saw.
 */
#include "corvi_session.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/blocking.h"
#include "common/crypto.h"
#include "common/damaged_file.h"
#include "common/log.h"
#include "common/text.h"
#include "files/private_files.h"

namespace corvi_session {
namespace {

// Added to sessions handed out by with_generation and erased again before a write, so the number
// doesn't reach the file.
constexpr std::string_view kGenerationKey = "nativeSessionGeneration";
// Names the tokens' entry in the secret store; never a server field.
constexpr std::string_view kStampKey = "tokensInSecretStore";
// Both write and read_raw walk this list, so a key added here is moved to the store and restored
// without further changes.
constexpr std::string_view kTokenKeys[] = {"accessToken", "refreshToken"};
constexpr std::string_view kChanged = "Corvi session has changed";

bool non_blank_string(const Json& session, std::string_view key) {
  if (!session.is_object()) return false;
  const auto found = session.find(key);
  return found != session.end() && found->is_string() &&
         !text::trim(found->get_ref<const std::string&>()).empty();
}

// Set when the tokens first went to the file; cleared by the answer that tells the interface.
std::atomic<bool> FALLBACK_UNTOLD{false};

// Warns once per process that the tokens went to the file instead.
void note_fallback(const std::string& cause) {
  // Later fallbacks neither log nor raise the flag again, so once the notice has been taken it
  // stays quiet for the rest of the process.
  static std::once_flag once;
  std::call_once(once, [&] {
    logging::linef(
        "Corvi: no secret store answered ({}); the sign-in tokens are kept in the private session file",
        cause);
    FALLBACK_UNTOLD = true;
  });
}

// A text's whole decimal number of digits alone (no sign), or none.
std::optional<std::int64_t> number(std::string_view digits) {
  // The digit check refuses a minus sign, which from_chars would accept. Empty text passes it, but
  // from_chars then reports an error, as it does when the number overflows.
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Seconds since the epoch of an RFC 3339 date-time, its fraction dropped.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  using namespace std::chrono;
  // Twenty characters is the shortest valid form: 19 for date and time plus a final Z. The length
  // test comes first because the fixed positions read below depend on it.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto y = number(text.substr(0, 4)), mo = number(text.substr(5, 2)), d = number(text.substr(8, 2));
  const auto h = number(text.substr(11, 2)), mi = number(text.substr(14, 2)), s = number(text.substr(17, 2));
  // Second 60 is let through for leap seconds and counts the same as second 0 of the next minute.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const year_month_day date{year(static_cast<int>(*y)), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  // Rejects dates whose parts are numeric but impossible, such as month 13 or 30 February.
  if (!date.ok()) return std::nullopt;
  std::string_view rest = text.substr(19);
  if (rest.starts_with('.')) {
    // Starts after the point, so a value still at 1 after the loop means a point with no digits,
    // which is refused.
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
      ++digits;
    if (digits == 1) return std::nullopt;
    rest.remove_prefix(digits);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // A positive offset means local time is ahead of UTC, so it is subtracted at the end. For
    // 1970-01-01T02:00:00+01:30 that is 7200 - 5400 = 1800, or 00:30 UTC.
    offset = (*oh * 3600 + *om * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

Stored absent() {
  return {};
}

}  // namespace

// The secret store may be null. Tokens are then written to the file itself, and a file that names
// a store entry reads as no session.
SessionFile::SessionFile(std::filesystem::path path, std::shared_ptr<secret_store::SecretStore> secrets)
    : path_(std::move(path)), secrets_(std::move(secrets)) {}

namespace {

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Taken at once, because the exists() call below may change errno.
    const int error = errno;
    std::error_code exists_error;
    // Only a confirmed missing file counts as no session. If the check itself fails, the read
    // error is reported instead.
    if (!std::filesystem::exists(path, exists_error) && !exists_error) return std::optional<std::string>();
    return fail("failed to read Corvi session: " + std::generic_category().message(error));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("failed to read Corvi session: the file could not be read");
  return std::optional<std::string>(std::move(bytes));
}

// The stamp a session file names, when it keeps its tokens in the store.
std::optional<std::string> stamp_of(const Json& file) {
  if (!file.is_object()) return std::nullopt;
  const auto stamp = file.find(kStampKey);
  return stamp != file.end() && stamp->is_string() ? std::optional<std::string>(stamp->get<std::string>())
                                                   : std::nullopt;
}

// The session a write replaces. A damaged file was just set aside and logged:
// it is replaced by the new one, with nothing left to tell.
Result<Stored> replaced(const SessionFile& file) {
  auto current = file.read_raw();
  // Other read errors are passed on, so save and clear stop instead of replacing a file they
  // couldn't read.
  if (!current && damaged_file::is_report(current.error())) return Stored{};
  return current;
}

}  // namespace

// Each save's tokens go under a key of their own, and the file's rename
// decides which one is current: a failed or interrupted write leaves the
// previous session whole.
std::string SessionFile::secret_key(const std::string& stamp) const {
  return path_.string() + "#" + stamp;
}

// Any failure here simply gives no stamp. Unlike read_raw it doesn't set a damaged file aside, so
// write and remove can go on, with no old key to erase.
std::optional<std::string> SessionFile::current_stamp() const {
  auto bytes = read_file(path_);
  if (!bytes || !*bytes) return std::nullopt;
  auto value = json_policy::parse(**bytes);
  return value ? stamp_of(*value) : std::nullopt;
}

Result<Stored> SessionFile::read_raw() const {
  CORVI_TRY(bytes, read_file(path_));
  if (!bytes) return absent();
  auto value = json_policy::parse(*bytes);
  if (!value) {
    // Setting the file aside still ends in an error, so the caller hears about it once. replaced()
    // recognises this report and treats it as an empty session.
    CORVI_TRY(kept, damaged_file::keep_aside(
                        path_, {.code = kSetAside, .what = "the sign-in session", .then = "sign in again"},
                        value.error()));
    return fail(std::move(kept.report));
  }
  const std::optional<std::string> stamp = stamp_of(*value);
  // Without a stamp the tokens, if any, are in the file itself, so the store isn't consulted.
  if (!stamp) return Stored{.kind = Stored::Kind::Value, .value = std::move(*value)};

  if (!secrets_) return absent();
  auto secret = secrets_->lookup(secret_key(*stamp));
  if (!secret) {
    // Unreachable tokens leave no session: the user signs in again.
    logging::linef("Corvi: the sign-in session's tokens could not be read: {}", secret.error());
    return absent();
  }
  // An entry that is missing from the store and one that doesn't parse end the same way: no
  // session.
  auto tokens = *secret ? json_policy::parse(**secret) : Result<Json>(fail("no tokens"));
  if (!tokens || !tokens->is_object()) return absent();
  Json session = std::move(*value);
  // The stamp is an internal link to the store, so callers get the session without it.
  session.erase(kStampKey);
  for (const std::string_view key : kTokenKeys) {
    if (const auto found = tokens->find(key); found != tokens->end()) session[std::string(key)] = *found;
  }
  return Stored{.kind = Stored::Kind::Value, .value = json_policy::sorted(session)};
}

Status SessionFile::write(const Json& session) const {
  Json file = session;
  if (file.is_object()) {
    file.erase(kGenerationKey);
    // A stamp that came in with the session must go. If the tokens then stay in the file, a
    // leftover stamp would send read_raw to the store for them.
    file.erase(kStampKey);
  }
  // Read before the file is replaced, since afterwards nothing would name the old store entry.
  const std::optional<std::string> previous = secrets_ ? current_stamp() : std::nullopt;
  std::optional<std::string> stamp;
  if (secrets_ && file.is_object()) {
    Json tokens = Json::object();
    for (const std::string_view key : kTokenKeys) {
      if (const auto found = file.find(key); found != file.end()) tokens[std::string(key)] = *found;
    }
    auto fresh = crypto::random_alphanumeric(16);
    const Status stored =
        fresh ? secrets_->store(secret_key(*fresh), "Corvi sign-in session", json_policy::canonical(tokens))
              : Status(fail(fresh.error()));
    // The tokens leave the file only once the store has taken them. If the stamp or the store
    // fails, they stay in the file and no stamp is written.
    if (stored) {
      stamp = *fresh;
      for (const std::string_view key : kTokenKeys)
        file.erase(key);
      file[std::string(kStampKey)] = *stamp;
    } else {
      note_fallback(stored.error());
    }
  }
  const std::string bytes = json_policy::pretty(file);
  const Status written = private_files::atomic_write_private_file(path_, bytes);
  // Picks the store entry the file doesn't name. Going from stamp A to B, a successful write drops
  // A, while a failed one drops B because the file still names A. Either is set only when secrets_
  // is non-null, so the erase below needs no check.
  const std::optional<std::string>& dropped = written ? previous : stamp;
  if (dropped) {
    if (Status erased = secrets_->erase(secret_key(*dropped)); !erased)
      logging::linef("Corvi: old sign-in tokens could not be removed from the secret store: {}",
                     erased.error());
  }
  return written;
}

Status SessionFile::remove() const {
  // The stamp has to be read while the file exists. The file goes first and the tokens second, so
  // a failed removal leaves a session that can still be read. A file that is already gone is not
  // an error.
  const std::optional<std::string> previous = secrets_ ? current_stamp() : std::nullopt;
  std::error_code error;
  std::filesystem::remove(path_, error);
  if (error) return fail("failed to remove Corvi session: " + error.message());
  if (previous) {
    if (Status erased = secrets_->erase(secret_key(*previous)); !erased)
      logging::linef("Corvi: the sign-in tokens could not be removed from the secret store: {}",
                     erased.error());
  }
  return {};
}

Result<std::filesystem::path> corvi_session_path(const framework::AppHandle& app) {
  auto data = app.paths().app_data_dir();
  if (!data) return fail("failed to resolve Corvi app data directory: " + data.error());
  return *data / "auth" / "corvi-session.json";
}

bool take_fallback_notice() {
  // Reads and clears in one atomic step, so of several simultaneous callers only one is told.
  return FALLBACK_UNTOLD.exchange(false);
}

std::shared_ptr<secret_store::SecretStore> desktop_secret_store() {
  // One call that no one answers (a keyring's unlock prompt on a display
  // nobody watches) is waited out once; the tokens then stay in the file.
  static const std::shared_ptr<secret_store::SecretStore> store =
      secret_store::asked_until_silent(secret_store::secret_service());
  return store;
}

Status validate(const Json& session) {
  if (!non_blank_string(session, "refreshToken")) return fail("Corvi session has no refresh token");
  if (!non_blank_string(session, "accessToken")) return fail("Corvi session has no access token");
  return {};
}

Result<std::string> token(const Json& session) {
  // This check must precede the lookup, because operator[] on a const object requires the key to
  // exist.
  if (!non_blank_string(session, "refreshToken")) return fail("Corvi session has no refresh token");
  return session["refreshToken"].get<std::string>();
}

// Lets the coordinator remember and compare refresh tokens without keeping their text.
std::string fingerprint(std::string_view refresh_token) {
  return crypto::sha256_hex(refresh_token);
}

Json with_generation(Json session, std::uint64_t generation) {
  session[std::string(kGenerationKey)] = generation;
  return session;
}

// Anything missing or unreadable counts as expired. Both times are cut to whole seconds and the
// expiry must be strictly later: an expiry of 1000 is already stale at 1000.2, while 1001 is still
// fresh at 1000.9.
bool access_is_fresh(const Json& session, std::chrono::system_clock::time_point now) {
  if (!session.is_object()) return false;
  const auto expires = session.find("accessTokenExpiresAt");
  if (expires == session.end() || !expires->is_string()) return false;
  const auto seconds = rfc3339_seconds(expires->get_ref<const std::string&>());
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds && now_seconds >= 0 && *seconds > now_seconds;
}

// Runs work on the shared state and turns an exception into a failed result of the same type, so
// the work's return type must be constructible from fail().
template <class Work>
auto Coordinator::locked(Work work) {
  using R = std::invoke_result_t<Work&, State&>;
  try {
    return state_.run(work);
  } catch (...) {
    return R(fail(blocking_detail::task_failure(blocking_detail::current_exception_text())));
  }
}

// The session and its generation are read in the same run so that they belong together. The number
// can be handed back to save or clear as the expected one.
Result<Coordinator::Loaded> Coordinator::load(const SessionFile& file) {
  return locked([&](State& state) -> Result<Loaded> {
    CORVI_TRY(stored, file.read_raw());
    Loaded loaded{.generation = state.session_generation};
    if (stored.kind == Stored::Kind::Value) loaded.session = std::move(stored.value);
    return loaded;
  });
}

Result<std::uint64_t> Coordinator::save(const SessionFile& file, Json session, bool new_login,
                                        std::optional<std::uint64_t> expected_generation) {
  return locked([&](State& state) -> Result<std::uint64_t> {
    // Refuses a caller working from an older session. Without an expected generation this check is
    // skipped.
    if (expected_generation && *expected_generation != state.session_generation)
      return fail(std::string(kChanged));
    CORVI_TRY_STATUS(validate(session));
    session.erase(kGenerationKey);
    const std::string new_fingerprint = fingerprint(session["refreshToken"].get<std::string>());
    CORVI_TRY(current, replaced(file));
    // A refresh token that has already been replaced is refused even for a new login, so a late
    // save can't bring back an older session.
    if (state.refreshed_fingerprints.contains(new_fingerprint) ||
        state.retired_fingerprints.contains(new_fingerprint))
      return fail("Corvi session has been superseded");
    std::optional<std::string> current_fingerprint;
    if (current.kind == Stored::Kind::Value && non_blank_string(current.value, "refreshToken"))
      current_fingerprint = fingerprint(current.value["refreshToken"].get<std::string>());
    const bool same_token = current_fingerprint == new_fingerprint;
    // The state changes only after the write succeeds, so a failed write leaves the generation and
    // fingerprints as they were.
    CORVI_TRY_STATUS(file.write(session));
    // The generation marks a change of session, not each write. At generation 4, saving a new
    // access token with the same refresh token stays at 4, while a new login moves to 5.
    if (!new_login && same_token) return state.session_generation;
    if (current_fingerprint && !same_token) state.retired_fingerprints.insert(*current_fingerprint);
    // Tokens replaced by refreshes of the old session become retired, so refresh no longer accepts
    // them. merge leaves duplicates behind, hence the clear. Dropping the origin lets the new
    // session refresh against another server.
    state.retired_fingerprints.merge(state.refreshed_fingerprints);
    state.refreshed_fingerprints.clear();
    state.refresh_origin.reset();
    return ++state.session_generation;
  });
}

Result<Coordinator::Cleared> Coordinator::clear(const SessionFile& file,
                                                std::optional<std::uint64_t> expected_generation,
                                                bool for_logout) {
  return locked([&](State& state) -> Result<Cleared> {
    // A logout must say which generation it means; other clears may leave it out. At generation 7,
    // an expected 6 is refused and 7 passes, while none passes only when this isn't a logout.
    const bool stale = expected_generation ? *expected_generation != state.session_generation : for_logout;
    if (stale) return fail(std::string(kChanged));
    CORVI_TRY(current, replaced(file));
    std::optional<std::string> removed_fingerprint;
    Cleared cleared;
    if (current.kind == Stored::Kind::Value && non_blank_string(current.value, "refreshToken")) {
      const std::string refresh_token = current.value["refreshToken"].get<std::string>();
      removed_fingerprint = fingerprint(refresh_token);
      // Only a logout gets the removed refresh token back.
      if (for_logout) cleared.refresh_token = refresh_token;
    }
    CORVI_TRY_STATUS(file.remove());
    if (removed_fingerprint) state.retired_fingerprints.insert(*removed_fingerprint);
    state.retired_fingerprints.merge(state.refreshed_fingerprints);
    state.refreshed_fingerprints.clear();
    state.refresh_origin.reset();
    // Advances even when no session was stored, so holders of the earlier number are refused
    // afterwards.
    cleared.generation = ++state.session_generation;
    return cleared;
  });
}

Result<Json> Coordinator::refresh(const SessionFile& file, std::string_view presented_token,
                                  const std::string& origin, const SendRefresh& send) {
  // Held across the request on purpose: refreshes run one at a time, and a
  // waiting one sees what the one before it committed.
  std::lock_guard single_flight(refresh_mutex_);

  // What the first run saw. The generation and fingerprint are compared again after the request,
  // before anything is committed.
  struct Decision {
    bool reuse = false;
    std::uint64_t generation = 0;
    std::string stored_fingerprint;
    Json session;
  };
  auto decided_or = locked([&](State& state) -> Result<Decision> {
    CORVI_TRY(stored, file.read_raw());
    if (stored.kind == Stored::Kind::Absent) return fail("Corvi session is no longer available");
    CORVI_TRY_STATUS(validate(stored.value));
    Decision decided{.generation = state.session_generation,
                     .stored_fingerprint = fingerprint(stored.value["refreshToken"].get<std::string>()),
                     .session = std::move(stored.value)};
    const std::string presented = fingerprint(presented_token);
    // The first committed refresh ties the session to its server. Another origin is refused until
    // a changed session is saved or the session is cleared.
    if (state.refresh_origin && *state.refresh_origin != origin)
      return fail("Corvi session server has changed");
    if (presented == decided.stored_fingerprint) return decided;
    // Serves a caller that still holds a replaced token. If A was refreshed to B while it waited,
    // it gets the stored session without a request when the access token is fresh; otherwise a
    // refresh goes out with B.
    if (state.refreshed_fingerprints.contains(presented) && state.refresh_origin) {
      decided.reuse = access_is_fresh(decided.session, std::chrono::system_clock::now());
      return decided;
    }
    return fail(std::string(kChanged));
  });
  if (!decided_or) return fail(std::move(decided_or.error()));
  Decision& decision = *decided_or;
  if (decision.reuse) return with_generation(std::move(decision.session), decision.generation);

  CORVI_TRY(stored_token, token(decision.session));
  // The stored token is sent, not the presented one, which may be older. The state run has ended
  // by now, so a save or clear can happen during the request.
  CORVI_TRY(answer, send(stored_token));
  CORVI_TRY_STATUS(validate(answer));
  answer.erase(kGenerationKey);
  const std::string new_fingerprint = fingerprint(answer["refreshToken"].get<std::string>());
  const auto user = answer.find("user");
  // An answer without user details keeps those already stored.
  if ((user == answer.end() || user->is_null()) && decision.session.contains("user"))
    answer["user"] = decision.session["user"];

  return locked([&](State& state) -> Result<Json> {
    CORVI_TRY(stored, file.read_raw());
    if (stored.kind == Stored::Kind::Absent) return fail(std::string(kChanged));
    // The generation reveals a save or clear that moved it during the request; the fingerprint
    // also reveals a file whose token changed without that. In both cases the answer is discarded.
    const bool unchanged =
        state.session_generation == decision.generation && non_blank_string(stored.value, "refreshToken") &&
        fingerprint(stored.value["refreshToken"].get<std::string>()) == decision.stored_fingerprint;
    if (!unchanged) return fail(std::string(kChanged));
    CORVI_TRY_STATUS(file.write(answer));
    // A server may return the same refresh token. Recording it as replaced would make save refuse
    // the current session.
    if (new_fingerprint != decision.stored_fingerprint)
      state.refreshed_fingerprints.insert(decision.stored_fingerprint);
    state.refresh_origin = origin;
    // A refresh leaves the generation alone, so numbers that callers already hold stay valid.
    return with_generation(json_policy::sorted(answer), state.session_generation);
  });
}

Coordinator& CORVI_SESSION_COORDINATOR() {
  // Never deleted, so threads still running at exit don't find it destroyed.
  static Coordinator* const coordinator = new Coordinator();  // lives until the process exits
  return *coordinator;
}

}  // namespace corvi_session
