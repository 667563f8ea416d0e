#pragma once
// Opening files and making folders beneath a root folder held by descriptor.
// Checking a path and then opening it by name loses to a link swapped in
// between; here the kernel resolves every component beneath the root's
// descriptor (openat2 with RESOLVE_BENEATH), or, where that call is missing, a
// walk opens one component at a time without following links. Every confined
// file access goes through this module.

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace confined_open {

// What a link met on the way does.
enum class Links {
  Refuse,      // any link fails (ELOOP): for paths already made canonical
  StayInside,  // links are followed while they stay beneath the root
};

struct Request {
  int flags = O_RDONLY;  // open(2) flags; O_CLOEXEC and O_NOCTTY are always added
  mode_t mode = 0600;    // for O_CREAT
  Links links = Links::Refuse;
};

// The folder `root` as a descriptor to open beneath.
Result<UniqueFd> open_root(const std::filesystem::path& root);

// Opens `relative` (no leading "/") beneath `root_fd`. A path that would leave
// the root fails with "… escapes its root"; other failures carry the system's
// text.
Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& relative,
                              const Request& request = {});

// The component walk open_beneath falls back to where openat2 is missing.
Result<UniqueFd> open_beneath_by_walk(int root_fd, const std::filesystem::path& relative,
                                      const Request& request = {});

// Makes each missing folder of `relative` beneath `root_fd`; links on the way
// are refused.
Status make_folders(int root_fd, const std::filesystem::path& relative, mode_t mode = 0755);

// `path` (absolute, or relative to `root`) as a relative path beneath `root`,
// compared lexically; fails when it does not lie strictly inside.
Result<std::filesystem::path> relative_inside(const std::filesystem::path& root,
                                              const std::filesystem::path& path);

// open_root and open_beneath in one, for `path` inside `root`.
Result<UniqueFd> open_inside(const std::filesystem::path& root, const std::filesystem::path& path,
                             const Request& request = {});

// A canonical absolute folder opened from the file-system root with every
// link on the way refused, to write beneath.
Result<UniqueFd> open_folder(const std::filesystem::path& canonical);

// What a staged file's move into place does to an entry already at its name.
enum class Existing { Replace, Keep };

// A fresh temporary file in the folder `folder_fd`, opened for writing: ".tmp"
// and six random letters or digits, never following or replacing anything (a
// name already taken is drawn again).
struct Temporary {
  std::string name;
  UniqueFd file;
};
Result<Temporary> create_temporary(int folder_fd, mode_t mode = 0600);

// A file written beneath a root held by descriptor: its missing folders made
// there, links refused, the content staged in a temporary sibling (".tmp" and
// six random characters, never following or replacing anything) and moved
// into place whole by commit. Left uncommitted, the temporary file is removed
// from the folder it was made in, wherever that folder has moved meanwhile.
class StagedFile {
 public:
  static Result<StagedFile> create(int root_fd, const std::filesystem::path& relative, mode_t mode = 0600,
                                   mode_t folder_mode = 0755);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // The temporary file, open for writing.
  int fd() const { return file_.get(); }
  // The temporary file's path beneath the root, for messages.
  std::filesystem::path temporary() const { return folder_path_ / temporary_; }

  // Flushes the content to disk and moves it to its name; with Keep an entry
  // already there fails the move ("File exists").
  Status commit(Existing existing);

 private:
  StagedFile(UniqueFd folder, std::filesystem::path folder_path, std::string name, std::string temporary,
             UniqueFd file);

  UniqueFd folder_;
  std::filesystem::path folder_path_;
  std::string name_;
  std::string temporary_;
  UniqueFd file_;
  bool committed_ = false;
};

// The whole of `bytes` written to `relative` beneath `root_fd` through a StagedFile.
Status write_file(int root_fd, const std::filesystem::path& relative, std::string_view bytes,
                  Existing existing = Existing::Replace, mode_t mode = 0600, mode_t folder_mode = 0755);

}  // namespace confined_open
