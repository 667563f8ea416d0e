#pragma once
// The persisted sign-in session and the one process-wide coordinator that
// every read and change of it goes through. The coordinator stamps its state
// with a generation that the interface echoes back, so a change based on
// stale knowledge is refused, remembers the refresh tokens that are no longer
// current, so an outdated session is never stored again, and lets one
// refresh run at a time.
//
// The access and refresh tokens are kept in the desktop's secret store; the
// session file keeps every other field and a stamp naming the stored tokens.
// Where no secret store answers, the tokens stay in the private session file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/secret_store.h"
#include "common/json_policy.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "framework/app.h"

namespace corvi_session {

// The failure that reports a damaged session file, once.
inline constexpr std::string_view kSetAside = "session_set_aside";

// What reading the session finds.
struct Stored {
  enum class Kind { Absent, Value };
  Kind kind = Kind::Absent;
  Json value;  // the session, tokens included, when kind is Value
};

// The session at one path, with its tokens in `secrets` (none: in the file).
class SessionFile {
 public:
  SessionFile(std::filesystem::path path, std::shared_ptr<secret_store::SecretStore> secrets);

  const std::filesystem::path& path() const { return path_; }

  // "failed to read Corvi session: <cause>" when the file cannot be read; a
  // file that is not JSON is kept aside (see damaged_file) and reported.
  Result<Stored> read_raw() const;
  // Writes the session privately and atomically, its tokens to the secret
  // store when it answers.
  Status write(const Json& session) const;
  // Removes the file (an absent one is no error) and the stored tokens.
  Status remove() const;

 private:
  std::string secret_key(const std::string& stamp) const;
  std::optional<std::string> current_stamp() const;

  std::filesystem::path path_;
  std::shared_ptr<secret_store::SecretStore> secrets_;
};

// auth/corvi-session.json in the application-data folder.
Result<std::filesystem::path> corvi_session_path(const framework::AppHandle& app);
// The desktop's secret store, shared by the whole process.
std::shared_ptr<secret_store::SecretStore> desktop_secret_store();
// True once per process, for the first answer after the sign-in tokens went to
// the private session file because no secret store answered: the interface
// tells the user once.
bool take_fallback_notice();

// "refreshToken", then "accessToken", must be non-blank strings.
Status validate(const Json& session);
// The stored "refreshToken" when it is a non-blank string.
Result<std::string> token(const Json& session);
// SHA-256 of the token exactly as given, never written or logged.
std::string fingerprint(std::string_view token);
// The session with "nativeSessionGeneration" set.
Json with_generation(Json session, std::uint64_t generation);
// Whether "accessTokenExpiresAt" (RFC 3339) lies after `now`, in whole seconds.
bool access_is_fresh(const Json& session, std::chrono::system_clock::time_point now);

class Coordinator {
 public:
  struct Loaded {
    std::optional<Json> session;
    std::uint64_t generation = 0;
  };
  struct Cleared {
    std::uint64_t generation = 0;
    std::optional<std::string> refresh_token;  // only for a sign-out
  };
  // Posts the stored refresh token to the server; the answer or the error text.
  using SendRefresh = std::function<Result<Json>(const std::string& refresh_token)>;

  Result<Loaded> load(const SessionFile& file);
  Result<std::uint64_t> save(const SessionFile& file, Json session, bool new_login,
                             std::optional<std::uint64_t> expected_generation);
  Result<Cleared> clear(const SessionFile& file, std::optional<std::uint64_t> expected_generation,
                        bool for_logout);
  // One refresh at a time: posts only when the presented token is the stored
  // one (or a fresh session it replaced is no longer fresh), and commits only
  // when nothing changed the session meanwhile.
  Result<Json> refresh(const SessionFile& file, std::string_view presented_token, const std::string& origin,
                       const SendRefresh& send);

 private:
  struct State {
    std::uint64_t session_generation = 0;
    std::optional<std::string> refresh_origin;
    std::set<std::string> refreshed_fingerprints;
    std::set<std::string> retired_fingerprints;
  };
  // Runs `work` under the state lock; a failure inside breaks the lock for good.
  template <class Work>
  auto locked(Work work);

  PoisonableMutex<State> state_{"Corvi session lock failed"};
  std::mutex refresh_mutex_;
};

// The coordinator of the process, created on first use.
Coordinator& CORVI_SESSION_COORDINATOR();

}  // namespace corvi_session
