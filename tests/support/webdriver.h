#pragma once
// Drives a real application window through WebKitWebDriver: the driver starts
// the program (which allows automation when started for WebDriver) and a
// session runs scripts in its main window's page and takes screenshots.
//
//   auto session = test_support::WebDriverSession::start(program, {"--flag"}, {{"XDG_DATA_HOME", dir}});
//   auto title = session->execute("return document.title");
//   auto answer = session->invoke("get_app_status", Json::object());  // through window.__CORVI_BRIDGE__
//   auto field = session->find("input[name=email]");                   // then click(*field), type(*field,
//   "…") session->save_screenshot(path);
//
// The window opens on the test binary's own display (shared_display).

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/http.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "common/subprocess.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

namespace test_support {

class WebDriverSession {
 public:
  // Only end a hung start or script: a busy machine can take minutes.
  static constexpr std::chrono::seconds kStartLimit{150};
  static constexpr std::chrono::seconds kScriptLimit{150};

  // Starts WebKitWebDriver and a session that launches `program` with `args`;
  // `env` is added to the environment both inherit. Waits until the page of
  // the main window has loaded.
  static Result<std::unique_ptr<WebDriverSession>> start(
      const std::filesystem::path& program, std::vector<std::string> args,
      std::vector<std::pair<std::string, std::string>> env = {}) {
    if (const std::string& error = shared_display().error(); !error.empty()) return fail(error);
    auto started = start_once(program, args, env);
    // WebKitWebDriver picks the browser's inspector port on its own, and another
    // process can bind it first ("Address already in use"); the session then
    // never starts. A second driver picks another port.
    if (!started && started.error().starts_with(kNoSession))
      started = start_once(program, std::move(args), std::move(env));
    return started;
  }

  ~WebDriverSession() {
    if (!id_.empty()) std::ignore = call("DELETE", "/session/" + id_, nullptr);
    if (driver_) std::ignore = driver_->kill();
  }

  // The driver's process: the program under test and its web processes run below it.
  pid_t driver_pid() const { return driver_ ? driver_->pid() : -1; }

  // Why the driver ended the session on its own, or empty while it lasts:
  // WebKitWebDriver deletes a session whose page crashed or hung (its web
  // process stopped), and every later command fails with that at once.
  const std::string& ended() const { return ended_; }

  // Runs `script` (a function body; `arguments` holds `args`) in the page.
  Result<Json> execute(const std::string& script, Json args = Json::array()) {
    return call("POST", "/session/" + id_ + "/execute/sync", {{"script", script}, {"args", std::move(args)}});
  }

  // As execute, for a body that calls arguments[arguments.length - 1] with its result.
  Result<Json> execute_async(const std::string& script, Json args = Json::array()) {
    return call("POST", "/session/" + id_ + "/execute/async",
                {{"script", script}, {"args", std::move(args)}});
  }

  // One call through the page's bridge: {"ok": answer} or {"error": text}.
  Result<Json> invoke(const std::string& command, Json args = Json::object()) {
    return execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__CORVI_BRIDGE__.invoke(arguments[0], arguments[1])"
        "  .then((ok) => done({ ok }), (error) => done({ error }));",
        Json::array({command, std::move(args)}));
  }

  // The WebDriver id of the first element matching the CSS selector; fails
  // while the page has none.
  Result<std::string> find(const std::string& css) {
    CORVI_TRY(found,
              call("POST", "/session/" + id_ + "/element", {{"using", "css selector"}, {"value", css}}));
    return found.value(kElementKey, std::string());
  }

  // A click and typed keys, as a user's own: the element must be shown and
  // enabled.
  Status click(const std::string& element) {
    CORVI_TRY_STATUS(call("POST", "/session/" + id_ + "/element/" + element + "/click", Json::object()));
    return {};
  }
  Status type(const std::string& element, const std::string& text) {
    CORVI_TRY_STATUS(call("POST", "/session/" + id_ + "/element/" + element + "/value", {{"text", text}}));
    return {};
  }

