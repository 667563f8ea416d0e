// The update commands around the framework's updater: one operation at a
// time, the progress events, the stall watchdog and the refused restart,
// against a loopback release service.

#include "shell/updater_commands.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "shell/corvi_desktop_lib.h"
#include "shell/stand_in.h"
#include "support/corvi_cmd_script.h"
#include "support/eventually.h"
#include "support/headless_app.h"
#include "support/release_server.h"

namespace updater_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HeadlessApp;
using test_support::read_file;
using test_support::ReleaseServer;
using test_support::SigningKey;
using test_support::TempDir;
using test_support::write_file;
using Delivery = ReleaseServer::Delivery;

// Limits only a hung test meets; the stall test sets its own short.
constexpr Limits kPatient{.check = 60s, .stall = 60s, .stall_poll = 10ms};

// Corvi at 0.10.0 in a folder of its own, on the headless backend, with the
// loopback service as its release endpoint.
struct UpdatingApp {
  // Members are destroyed in reverse order, so the app goes before the key, the service and the
  // folder it was given. Keep app declared last and dir first.
  TempDir dir{"corvi-install"};
  ReleaseServer server;
  SigningKey key;
  fs::path install_dir = dir / "Corvi";
  std::unique_ptr<HeadlessApp> app;

  // With configured false the context's updater settings stay at their default, which is how a
  // build with no release endpoint behaves. The executable is a plain text file reading "old", so
  // still_old can tell whether an install has touched it.
  explicit UpdatingApp(bool configured = true) {
    fs::create_directories(install_dir);
    write_file(install_dir / "corvi-desktop", "old");
    auto builder = corvi_desktop_lib::builder();
    // The platform and architecture are fixed values, not read from the machine, so the same
    // release is asked for wherever the tests run.
    builder->updater({install_dir, install_dir / "corvi-desktop", "linux", "x64", {}});
    framework::Context context = corvi_desktop_lib::context();
    if (configured) context.updater = {{server.endpoint()}, key.pubkey};
    app = std::make_unique<HeadlessApp>(std::move(*builder), std::move(context),
                                        corvi_desktop_lib::on_run_event);
  }
  // The app is null once a test has reset it, as the restart test does, so it is stopped here only
  // when it is still held.
  ~UpdatingApp() {
    if (app) app->stop();
  }

  // The signer is a parameter so that a test can offer a release signed by a key other than the
  // one the app was configured with. The signature is made from the package on disk and the
  // service gets its own copy of the bytes, so changing server.package afterwards leaves the
  // signature as it was.
  void offer(const std::string& version, const SigningKey& signer) {
    const fs::path package = dir / "package.tar.gz";
    test_support::write_package(package, test_support::installation(version));
    server.offer(version, signer.sign_release(package, version), read_file(package));
  }
  std::vector<Json> progress() const {
    std::vector<Json> payloads;
    for (const auto& event : app->events())
      if (event.event == "corvi-updater-progress") payloads.push_back(event.payload);
    return payloads;
  }
  // Runs of the same phase are folded into one, since a download reports many chunks: downloading,
  // downloading, verifying gives downloading, verifying. A phase that came back later would be
  // listed a second time, so a wrong order still shows.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const Json& payload : progress())
      if (const auto phase = payload["phase"].get<std::string>(); out.empty() || out.back() != phase)
        out.push_back(phase);
    return out;
  }
  // The phases once the last one is `last`: the events reach the app through
  // its loop, which a busy machine may run after the command has answered.
  std::vector<std::string> phases_through(const std::string& last) const {
    // The result of the wait is ignored on purpose: if the last phase never comes, the caller gets
    // the phases seen so far and its own expectation reports the difference.
    test_support::eventually([&] {
      const auto seen = phases();
      return !seen.empty() && seen.back() == last;
    });
    return phases();
  }
  bool still_old() const { return read_file(install_dir / "corvi-desktop") == "old"; }
};

