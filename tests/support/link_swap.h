#pragma once
// A thread that swaps a folder for a link to another folder and back, each
// step one atomic exchange (so the name never goes missing for a writer to
// make anew), until the object goes away: a writer that checks the folder's
// path and then writes by name meets the link now and then.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <filesystem>
#include <stop_token>
#include <thread>

namespace test_support {

class LinkSwapper {
 public:
  LinkSwapper(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)
      : folder_(folder), link_(folder.string() + ".link") {
    std::filesystem::create_directory_symlink(elsewhere, link_);
    thread_ = std::jthread([this](std::stop_token stop) {
      // An even number of exchanges: the folder ends where it started.
      while (!stop.stop_requested()) {
        for (int twice = 0; twice < 2; ++twice)
          ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  ~LinkSwapper() {
    thread_ = {};
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

 private:
  std::filesystem::path folder_, link_;
  std::jthread thread_;
};

}  // namespace test_support