  // The pointer moved over the middle of the element, as a user's mouse
  // would be; the element keeps its hover state until the pointer moves on.
  Status hover(const std::string& element) {
    const Json move = {
        {"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElementKey, element}}}, {"x", 0}, {"y", 0}};
    const Json mouse = {{"type", "pointer"},
                        {"id", "mouse"},
                        {"parameters", {{"pointerType", "mouse"}}},
                        {"actions", Json::array({move})}};
    CORVI_TRY_STATUS(call("POST", "/session/" + id_ + "/actions", {{"actions", Json::array({mouse})}}));
    return {};
  }

  // Later scripts and finds run in the frame the element `frame` shows, or
  // in the top page again when it is empty.
  Status switch_to_frame(const std::string& frame) {
    const Json id = frame.empty() ? Json(nullptr) : Json{{kElementKey, frame}};
    CORVI_TRY_STATUS(call("POST", "/session/" + id_ + "/frame", {{"id", id}}));
    return {};
  }

  // The program's windows (one handle each) and the one later commands go to.
  Result<Json> window_handles() { return call("GET", "/session/" + id_ + "/window/handles", nullptr); }
  Result<Json> window_handle() { return call("GET", "/session/" + id_ + "/window", nullptr); }
  Status switch_to_window(const std::string& handle) {
    CORVI_TRY_STATUS(call("POST", "/session/" + id_ + "/window", {{"handle", handle}}));
    return {};
  }

  // Where the window is and how large: {"x", "y", "width", "height"}.
  Result<Json> window_rect() { return call("GET", "/session/" + id_ + "/window/rect", nullptr); }

  // The page as a PNG file.
  Status save_screenshot(const std::filesystem::path& path) {
    auto encoded = call("GET", "/session/" + id_ + "/screenshot", nullptr);
    if (!encoded) return fail(std::move(encoded.error()));
    auto bytes = decode_base64(encoded->get<std::string>());
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
    return {};
  }

 private:
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  WebDriverSession() = default;

  static constexpr std::string_view kNoSession = "failed to start a WebDriver session: ";

  static Result<std::unique_ptr<WebDriverSession>> start_once(
      const std::filesystem::path& program, std::vector<std::string> args,
      std::vector<std::pair<std::string, std::string>> env) {
    auto session = std::unique_ptr<WebDriverSession>(new WebDriverSession());
    const int port = free_port();
    env.emplace_back("NO_AT_BRIDGE", "1");
    auto driver = subprocess::spawn({.argv = {"WebKitWebDriver", "--port=" + std::to_string(port)},
                                     .env = env,
                                     .out = subprocess::Stdio::Null,
                                     .err = subprocess::Stdio::Inherit});
    if (!driver) return fail(std::move(driver.error()));
    session->driver_.emplace(std::move(*driver));
    session->base_ = "http://127.0.0.1:" + std::to_string(port);

    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program.string()}, {"args", args}}}}}}}};
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    Result<Json> created = fail("the driver did not start");
    while (std::chrono::steady_clock::now() < deadline) {
      created = session->call("POST", "/session", capabilities);
      if (created || created.error().find("failed to reach") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!created) return fail(std::string(kNoSession) + created.error());
    session->id_ = created->at("sessionId").get<std::string>();
    auto timeouts = session->call("POST", "/session/" + session->id_ + "/timeouts",
                                  {{"script", std::chrono::milliseconds(kScriptLimit).count()}});
    if (!timeouts) return fail("the driver refused the script time limit: " + timeouts.error());

    // The session starts before the page has finished loading.
    while (std::chrono::steady_clock::now() < deadline) {
      auto ready = session->execute("return document.readyState === 'complete' && !!window.__CORVI_BRIDGE__");
      if (ready && *ready == Json(true)) return session;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("the page of the main window did not load");
  }

  Result<Json> call(const std::string& method, const std::string& path, const Json& body) {
    if (!ended_.empty()) return fail(ended_);
    http::Request request;
    request.method = method;
    request.url = base_ + path;
    if (!body.is_null()) {
      request.body = body.dump();
      request.headers = {{"Content-Type", "application/json"}};
    }
    request.limits.total = kScriptLimit + std::chrono::seconds(30);
    auto response = http::perform(request);
    if (!response) return fail("failed to reach the driver: " + response.error().message);
    auto json = json_policy::parse(response->body);
    if (!json) return fail("the driver answered " + response->body);
    const Json& value = (*json)["value"];
    if (response->status != 200) {
      std::string error = value.is_object() && value.contains("message")
                              ? value["message"].get<std::string>() + " (" + value.value("error", "") + ")"
                              : response->body;
      if (!id_.empty() && value.is_object() && value.value("error", "") == "invalid session id")
        ended_ = "the driver ended the session: " + error;
      return fail(std::move(error));
    }
    return value;
  }

  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;  // the driver then fails to start, with its own error
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  static std::string decode_base64(std::string_view text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
      const auto at = kAlphabet.find(c);
      if (at == std::string::npos) continue;
      buffer = (buffer << 6) | static_cast<unsigned>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((buffer >> bits) & 0xff));
      }
    }
    return out;
  }

  std::optional<subprocess::Child> driver_;
  std::string base_;
  std::string ended_;
  std::string id_;
};

}  // namespace test_support
