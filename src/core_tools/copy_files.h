#pragma once
// Copying the user's files and folders into .corvi-files folders for the
// agent: up to 200 items, each planned whole before its first byte is
// written, every entry read and written beneath its folders' descriptors
// (so a folder swapped for a link meanwhile fails the open), every file
// through a temporary sibling moved into place when complete and flushed
// (the files of an item are flushed together, then renamed), never following
// or creating a link, stopping within one chunk when the run is cancelled.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "core_tools/tool_result.h"

namespace copy_files {

struct Config {
  std::filesystem::path system_root;  // never a destination
  // What source_rules refuses is never copied, at any depth of an item: a
  // hidden folder directly below home, the application's data but its media
  // folders, ~/.corvi-files but its Skills, built-ins and caches, /proc, /sys
  // and /dev. Both in canonical form.
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> app_data;
  std::uint64_t max_file_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_item_bytes = std::uint64_t{10} << 30;
  std::uint64_t max_call_bytes = std::uint64_t{10} << 30;
  std::size_t max_entries = 20000;
  std::size_t max_depth = 64;
  // Files of an item written before their common flush and their renames.
  std::size_t batch_files = 4096;
  // Called after each chunk written to a temporary file; tests change the source here.
  std::function<void()> after_chunk;
};

// The envelope with one result per item, or the error of a call that cannot start.
tool_result::CoreResult<Json> copy_files(const Json& args, const CancelToken& token, const Config& config);

}  // namespace copy_files
