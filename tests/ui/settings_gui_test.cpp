// The settings dialog in corvi-desktop's real window, with WebDriver clicks
// only: the top bar's button opens General, where "Light" survives a restart
// and Chinese reaches every visible text; the After Effects page
// installs and removes the stand-in panel under a temporary HOME; Advanced in
// developer mode lists the runtime's tools, exports the logs and shows the
// archive in the file manager (a stand-in on a private session bus); About checks
// a loopback release service, installs the newer version it offers with
// progress, and restarts into it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/build_config.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/file_manager_stand_in.h"
#include "support/gui_app.h"
#include "support/release_server.h"

namespace {

namespace fs = std::filesystem;
using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;

class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    start();
  }

  // Starts the program signed in against the stand-in server, as after an
  // earlier sign-in, and waits for the workspace with its conversation loaded.
  void start() {
    auto env = folders_.env();
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    auto started = test_support::WebDriverSession::start(program_, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
  }

  void open_settings(const std::string& tab) {
    const std::string general = "[data-testid=settings-page-general]";
    click("[data-testid=open-settings]");
    ASSERT_FALSE(shown(*session_, general).empty());
    if (tab != "general") {
      click("[data-testid=settings-tab-" + tab + "]");
      ASSERT_FALSE(shown(*session_, "[data-testid=settings-page-" + tab + "]").empty());
    }
  }

  void click(const std::string& css) { test_support::click_shown(*session_, css); }

  Json text_of(const std::string& css) {
    return session_
        ->execute("const node = document.querySelector(arguments[0]); return node ? node.textContent : null",
                  Json::array({css}))
        .value_or(Json());
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "settings.user@corvi.local"}};
  PrivateFolders folders_;
  // Whether the engine's page storage files hold `value` (kept as UTF-16).
  bool page_storage_holds(const std::string& value) const {
    std::string wide;
    for (const char c : value)
      wide += {c, '\0'};
    const fs::path folder = folders_.home.path() / "share" / "corvi-desktop" / "localstorage";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(file), {}};
      if (bytes.find(wide) != std::string::npos) return true;
    }
    return false;
  }

  fs::path program_ = test_support::kGuiProgram;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::unique_ptr<test_support::WebDriverSession> session_;
};

TEST_F(SettingsWindow, LightSurvivesARestartAndChineseReachesEveryText) {
  open_settings("general");
  click("[data-testid=settings-appearance] [data-value=light]");
  EXPECT_EQ(
      poll_for(Json("light"),
               [&] {
                 return session_->execute("return document.documentElement.dataset.theme").value_or(Json());
               }),
      Json("light"));

  click("[data-testid=settings-language] [data-value=zh-CN]");
  EXPECT_EQ(
      poll_for(Json("zh-CN"),
               [&] { return session_->execute("return document.documentElement.lang").value_or(Json()); }),
      Json("zh-CN"));
  // Every text of the dialog that names a setting is Chinese now.
  const Json english = session_
                           ->execute(R"js(
    const names = [...document.querySelectorAll('[data-testid=settings-dialog] .corvi-settings-row-name, [data-testid=settings-dialog] .corvi-settings-group-title, [data-testid=settings-dialog] .corvi-settings-tab')];
    return names.map((node) => node.textContent.trim()).filter((text) => /^[A-Za-z ]+$/.test(text) && !['After Effects', 'Quick Corvi'].includes(text));
  )js")
                           .value_or(Json());
  EXPECT_EQ(english, Json::array()) << english.dump();

  // The web engine writes page storage to disk a moment after the page sets
  // it; the program is restarted once the stored theme is there.
  const Json stored =
      session_->execute("return localStorage.getItem('corvi.desktop.theme.v1')").value_or(Json());
  ASSERT_TRUE(stored.is_string()) << stored.dump();
  EXPECT_EQ(poll_for(Json(true), [&] { return Json(page_storage_holds(stored.get<std::string>())); }),
            Json(true));
  session_.reset();
  start();
  EXPECT_EQ(session_->execute("return document.documentElement.dataset.theme").value_or(Json()),
            Json("light"));
}

TEST_F(SettingsWindow, AfterEffectsInstallsThenUninstallsThePanelUnderATemporaryHome) {
  open_settings("ae");
  ASSERT_EQ(
      poll_for(Json("Not Installed"),
               [&] { return text_of("[data-testid=settings-ae-panel] .corvi-settings-row-description"); }),
      Json("Not Installed"));
  click("[data-testid=settings-ae-install]");
  const auto installed = [&] {
    const auto status = session_->invoke("get_ae_cep_extension_status");
    const Json answer = status && status->is_object() ? status->value("ok", Json()) : Json();
    return answer.is_object() ? answer.value("installed", Json(false)) : Json(false);
  };
  EXPECT_EQ(poll_for(Json(true),
                     [&] {
                       return Json(text_of("[data-testid=settings-ae-panel]").dump().find("matching") !=
                                   std::string::npos);
                     }),
            Json(true));
  EXPECT_EQ(installed(), Json(true));
  // The panel lands under the temporary HOME of this run.
  EXPECT_FALSE(fs::is_empty(folders_.home.path()));
  click("[data-testid=settings-ae-uninstall]");
  click("[data-testid=settings-dialog] [role=group][aria-label='Uninstall the panel?'] button");
  EXPECT_EQ(
      poll_for(Json("Not Installed"),
               [&] { return text_of("[data-testid=settings-ae-panel] .corvi-settings-row-description"); }),
      Json("Not Installed"));
  EXPECT_EQ(installed(), Json(false));
}

