/*
 * Starts several launches inside one test process against a temporary folder and checks which of
 * them becomes the instance. An acquire call has three outcomes: an error, a null pointer when the
 * command line went to a running instance, or the instance itself. Received launches travel from
 * the listener's callback through a oneshot channel, so the test thread can wait for them with a
 * bound. The last test covers the choice of the socket's folder and changes XDG_RUNTIME_DIR for
 * the whole process while it runs.
 */
#include "framework/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <thread>

#include "common/channels.h"
#include "support/temp_dir.h"

namespace {

using framework::Launch;
using framework::SingleInstance;
using namespace std::chrono_literals;

TEST(SingleInstance, ALaterLaunchHandsItsCommandLineToTheFirstAndSeesNoInstanceOfItsOwn) {
  test_support::TempDir dir;
  auto [sender, receiver] = oneshot::channel<Launch>();
  // A shared pointer keeps the callback copyable and lets its const call operator still use the
  // sender.
  auto shared = std::make_shared<oneshot::Sender<Launch>>(std::move(sender));
  auto first = SingleInstance::acquire(dir.path(), {{"corvi-desktop"}, "/"},
                                       [shared](Launch launch) { shared->send(std::move(launch)); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "single-instance.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The last argument holds raw UTF-8 bytes, which must arrive unchanged.
  const Launch second{{"corvi-desktop", "corvi://quick-corvi", "caf\xc3\xa9"}, "/home/user/projects"};
  auto handed =
      SingleInstance::acquire(dir.path(), second, [](Launch) { ADD_FAILURE() << "a second listener"; });
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, nullptr);
  // Twenty seconds is an upper bound for slow machines, not a delay: the wait ends once the launch
  // arrives. Asserting Ready first guards the dereference of recv() below.
  ASSERT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + 20s), WaitStatus::Ready);
  const Launch received = *receiver.recv();
  EXPECT_EQ(received.argv, second.argv);
  EXPECT_EQ(received.cwd, second.cwd);

  // Once the first instance is gone, the next launch becomes the instance.
  first->reset();
  auto next = SingleInstance::acquire(dir.path(), {{"corvi-desktop"}, "/"}, [](Launch) {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*next, nullptr);
}

TEST(SingleInstance, TakesOverASocketLeftByAnInstanceThatDied) {
  test_support::TempDir dir;
  // A bound socket whose process is gone: the file stays, nobody listens.
  const auto path = dir / "single-instance.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Strictly less, so that the zeroed structure still ends the copied path with a null byte.
  ASSERT_LT(text.size(), sizeof(address.sun_path));
  std::copy(text.begin(), text.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);

  // The file exists but a connection to it is refused, so the file alone must not count as a
  // running instance.
  auto acquired = SingleInstance::acquire(dir.path(), {{"corvi-desktop"}, "/"}, [](Launch) {});
  ASSERT_TRUE(acquired) << acquired.error();
  EXPECT_NE(*acquired, nullptr);
}

// The peer sends a byte about every 50 ms while the deadline is 200 ms. A timeout restarted by
// each byte would not expire, so this passes only if the deadline covers the whole message.
TEST(SingleInstance, APeerThatTricklesCannotKeepALaterLaunchOut) {
  test_support::TempDir dir;
  auto [sender, receiver] = oneshot::channel<Launch>();
  auto shared = std::make_shared<oneshot::Sender<Launch>>(std::move(sender));
  auto first = SingleInstance::acquire(dir.path(), {{"corvi-desktop"}, "/"},
                                       [shared](Launch launch) { shared->send(std::move(launch)); },
                                       {.read_deadline = 200ms});
  ASSERT_TRUE(first && *first);

  // A peer of this user that sends one byte at a time and never finishes.
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "single-instance.sock").string();
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::jthread trickle([peer](std::stop_token stop) {
    // MSG_NOSIGNAL makes a send to a closed connection return an error, which ends the loop,
    // instead of raising SIGPIPE and killing the test process.
    while (!stop.stop_requested() && ::send(peer, "{", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(50ms);
  });

  const auto start = std::chrono::steady_clock::now();
  auto handed = SingleInstance::acquire(dir.path(), {{"corvi-desktop", "second"}, "/"},
                                        [](Launch) { ADD_FAILURE() << "a second instance"; });
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + 5s), WaitStatus::Ready);
  EXPECT_EQ(receiver.recv()->argv, (std::vector<std::string>{"corvi-desktop", "second"}));
  trickle.request_stop();
  // Joined before the close, so the thread cannot send on a closed or reused descriptor.
  trickle.join();
  ::close(peer);
}

TEST(SingleInstanceDir, IsAPrivateFolderOfTheRuntimeDirAndRefusesLinks) {
  test_support::TempDir runtime;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

  std::filesystem::create_directory(runtime / "app.corvi.desktop");
  // The folder exists already and is open to everyone, so the call has to tighten it to 0700
  // rather than merely create it.
  std::filesystem::permissions(runtime / "app.corvi.desktop", std::filesystem::perms::all);
  auto dir = framework::single_instance_dir("app.corvi.desktop");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime / "app.corvi.desktop");
  struct stat info {};
  ASSERT_EQ(::stat(dir->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The target is a real folder, so a check that followed the link would accept it.
  std::filesystem::create_directory_symlink(runtime.path(), runtime / "linked");
  auto linked = framework::single_instance_dir("linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), fmt::format("refusing {}: it is not a folder", (runtime / "linked").string()));

  if (saved)
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
