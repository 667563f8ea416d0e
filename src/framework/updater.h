#pragma once
// The framework's updater: asks the release service whether a newer release
// exists, downloads its package into a work folder beside the installation
// and checks the package's minisign signature before anything else reads it,
// then swaps the installation folder for the package's contents. Restart ends
// the application through its normal exit and starts the installed executable.
//
// The release service answers 204 when there is nothing newer, or 200 with
// {"version", "notes"?, "pub_date"? (RFC 3339), "url", "signature" (Base64 of
// the minisign signature file)}. The package is a tar.gz of the installation
// folder's contents.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/result.h"
#include "framework/context.h"
#include "framework/updater_install.h"
#include "framework/updater_signature.h"

namespace framework {

class AppHandle;

struct UpdaterLimits {
  std::size_t max_release_bytes = std::size_t{1} << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  updater_install::Bounds installed;
};

// What the application registers with Builder::updater: where it is installed.
struct UpdaterOptions {
  std::filesystem::path install_dir;  // the folder a package replaces
  std::filesystem::path executable;   // started again by a restart
  std::string target;                 // {{target}}: the platform name
  std::string arch;                   // {{arch}}: the processor architecture
  UpdaterLimits limits;

  // The running executable and the folder that holds it, on this platform.
  static Result<UpdaterOptions> for_running_executable();
};

// Removes the work folders that interrupted updates (a kill, a power cut) left
// beside the installation, once older than `age`: one of an update under way
// in another instance is younger.
void sweep_update_work_folders(const std::filesystem::path& install_dir,
                               std::chrono::minutes age = std::chrono::minutes(10));

// A publication date as the release service wrote it, in its own UTC offset.
struct ReleaseDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;  // the decimal digits after the seconds' point, as sent
  int offset_seconds = 0;
};
// RFC 3339 date-time text.
Result<ReleaseDate> parse_release_date(std::string_view text);

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> pub_date;
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
};

// The release service's 200 body: the update when its version is newer than
// `current_version`, none when it is not.
Result<std::optional<Update>> read_release(std::string_view body, const std::string& current_version);

// A downloaded package whose signature matched; its work folder (beside the
// installation) goes away with it.
class VerifiedPackage {
 public:
  VerifiedPackage(std::filesystem::path work_dir, std::filesystem::path file)
      : work_dir_(std::move(work_dir)), file_(std::move(file)) {}
  ~VerifiedPackage();
  VerifiedPackage(VerifiedPackage&& other) noexcept;
  VerifiedPackage& operator=(VerifiedPackage&&) = delete;
  VerifiedPackage(const VerifiedPackage&) = delete;
  VerifiedPackage& operator=(const VerifiedPackage&) = delete;

  const std::filesystem::path& work_dir() const { return work_dir_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path work_dir_;
  std::filesystem::path file_;
};

// Per received chunk: its length and the length the server announced (none
// when it sent no Content-Length).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> announced)>;

class Updater {
 public:
  // From the running application's context (endpoint, public key, version)
  // and the options it registered; fails when the service is not registered
  // or the endpoint or key is missing or unusable.
  static Result<Updater> create(const AppHandle& app);
  static Result<Updater> create(const UpdaterConfig& config, std::string current_version,
                                UpdaterOptions options);

  // The newest release when it is newer than the running version.
  Result<std::optional<Update>> check(const CancelToken& cancel) const;
  // Fetches the package (redirects followed), calling `on_chunk` for every
  // chunk and `on_finished` once after the last, then checks its signature.
  Result<VerifiedPackage> download(const Update& update, const ChunkCallback& on_chunk,
                                   const std::function<void()>& on_finished, const CancelToken& cancel) const;
  // Extracts the package beside the installation and swaps it in; the previous
  // installation stays whole until the swap has happened.
  Status install(const VerifiedPackage& package) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  Updater(std::string endpoint, updater_signature::PublicKey key, std::string current_version,
          UpdaterOptions options)
      : endpoint_(std::move(endpoint)),
        key_(key),
        current_version_(std::move(current_version)),
        options_(std::move(options)) {}

  std::string endpoint_;  // placeholders filled
  updater_signature::PublicKey key_;
  std::string current_version_;
  UpdaterOptions options_;
};

// Ends the application with code 0 through its normal exit and marks the
// registered executable to be started in its place (exec_pending_restart).
Status request_restart(const AppHandle& app);
// The executable a restart asked for, cleared by the call.
std::optional<std::filesystem::path> take_pending_restart();
// Once the application is gone: replaces this process with the executable a
// restart asked for. Returns only when none was asked for, or with the error
// when it could not be started.
Status exec_pending_restart();

}  // namespace framework
