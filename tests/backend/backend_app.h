#pragma once
// The application with its backend commands, reached through the permission
// check and dispatcher as the interface reaches them, beside a fake
// Corvi-Server.
#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/subprocess.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "shell/corvi_desktop_lib.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace backend_app {

// The application data goes to a fresh folder, and the tokens to the file
// rather than any keyring of the machine; set before the app exists.
struct DataHome {
  DataHome() {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvi-test-bus", 1);
    subprocess::keep_environment();
  }
  test_support::TempDir dir;
};

class BackendAppTest : public ::testing::Test {
 protected:
  BackendAppTest()
      : app_(*corvi_desktop_lib::builder(), corvi_desktop_lib::context(), corvi_desktop_lib::on_run_event) {}

  Json config(std::optional<std::string> token = std::nullopt) const {
    Json config =
        Json::object({{"baseUrl", server_.base_url()}, {"installationId", "  inst-1  "}, {"modelId", "m"}});
    if (token) config["authorizationToken"] = *token;
    return config;
  }
  Result<Json> call(const std::string& name, Json args) { return app_.invoke("main", name, std::move(args)); }
  Json last_body() const { return Json::parse(server_.requests().back().body); }

  DataHome home_;
  fake_corvi_server::FakeCorviServer server_;
  test_support::HeadlessApp app_;
};

}  // namespace backend_app
