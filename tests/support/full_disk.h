#pragma once
// A real full disk, or a read-only file system, for one test: a child process
// with its own user and mount namespaces mounts a small tmpfs on a folder (or
// binds it onto itself read-only), runs the body there and reports back a
// text. Where namespaces cannot be made the answer is empty and the test skips.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

// Writes zero bytes into `folder`/fill until the disk refuses more.
inline void fill_disk(const std::filesystem::path& folder) {
  const int fd = ::open((folder / "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, '\0');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const char byte = 0;
  while (::write(fd, &byte, 1) > 0) {
  }
  ::close(fd);
}

// Runs `body` in a forked child with its own user and mount namespaces, once
// `mount` has changed what `folder` is there; none when the namespaces or
// the mount cannot be had.
inline std::optional<std::string> in_mount_namespace(const std::filesystem::path& folder,
                                                     const std::function<bool()>& mount,
                                                     const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_fds[0]);
    const auto write_file = [](const char* path, const std::string& text) {
      std::ofstream out(path);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mount())
      ::_exit(77);
    const std::string answer = body();
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child process failed: " + answer;
  return answer;
}

// A small tmpfs of `size` on `folder`.
inline std::optional<std::string> on_small_disk(const std::filesystem::path& folder, const char* size,
                                                const std::function<std::string()>& body) {
  return in_mount_namespace(
      folder,
      [&] {
        return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
      },
      body);
}

// `folder` bound onto itself read-only: a read-only file system under it.
inline std::optional<std::string> on_read_only(const std::filesystem::path& folder,
                                               const std::function<std::string()>& body) {
  return in_mount_namespace(
      folder,
      [&] {
        return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
               ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      },
      body);
}

}  // namespace test_support
