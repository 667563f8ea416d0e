#include "common/subprocess.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using subprocess::ExitStatus;
using subprocess::Options;
using subprocess::Stdio;

Options sh(std::string script) {
  return Options{.argv = {"/bin/sh", "-c", std::move(script)}};
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// True while `pid` runs; a zombie waiting for its new parent counts as gone.
bool alive(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

bool gone_soon(pid_t pid) {
  return test_support::eventually([&] { return !alive(pid); });
}

std::string read_line(UniqueFd& fd) {
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

TEST(Subprocess, ReportsHowTheChildEnded) {
  // The child must get SIGPIPE back at its default even though we ignore it.
  subprocess::ignore_sigpipe();
  const struct {
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", ExitStatus::exited(0)},
      {"exit 7", ExitStatus::exited(7)},
      {"kill -TERM $$", ExitStatus::killed(SIGTERM)},
      {"kill -KILL $$", ExitStatus::killed(SIGKILL)},
      {"kill -PIPE $$", ExitStatus::killed(SIGPIPE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = subprocess::spawn(sh(c.script));
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.expected) << status->to_string();
    EXPECT_EQ(child->try_wait().value(), std::optional(c.expected));
  }
}

TEST(Subprocess, ChildGetsEnvironmentAndWorkingFolder) {
  const test_support::TempDir dir("subprocess-test");
  ::setenv("CORVI_INHERITED", "from-parent", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  subprocess::keep_environment();
  // Children get the environment as it was kept, not as it is now.
  ::setenv("CORVI_INHERITED", "changed since", 1);  // NOLINT(concurrency-mt-unsafe)
  using Env = std::vector<std::pair<std::string, std::string>>;
  const struct {
    bool clear_env;
    Env env;
    std::string expected;
  } cases[] = {
      {false, {{"CORVI_GIVEN", "given"}}, "given|from-parent"},
      {false, {{"CORVI_GIVEN", "given"}, {"CORVI_INHERITED", "overridden"}}, "given|overridden"},
      {true, {{"CORVI_GIVEN", "given"}}, "given|unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Options options = sh(R"sh(printf '%s|%s|%s' "$(pwd -P)" "$CORVI_GIVEN" "${CORVI_INHERITED-unset}")sh");
    options.env = c.env;
    options.clear_env = c.clear_env;
    options.cwd = dir.path();
    auto output = subprocess::run(options);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->out, dir.path().string() + "|" + c.expected);
  }
  ::unsetenv("CORVI_INHERITED");  // NOLINT(concurrency-mt-unsafe)
  subprocess::keep_environment();
}

TEST(Subprocess, StartFailureNamesProgramAndCause) {
  Options missing_program{.argv = {"corvi-no-such-program", "--version"}};
  Options missing_folder{.argv = {"/bin/true"}, .cwd = "/nonexistent-corvi-folder"};
  const subprocess::Error no_program = subprocess::spawn(missing_program).error();
  EXPECT_EQ(no_program.program, "corvi-no-such-program");
  EXPECT_EQ(no_program.cause, "No such file or directory");
  EXPECT_FALSE(no_program.started);
  EXPECT_EQ(no_program.message(), "failed to start corvi-no-such-program: No such file or directory");
  const subprocess::Error no_folder = subprocess::run(missing_folder).error();
  EXPECT_EQ(no_folder.cause,
            "cannot enter working folder /nonexistent-corvi-folder: No such file or directory");
  EXPECT_EQ(fmt::format("{}", no_folder),
            "failed to start /bin/true: cannot enter working folder /nonexistent-corvi-folder: "
            "No such file or directory");
}

TEST(Subprocess, PipesCarryDataBothWays) {
  auto child = subprocess::spawn(Options{.argv = {"cat"}, .in = Stdio::Pipe, .out = Stdio::Pipe});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::write(child->stdin_fd().get(), "hello\n", 6), 6);
  child->stdin_fd().reset();
  EXPECT_EQ(read_line(child->stdout_fd()), "hello");
  EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));
}

TEST(Subprocess, ChildGetsNoOtherDescriptorOfOurs) {
  // Opened without O_CLOEXEC, as a library might.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  auto output =
      subprocess::run(sh(fmt::format("if [ -e /proc/$$/fd/{} ]; then echo leaked; fi", stray.get())));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->out, "");
}

TEST(Subprocess, CancelWakesWaitUntilAtOnce) {
  auto child = subprocess::spawn(Options{.argv = {"sleep", "30"}});
  ASSERT_TRUE(child) << child.error();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_until(start + 50ms).value(), std::nullopt);
  EXPECT_GE(since(start), 50ms);

  CancelToken cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_until(waited + 30s, &cancel).value(), std::nullopt);
  EXPECT_LT(since(waited), 1s);

  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), ExitStatus::killed(SIGKILL));
}

TEST(Subprocess, DroppingARunningChildKillsItsGroupAndReapsIt) {
  std::optional<subprocess::Child> child =
      *subprocess::spawn(Options{.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, .out = Stdio::Pipe});
  const pid_t leader = child->pid();
  const pid_t grandchild = std::stoi(read_line(child->stdout_fd()));
  ASSERT_TRUE(alive(grandchild));

  const auto start = std::chrono::steady_clock::now();
  child.reset();
  EXPECT_LT(since(start), 2s);
  EXPECT_TRUE(gone_soon(grandchild));
  errno = 0;
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the leader is left a zombie";
}