// Goes through invoke, so the command names and the shape of the JSON answers are tested along
// with the logic. With nothing offered the answer has two keys; with a release offered, notes and
// pubDate are present as null when the release has none.
TEST(UpdaterCommands, CheckAnswersThroughTheDispatcher) {
  UpdatingApp updating;
  auto answer = updating.app->invoke("main", "check_corvi_update");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"updateAvailable", false}, {"currentVersion", "0.10.0"}}));

  // The signature is not a real one and the package is empty, yet the check succeeds: a check
  // reports the release without judging its package.
  updating.server.offer("0.11.0", "sig", "");
  answer = updating.app->invoke("main", "check_corvi_update");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"updateAvailable", true},
                           {"currentVersion", "0.10.0"},
                           {"version", "0.11.0"},
                           {"notes", nullptr},
                           {"pubDate", nullptr},
                           {"downloadUrl", updating.server.base() + "/package"}}));

  // A second app without release settings; the install is refused with an error that names the
  // missing endpoint.
  UpdatingApp unconfigured(false);
  EXPECT_EQ(unconfigured.app->invoke("main", "install_corvi_update").error(),
            "Corvi updater is not configured: no release endpoint is set");
}

// The time is shown as the release gave it, not converted to UTC. The hour loses its leading zero
// (09 becomes 9), the fraction loses trailing zeros but keeps one digit (.250 becomes .25, none
// becomes .0), the offset gains seconds, and the year keeps four digits.
TEST(UpdaterCommands, PublicationDateKeepsTheReleasesOffset) {
  const struct {
    const char* sent;
    const char* shown;
  } cases[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-03-01T19:05:07.250+08:00", "2025-03-01 19:05:07.25 +08:00:00"},
      {"0999-12-31T00:00:00.000000001-05:30", "0999-12-31 0:00:00.000000001 -05:30:00"},
  };
  for (const auto& c : cases) {
    const auto date = framework::parse_release_date(c.sent);
    ASSERT_TRUE(date) << c.sent;
    EXPECT_EQ(format_pub_date(*date), c.shown);
  }
}

// The percentage depends on the length the service declares. Without a usable total, which
// includes a declared length of zero, it must be null; with one, it must never pass 100 and must
// end there.
TEST(UpdaterCommands, InstallReportsProgressInOrderForEveryKindOfLength) {
  const struct {
    Delivery delivery;
    bool total_known;
  } cases[] = {
      {Delivery::WithLength, true},
      {Delivery::WithoutLength, false},
      {Delivery::LengthZero, false},
      {Delivery::Oversent, true},
  };
  for (const auto& c : cases) {
    // A new app and folder for each case, because a successful install replaces the contents of
    // the folder.
    UpdatingApp updating;
    updating.offer("0.11.0", updating.key);
    updating.server.delivery = c.delivery;
    // Called directly and not through invoke, so that the test can pass its own limits.
    const auto answer = install_corvi_update(updating.app->handle(), kPatient);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer,
              (Json{{"ok", true}, {"installed", true}, {"version", "0.11.0"}, {"restartRequired", true}}));
    EXPECT_EQ(read_file(updating.install_dir / "resources/VERSION"), "0.11.0");

    const auto events = updating.progress();
    EXPECT_THAT(updating.phases_through("installed"),
                ::testing::ElementsAre("downloading", "verifying", "installed"));
    ASSERT_GE(events.size(), 3u);
    // One verifying and one installed event follow the download, so the third event from the end
    // is the last chunk. It must account for the whole package, whatever length was declared.
    const Json& last_chunk = events[events.size() - 3];
    EXPECT_EQ(last_chunk["downloadedBytes"], updating.server.package.size());
    EXPECT_EQ(last_chunk["version"], "0.11.0");
    EXPECT_EQ(events.back(), (Json{{"phase", "installed"}, {"version", "0.11.0"}}));
    for (const Json& event : events) {
      if (event["phase"] != "downloading") continue;
      // A declared length of zero is passed on as 0, while the percentage below stays null because
      // nothing can be divided by it.
      if (c.delivery == Delivery::LengthZero) {
        EXPECT_EQ(event["totalBytes"], 0);
      }
      if (!c.total_known) {
        EXPECT_TRUE(event["percent"].is_null());
      } else {
        EXPECT_LE(event["percent"].get<double>(), 100.0);
      }
    }
    if (c.total_known) {
      EXPECT_EQ(last_chunk["percent"], 100.0);
    }
  }
}

