#pragma once
// The agent's reference pictures for an image job, handed to Corvi-Server one
// by one: read from the media folders (once more with a fresh project folder
// when refused as outside them), an SVG drawn to PNG by the interface, staged
// as a temporary attachment copy, uploaded directly, and its id added to the
// job request's "referenceAttachmentIds".

#include <optional>
#include <string>

#include "agent/native_io.h"
#include "backend/backend_client.h"
#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace harness_media {

// Owns one staged copy: dropping it deletes the copy on the blocking pool,
// on every way out, abandonment included; nobody waits for the deletion.
class StagedReference {
 public:
  StagedReference(framework::AppHandle app, std::string local_path)
      : app_(std::move(app)), local_path_(std::move(local_path)) {}
  StagedReference(const StagedReference&) = delete;
  StagedReference& operator=(const StagedReference&) = delete;
  ~StagedReference();

  const std::string& local_path() const { return local_path_; }

 private:
  framework::AppHandle app_;
  std::string local_path_;
};

// "host-ref-<pid>-<n>", n counting from 1 through the process's life.
std::string staged_reference_id();

// The PNG an interface drew, checked: at most 4096 pixels a side and 128 MiB
// decoded. The error is the agent-facing text.
Result<std::string> rasterized_png(const Json& output);

// Stages `event`'s "referencePaths" and, on success only, rewrites the
// request's "referenceAttachmentIds". Every wait watches the token.
Status references(const HostCalls& host, std::optional<std::string> project_folder,
                  const framework::AppHandle& app, const Json& event,
                  const backend_client::BackendCommandConfig& settings, Json& request,
                  const CancelToken& token);

}  // namespace harness_media
