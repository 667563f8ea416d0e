// Catalogue Skill installs side by side and cancelled, against the fake
// Corvi-Server: one Skill at a time, different Skills at once, and a cancel
// that leaves the installed copy and nothing else.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/fault_hook.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "files/corvi_files.h"
#include "shell/corvi_desktop_lib.h"
#include "skills/commands.h"
#include "skills/skill_install.h"
#include "skills/skill_state.h"
#include "skills/vadudoze.h"
#include "support/headless_app.h"
#include "support/tar_stream.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using fake_corvi_server::Script;

std::string skill(std::string_view name, std::string_view version) {
  return fmt::format("---\nname: {}\nversion: {}\ndescription: Draws.\n---\nBody\n", name, version);
}

struct Home {
  Home() { home.apply(); }
  test_support::TempHome home;
};

class VadudOzeInstall : public ::testing::Test {
 protected:
  VadudOzeInstall()
      : app_(*corvi_desktop_lib::builder(), corvi_desktop_lib::context(), corvi_desktop_lib::on_run_event) {}
  ~VadudOzeInstall() override { fault_hook::set({}); }

  Json config() const {
    return Json::object({{"baseUrl", server_.base_url()},
                         {"installationId", "inst-1"},
                         {"modelId", "m"},
                         {"authorizationToken", "tok"}});
  }
  // Through the command, with the application's own locks.
  Result<Json> command(const std::string& id, const std::string& version) {
    return app_.invoke(
        "main", "backend_install_vadudoze_skill",
        Json::object({{"config", config()}, {"request", {{"skillId", id}, {"version", version}}}}));
  }
  // Directly, with a token of the test's.
  Result<Json> install(const std::string& id, const std::string& version, const CancelToken& cancel) {
    return vadudoze::backend_install_vadudoze_skill(
        app_.handle(), locks_, cancel, *backend_client::BackendCommandConfig::from_json(config()),
        {.skill_id = id, .version = version});
  }
  fs::path skills() const { return *corvi_files::skills_root(app_.handle()); }
  fs::path downloads() const { return *app_.handle().paths().app_data_dir() / "VadudOzeDownloads"; }
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

  Home home_;
  fake_corvi_server::FakeCorviServer server_;
  test_support::HeadlessApp app_;
  skill_locks::Locks locks_;
};

// While one install of a Skill waits in its download, a second of the same
// Skill is refused at once and another Skill installs beside it; the first
// then completes.
TEST_F(VadudOzeInstall, OneSkillInstallsOnceAtATimeAndOthersBesideIt) {
  server_.put_object("vadudoze/fox/1.0.0.tar.gz",
                     fake_corvi_server::tar_gz({{"SKILL.md", skill("fox", "1")}}));
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> first{true};
  fault_hook::set([&, go = release.get_future().share()](std::string_view step) -> Status {
    if (step == "catalogue install: download" && first.exchange(false)) {
      entered.set_value();
      go.wait();
    }
    return {};
  });
  auto held = std::async(std::launch::async, [&] { return command("fox", "1.0.0"); });
  entered.get_future().wait();

  auto again = command("fox", "1.0.0");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("Skill fox is already being installed or removed"), std::string::npos)
      << again.error();
  auto beside = command("owl", "2.0.0");
  EXPECT_TRUE(beside) << beside.error();

  release.set_value();
  auto done = held.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(entries(skills()), (std::vector<std::string>{"fox", "owl"}));
  EXPECT_EQ(entries(downloads()), std::vector<std::string>{});
  // The lock went with the install: the Skill installs again.
  EXPECT_TRUE(command("fox", "1.0.0"));
}