// Three ways for an install to fail. After each one the old executable must be untouched, no
// installed phase may have been reported, and the next operation must be able to start.
TEST(UpdaterCommands, BadSignaturesAndStallsNeverInstall) {
  const SigningKey stranger;
  const struct {
    const char* name;
    bool wrong_key;
    bool tampered;
    Delivery delivery;
    const char* error;
  } cases[] = {
      {"wrong key", true, false, Delivery::WithLength,
       "Corvi update download failed: the package was signed with another key"},
      {"tampered", false, true, Delivery::WithLength,
       "Corvi update download failed: the package's signature does not match it"},
      {"stalled", false, false, Delivery::Stall,
       "Corvi update download made no progress for 0 seconds. Please retry."},
  };
  for (const auto& c : cases) {
    UpdatingApp updating;
    updating.offer("0.11.0", c.wrong_key ? stranger : updating.key);
    // Flips the lowest bit of the last byte after signing. The length stays the same, so the
    // download completes and the signature is what fails.
    if (c.tampered) updating.server.package.back() ^= 1;
    updating.server.delivery = c.delivery;
    Limits limits = kPatient;
    // The message counts whole seconds, so 150 ms is reported as 0 seconds. The poll interval
    // stays at 10 ms, well below the limit, so the stall is noticed soon after it is reached.
    if (c.delivery == Delivery::Stall) limits.stall = 150ms;
    const auto answer = install_corvi_update(updating.app->handle(), limits);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_TRUE(updating.still_old()) << c.name;
    // A stalled download never reaches verification, while a bad signature is found only there,
    // after the full download. The last phase to wait for differs accordingly.
    const auto phases = updating.phases_through(c.delivery == Delivery::Stall ? "downloading" : "verifying");
    ASSERT_FALSE(phases.empty()) << c.name;
    EXPECT_EQ(phases.front(), "downloading") << c.name;
    EXPECT_THAT(phases, ::testing::Not(::testing::Contains("installed"))) << c.name;
    if (c.delivery != Delivery::Stall) {
      EXPECT_EQ(phases.back(), "verifying") << c.name;
    }
    // The flag is free again.
    updating.server.release.clear();
    // With the release cleared there is nothing to install, so this passes on the flag alone: if
    // the failed install had kept it, the answer would be the already-running error.
    EXPECT_TRUE(check_corvi_update(updating.app->handle(), kPatient)) << c.name;
  }
}

// The stalled delivery holds an install open for as long as the test needs, so the refusals below
// do not depend on timing.
TEST(UpdaterCommands, OneOperationAtATimeAndNoRestartDuringAnInstall) {
  UpdatingApp updating;
  updating.offer("0.11.0", updating.key);
  updating.server.delivery = Delivery::Stall;
  // The install blocks until the stall is released, so it runs on its own thread while this one
  // sends the competing commands.
  auto install =
      std::async(std::launch::async, [&] { return install_corvi_update(updating.app->handle(), kPatient); });
  // The first progress event proves that the install has begun and holds the flag. Without this
  // wait, the check below could win the race and be accepted.
  ASSERT_TRUE(updating.app->wait_for_event("corvi-updater-progress"));

  EXPECT_EQ(updating.app->invoke("main", "check_corvi_update").error(),
            "A Corvi update operation is already running.");
  EXPECT_EQ(updating.app->invoke("main", "install_corvi_update").error(),
            "A Corvi update operation is already running.");
  EXPECT_EQ(updating.app->invoke("main", "restart_corvi_after_update").error(),
            "A Corvi update is being installed; restart once it has finished.");
  // The refused restart must not have started the exit either, so no Exit event may have been
  // seen.
  EXPECT_THAT(updating.app->run_events(), ::testing::Not(::testing::Contains(framework::RunEventKind::Exit)));

  updating.server.release_stall.cancel();
  const auto installed = install.get();
  ASSERT_TRUE(installed) << installed.error();
  updating.server.release.clear();
  // This gets past the running check and fails for lack of a newer release, which shows that the
  // finished install gave the flag back.
  EXPECT_EQ(updating.app->invoke("main", "install_corvi_update").error(),
            "Corvi is already on the latest available release.");
}