TEST(SubprocessRun, DeadlineOrCancelKillsTheWholeGroup) {
  // The shell writes the grandchild's pid to a file. A cancel waits for it. A
  // deadline cannot wait for anything: when it came before the shell got that
  // far, the run is tried again with twice the time.
  const test_support::TempDir dir;
  const std::filesystem::path pid_file = dir / "pid";
  const auto written = [&] { return test_support::read_file(pid_file).ends_with('\n'); };
  for (const bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "deadline");
    std::filesystem::remove(pid_file);
    for (auto timeout = by_cancel ? 60s : 200ms; timeout <= 60s && !written(); timeout *= 2) {
      subprocess::RunLimits limits{.timeout = timeout};
      std::jthread canceller;
      if (by_cancel) {
        limits.cancel.emplace();
        canceller = std::jthread([&, cancel = *limits.cancel] {
          test_support::eventually(written);
          cancel.cancel();
        });
      }
      const auto output = subprocess::run(sh("sleep 30 & echo $! > " + pid_file.string() + "; wait"), limits);
      ASSERT_TRUE(output) << output.error();
      EXPECT_EQ(output->timed_out, !by_cancel);
      EXPECT_EQ(output->cancelled, by_cancel);
      EXPECT_EQ(output->status, ExitStatus::killed(SIGKILL));
    }
    const pid_t grandchild = std::atoi(test_support::read_file(pid_file).c_str());
    ASSERT_GT(grandchild, 0) << "the shell never wrote its child's pid";
    EXPECT_TRUE(gone_soon(grandchild));
  }
}

TEST(SubprocessRun, ReadsBothStreamsAtOnceAndCapsEach) {
  // stderr alone overflows a pipe buffer several times before stdout is written.
  auto output = subprocess::run(sh("head -c 300000 /dev/zero >&2; printf done"),
                                subprocess::RunLimits{.timeout = 10s, .max_output_bytes = 100000});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->status, ExitStatus::exited(0));
  EXPECT_EQ(output->err.size(), 100000u);
  EXPECT_EQ(output->out, "done");
  EXPECT_TRUE(output->truncated);
  EXPECT_FALSE(output->timed_out);
}

TEST(SubprocessRun, CapturePolicyKeepsTheHeadAndTheTail) {
  const std::string big = "head -c 300000 /dev/zero | tr '\\0' x; printf END";
  const struct {
    std::string script;
    std::size_t head, tail;
    std::string out, out_tail;
    std::uint64_t bytes;
    bool truncated;
  } cases[] = {
      {"printf 0123456789", 4, 0, "0123", "", 10, true},
      {"printf 0123456789", 4, 3, "0123", "789", 10, true},
      {"printf 0123456789", 4, 6, "0123", "456789", 10, false},
      {"printf 0123456789", 20, 3, "0123456789", "", 10, false},
      // The tail follows the stream across many reads.
      {big, 2, 5, "xx", "xxEND", 300003, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} head {} tail {}", c.script, c.head, c.tail));
    auto output = subprocess::run(
        sh(c.script),
        subprocess::RunLimits{.timeout = 10s, .max_output_bytes = c.head, .tail_output_bytes = c.tail});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->out, c.out);
    EXPECT_EQ(output->out_tail, c.out_tail);
    EXPECT_EQ(output->out_bytes, c.bytes);
    EXPECT_EQ(output->truncated, c.truncated);
    EXPECT_EQ(output->err_bytes, 0u);
  }
}

TEST(SubprocessRun, GrandchildHoldingThePipeDoesNotHang) {
  const auto start = std::chrono::steady_clock::now();
  auto output = subprocess::run(sh("sleep 30 & echo $!"), subprocess::RunLimits{.timeout = 20s});
  ASSERT_TRUE(output) << output.error();
  EXPECT_LT(since(start), 3s);
  EXPECT_EQ(output->status, ExitStatus::exited(0));
  EXPECT_FALSE(output->timed_out);
  EXPECT_TRUE(gone_soon(std::stoi(output->out)));
}

// The host's children die with it, even one started from a thread that ended
// long before, and even when the host is killed outright.
TEST(SubprocessLifetime, AChildDoesNotOutliveAKilledHost) {
  auto host = subprocess::spawn({.argv = {SPAWN_HOST}, .out = Stdio::Pipe});
  ASSERT_TRUE(host) << host.error();
  std::string line;
  char c = 0;
  while (::read(host->stdout_fd().get(), &c, 1) == 1 && c != '\n')
    line.push_back(c);
  const pid_t child = std::atoi(line.c_str());
  ASSERT_GT(child, 0) << line;
  // Alive although the thread that started it has ended.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(child, 0), 0);

  ASSERT_TRUE(host->kill());
  ASSERT_TRUE(host->wait());
  const auto gone = [&] {
    // Once reaped by whoever adopted it, or a zombie on its way there.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  const auto start = std::chrono::steady_clock::now();
  while (!gone() && since(start) < 2s)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "child " << child << " outlived its host";
}

}  // namespace
