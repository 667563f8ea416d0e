#pragma once
// Installing a Skill version from the VadudOze catalogue: manifest, archive
// (digest-checked), bounded extraction, a move into the installed Skills
// folder behind a backup, the cover picture, the enabled state and the
// install report. The Skill's lock is held from before the download until the
// Skill stands; a cancel before then stops the download or the extraction and
// leaves the installed copy, if any, as it was.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/backend_client.h"
#include "backend/media_download.h"
#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "skills/skill_locks.h"

namespace vadudoze {

struct VadudOzeInstallRequest {
  std::string skill_id;
  std::string version;
  std::optional<std::string> archive_sha256;

  static Result<VadudOzeInstallRequest> from_json(const Json& value);
};

inline constexpr std::size_t kArchiveCap = 104'857'600;
inline constexpr std::size_t kCoverCap = 8'388'608;

struct InstallLimits {
  std::chrono::milliseconds archive{120'000};
  media_download::DownloadLimits cover{.connect = std::chrono::seconds(5), .total = std::chrono::seconds(30)};
};

// Removes the work folders of catalogue installs that a kill cut short from
// `app_data`'s downloads folder, once older than `age`: one of an install
// under way in another instance is younger.
void sweep_downloads(const std::filesystem::path& app_data,
                     std::chrono::minutes age = std::chrono::minutes(10));

// True when written; false when the bytes are no accepted picture.
Result<bool> write_cached_vadudoze_cover(const std::filesystem::path& skill_folder, std::string_view bytes);

// Whether a cover was cached; never fails.
bool cache_vadudoze_cover(const backend_client::BackendCommandClient& client, const std::string& skill_id,
                          const std::filesystem::path& installed,
                          const media_download::DownloadLimits& limits);

Result<Json> backend_install_vadudoze_skill(const framework::AppHandle& app, skill_locks::Locks& locks,
                                            const CancelToken& cancel,
                                            const backend_client::BackendCommandConfig& config,
                                            const VadudOzeInstallRequest& request,
                                            const InstallLimits& limits = {});

}  // namespace vadudoze