// A cancel while the archive downloads or while it unpacks ends the update
// with the cancel's text, and leaves the installed version, its state entry
// and no work folder.
TEST_F(VadudOzeInstall, ACancelledUpdateLeavesTheInstalledVersion) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i)
    files.emplace_back(fmt::format("fox/part{}.txt", i), "new");
  files.emplace_back("fox/SKILL.md", skill("fox", "2"));
  server_.put_object("vadudoze/fox/1.0.0.tar.gz",
                     fake_corvi_server::tar_gz({{"SKILL.md", skill("fox", "1")}}));
  server_.put_object("vadudoze/fox/2.0.0.tar.gz", fake_corvi_server::tar_gz(files));
  ASSERT_TRUE(install("fox", "1.0.0", CancelToken()));
  const fs::path state_path = *skill_state::skill_state_path(app_.handle());
  const Json state_before = *skill_state::read_state(state_path);

  const struct {
    const char* step;
    int occurrence;
    bool stall;  // the download never ends: only the cancel ends it
  } cases[] = {
      {"catalogue install: download", 1, true},
      {"archive: file unpacked", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    server_.clear_scripts();
    if (c.stall)
      server_.script("GET", "/api/vadudoze/skills/[^/]+/versions/[^/]+/download",
                     Script{.content_type = "application/gzip", .chunks = {"\x1f\x8b"}, .stall = true});
    const CancelToken cancel;
    int seen = 0;
    fault_hook::set([&](std::string_view step) -> Status {
      if (step == c.step && ++seen == c.occurrence) cancel.cancel();
      return {};
    });
    auto cancelled = install("fox", "2.0.0", cancel);
    fault_hook::set({});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), skill_install::kCancelled);
    EXPECT_EQ(seen, c.occurrence);
    EXPECT_EQ(entries(skills()), std::vector<std::string>{"fox"});
    EXPECT_NE(test_support::read_file(skills() / "fox" / "SKILL.md").find("version: 1"), std::string::npos);
    EXPECT_EQ(*skill_state::read_state(state_path), state_before);
    EXPECT_EQ(entries(downloads()), std::vector<std::string>{});
  }
}

// An archive whose folder entry carries data in front of a valid Skill, by a
// pax record or as a GNU dumpdir, is refused before that data is inflated,
// and the Skill is not installed.
TEST_F(VadudOzeInstall, AFolderCarryingDataInstallsNothing) {
  using test_support::pax_header;
  using test_support::tar_header;
  const std::string skill_file = skill("fox", "1");
  std::string tail = tar_header("SKILL.md", skill_file.size()) + skill_file;
  tail.resize((tail.size() + 511) / 512 * 512, '\0');
  tail += test_support::tar_end();
  const std::string filler(1 << 20, '\0');
  const struct {
    const char* name;
    std::string tar;
  } cases[] = {
      {"pax", pax_header("size", std::to_string(filler.size())) + tar_header("d/", 0, '5') + filler + tail},
      {"dumpdir", tar_header("d/", filler.size(), 'D') + filler + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.put_object("vadudoze/fox/1.0.0.tar.gz", test_support::gzipped(c.tar));
    auto installed = command("fox", "1.0.0");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("not a regular file"), std::string::npos) << installed.error();
    EXPECT_EQ(entries(skills()), std::vector<std::string>{});
    EXPECT_EQ(entries(downloads()), std::vector<std::string>{});
  }
}

TEST(VadudOzeDownloads, OldWorkFoldersOfKilledInstallsAreSwept) {
  test_support::TempDir app_data("corvi-downloads-sweep");
  const fs::path downloads = app_data / "VadudOzeDownloads";
  for (const char* name : {"old-1.0.0-1", "young-1.0.0-2"}) {
    fs::create_directories(downloads / name);
    test_support::write_file(downloads / name / "archive.zip", "part");
  }
  fs::last_write_time(downloads / "old-1.0.0-1", fs::file_time_type::clock::now() - std::chrono::hours(1));
  vadudoze::sweep_downloads(app_data.path());
  EXPECT_FALSE(fs::exists(downloads / "old-1.0.0-1"));
  EXPECT_TRUE(fs::exists(downloads / "young-1.0.0-2"));
}

}  // namespace