TEST(UpdaterCommandsDeathTest, RestartStartsTheInstalledExecutableAfterTheNormalExit) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing in a
  // fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start, and ends in the installed
  // program, so its own folders are never removed: it makes them all in a
  // folder the parent's pid names, which the parent removes.
  const auto scratch_of = [base = fs::temp_directory_path()](pid_t test_pid) {
    return base / fmt::format("corvi-restart-{}", test_pid);
  };
  // The parent names the folder by its own pid and the child by its parent's, so both arrive at
  // the same path. The base is captured before the child changes TMPDIR, which would otherwise
  // move it.
  const fs::path scratch = scratch_of(::getpid());
  EXPECT_EXIT(
      {
        const fs::path child_scratch = scratch_of(::getppid());
        fs::create_directory(child_scratch);
        ::setenv("TMPDIR", child_scratch.c_str(), 1);
        UpdatingApp updating;
        test_support::stand_in_tool(updating.dir, "Corvi/corvi-desktop",
                                    "echo yes > " + (child_scratch / "marker").string() + "; exit 7");
        if (!updating.app->invoke("main", "restart_corvi_after_update")) std::_Exit(1);
        if (updating.app->wait_for_exit() != 0) std::_Exit(2);
        updating.app.reset();
        [[maybe_unused]] const Status started = framework::exec_pending_restart();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_file(scratch / "marker"), "yes\n");
  fs::remove_all(scratch);
}

// The whole update through corvi-cmd, the release service and key given at
// run time as a build for tests takes them: a copy of corvi-cmd in a folder of
// its own checks, downloads and installs a signed package over that folder.
TEST(UpdaterCommands, CorviCmdChecksDownloadsAndInstallsFromTheServiceItIsGiven) {
  // The folder being updated is the one the running corvi-cmd was started from, so the install
  // replaces the program that performs it.
  const TempDir dir{"corvi-cmd-update"};
  ReleaseServer server;
  const SigningKey key;
  const fs::path install_dir = dir / "Corvi";
  fs::create_directories(install_dir);
  // A copy, because the install overwrites it and the built corvi-cmd must survive for other
  // tests.
  fs::copy_file(CORVI_CMD, install_dir / "corvi-cmd");
  if (const fs::path resources = fs::path(CORVI_CMD).parent_path() / "resources"; fs::exists(resources))
    fs::create_directory_symlink(fs::canonical(resources), install_dir / "resources");
  const fs::path package = dir / "package.tar.gz";
  // The package's executable is the one a restart starts: here corvi-cmd's name.
  auto entries = test_support::installation("0.11.0");
  // Mode 0755 keeps the replacement executable. Its text differs from the real binary, so reading
  // the file back at the end shows which of the two is there.
  entries.push_back({"corvi-cmd", 'f', "#!/bin/sh\necho 0.11.0\n", 0755});
  test_support::write_package(package, entries);
  server.offer("0.11.0", key.sign_release(package, "0.11.0"), read_file(package));

  const test_support::TempHome home;
  // Both calls go to one run of corvi-cmd, and the answers are read back in the order of the
  // calls: the check first, then the install.
  auto [answers, err] =
      test_support::run_corvi_cmd((install_dir / "corvi-cmd").c_str(), home,
                                  {test_support::corvi_cmd_call("check_corvi_update"),
                                   test_support::corvi_cmd_call("install_corvi_update")},
                                  {.env = {{"CORVI_TEST_UPDATER_ENDPOINT", server.endpoint()},
                                           {"CORVI_TEST_UPDATER_PUBKEY", key.pubkey}}});
  const Json& check = answers[0]["result"];
  // The defaults differ from the expected values, so a missing key fails the expectation, and the
  // program's error output is printed with it.
  EXPECT_EQ(check.value("updateAvailable", false), true) << err;
  EXPECT_EQ(check.value("currentVersion", ""), "0.10.0");
  EXPECT_EQ(check.value("version", ""), "0.11.0");
  EXPECT_EQ(check.value("downloadUrl", ""), server.base() + "/package");
  EXPECT_EQ(json_policy::canonical(answers[1]),
            R"({"result":{"installed":true,"ok":true,"restartRequired":true,"version":"0.11.0"}})")
      << err;
  EXPECT_EQ(read_file(install_dir / "resources" / "VERSION"), "0.11.0");
  EXPECT_EQ(read_file(install_dir / "corvi-cmd"), "#!/bin/sh\necho 0.11.0\n")
      << "the package's contents replaced the folder's";
}

}  // namespace
}  // namespace updater_commands