// The window on a private session bus whose file manager is a stand-in that
// records what it is asked to show.
class SettingsRevealWindow : public SettingsWindow {
 protected:
  void SetUp() override {
    ASSERT_FALSE(files_.address().empty()) << "no private session bus";
    extra_env_ = {{"DBUS_SESSION_BUS_ADDRESS", files_.address()}};
    SettingsWindow::SetUp();
  }

  test_support::FileManagerStandIn files_;
};

TEST_F(SettingsRevealWindow, AdvancedInDeveloperModeListsTheRuntimeToolsAndExportsTheLogs) {
  open_settings("advanced");
  click("[data-testid=settings-developer-mode] [role=switch]");
  click("[aria-controls=advanced-tool-list]");
  EXPECT_EQ(
      poll_for(Json(true),
               [&] {
                 return session_
                     ->execute(
                         "return document.querySelectorAll('[data-testid=settings-mcp-tools] li').length > 1")
                     .value_or(Json());
               }),
      Json(true));
  click("[data-testid=settings-export-logs]");
  const Json path =
      poll_for(Json(true), [&] { return Json(text_of("[data-testid=settings-export-path]").is_string()); });
  ASSERT_EQ(path, Json(true));
  const std::string archive = text_of("[data-testid=settings-export-path]").get<std::string>();
  EXPECT_TRUE(fs::exists(archive)) << archive;
  // "Show in folder" reaches the file manager with the archive, and the page
  // still says the export went well (a failed reveal says so instead).
  click("[data-testid=settings-export-reveal]");
  const Json shown_items = Json::array({"file://" + archive});
  EXPECT_EQ(poll_for(shown_items, [&] { return Json(files_.shown_items()); }), shown_items);
  EXPECT_EQ(text_of("[data-testid=settings-page-advanced] [role=alert]"), Json());
  EXPECT_EQ(text_of("[data-testid=settings-page-advanced] [role=status]"), Json("Diagnostics exported."));
}

// The program linked into an installation folder of its own (an install
// swaps that folder), with the loopback release service and its key in place
// of the product's.
class SettingsUpdateWindow : public SettingsWindow {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::create_symlink(fs::canonical(test_support::kGuiProgram.parent_path() / "resources"),
                       install_ / "resources");
    program_ = install_ / "corvi-desktop";
    std::error_code error;
    fs::create_hard_link(test_support::kGuiProgram, program_, error);
    if (error) fs::copy_file(test_support::kGuiProgram, program_);
    extra_env_ = {{"CORVI_TEST_UPDATER_ENDPOINT", releases_.endpoint()},
                  {"CORVI_TEST_UPDATER_PUBKEY", key_.pubkey}};
    SettingsWindow::SetUp();
  }

  // Offers `version`, whose program only leaves a mark beside itself when
  // it starts.
  void offer(const std::string& version) {
    const fs::path package = dir_ / "package.tar.gz";
    test_support::write_package(
        package,
        {{"corvi-desktop", 'f', "#!/bin/sh\necho " + version + " > \"$(dirname \"$0\")/started\"\n", 0755},
         {"resources", 'd', "", 0755},
         {"resources/VERSION", 'f', version}});
    releases_.offer(version, key_.sign_release(package, version), test_support::read_file(package));
  }

  Json action_text() { return text_of("[data-testid=settings-update-action]"); }

  test_support::TempDir dir_{"corvi-update-window"};
  fs::path install_ = dir_ / "Corvi";
  test_support::ReleaseServer releases_;
  test_support::SigningKey key_;
};

TEST_F(SettingsUpdateWindow, AboutChecksInstallsWithProgressAndRestartsIntoTheNewVersion) {
  open_settings("general");
  EXPECT_EQ(text_of("[data-testid=settings-about] .font-mono"),
            Json("Corvi " + std::string(build_config::kVersion)));
  // Nothing is offered yet: a check finds this version the latest.
  click("[data-testid=settings-update-action]");
  EXPECT_EQ(poll_for(Json(true),
                     [&] {
                       return Json(text_of("[data-testid=settings-about]").dump().find("latest version") !=
                                   std::string::npos);
                     }),
            Json(true));

  // A version ahead of this build's, whatever that is.
  const std::string newer = std::to_string(std::stoi(std::string(build_config::kVersion)) + 1) + ".0.0";
  offer(newer);
  click("[data-testid=settings-update-action]");
  ASSERT_EQ(poll_for(Json("Download and install"), [&] { return action_text(); }),
            Json("Download and install"));
  EXPECT_NE(text_of("[data-testid=settings-about]").dump().find(newer + " is available."), std::string::npos);

  test_support::record_event(*session_, "corvi-updater-progress");
  click("[data-testid=settings-update-action]");
  ASSERT_EQ(poll_for(Json("Restart App"), [&] { return action_text(); }), Json("Restart App"));
  EXPECT_NE(text_of("[data-testid=settings-about]").dump().find(newer + " is installed."), std::string::npos);
  const Json progress = test_support::heard(*session_, "corvi-updater-progress");
  ASSERT_TRUE(progress.is_array() && !progress.empty()) << progress.dump();
  EXPECT_EQ(progress.front().value("phase", ""), "downloading") << progress.dump();
  EXPECT_EQ(progress.back().value("phase", ""), "installed") << progress.dump();
  EXPECT_EQ(test_support::read_file(install_ / "resources/VERSION"), newer);

  // The restart ends this program and starts the installed one in its place;
  // the window may close before the click is answered.
  std::ignore = session_->click(shown(*session_, "[data-testid=settings-update-action]"));
  EXPECT_EQ(poll_for(Json(true), [&] { return Json(fs::exists(install_ / "started")); }), Json(true));
  EXPECT_EQ(test_support::read_file(install_ / "started"), newer + "\n");
}

}  // namespace
