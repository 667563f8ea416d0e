// corvi-cmd: runs the application's commands without a window, through the
// same setup, permission check and dispatcher as the main window's page.
//
//   corvi-cmd NAME 'JSON-ARGS'   prints the answer (or the error text), exits 0 (or 1)
//   corvi-cmd --stdin            reads {"command", "args"} lines, prints one
//                                {"result": value} or {"error": text} line each
//                                (a backend error as its object, not as text)
//
// Window events emitted meanwhile go to standard error as {"event", "payload"}
// lines. A test and benchmark tool; not shipped.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/channels.h"
#include "common/json_policy.h"
#include "common/subprocess.h"
#include "framework/headless/headless.h"
#include "shell/corvi_desktop_lib.h"

namespace {

void print_line(std::FILE* stream, const std::string& line) {
  fmt::print(stream, "{}\n", line);
  std::fflush(stream);
}

Result<Json> invoke(const framework::AppHandle& app, std::string name, Json args) {
  auto [sender, receiver] = oneshot::channel<Result<Json>>();
  app.invoke("main", std::move(name), std::move(args),
             [sender = std::make_shared<oneshot::Sender<Result<Json>>>(std::move(sender))](
                 Result<Json> answer) { sender->send(std::move(answer)); });
  auto answer = receiver.recv();
  if (!answer) return fail("the call ended without an answer");
  return std::move(*answer);
}

// One request line: {"command": name, "args": {...}} (args optional).
Result<std::pair<std::string, Json>> request(const std::string& line) {
  auto parsed = json_policy::parse(line);
  if (!parsed) return fail(std::move(parsed.error()));
  auto record = json_policy::Record::open(*parsed);
  if (!record) return fail(std::move(record.error()));
  if (Status known = record->deny_unknown({"command", "args"}); !known) return fail(std::move(known.error()));
  auto name = record->required<std::string>("command");
  if (!name) return fail(std::move(name.error()));
  auto args = record->optional<Json>("args");
  if (!args) return fail(std::move(args.error()));
  return std::pair{std::move(*name), args->value_or(Json::object())};
}

// A failure as its answer line carries it: a backend command's error is a
// JSON object already, and is written as that object rather than as a string
// holding it; every other error stays its text.
Json error_value(std::string text) {
  auto parsed = json_policy::parse(text);
  if (parsed && parsed->is_object() &&
      json_policy::text_equals(json_policy::member_or_null(*parsed, "marker"),
                               "corvi_backend_command_error_v1"))
    return std::move(*parsed);
  return Json(std::move(text));
}

int run_stdin(const framework::AppHandle& app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = request(line);
    Json out = Json::object();
    if (!call) {
      out["error"] = "invalid request line: " + call.error();
    } else if (auto answer = invoke(app, std::move(call->first), std::move(call->second))) {
      out["result"] = std::move(*answer);
    } else {
      out["error"] = error_value(std::move(answer.error()));
    }
    print_line(stdout, json_policy::canonical(out));
  }
  return 0;
}

int run_one(const framework::AppHandle& app, std::string name, std::string_view args_text) {
  auto args = json_policy::parse(args_text);
  if (!args) {
    print_line(stdout, "invalid arguments: " + args.error());
    return 1;
  }
  auto answer = invoke(app, std::move(name), std::move(*args));
  if (!answer) {
    print_line(stdout, answer.error());
    return 1;
  }
  print_line(stdout, json_policy::canonical(*answer));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  corvi_desktop_lib::start_process();
  subprocess::ignore_sigpipe();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool from_stdin = arguments.size() == 1 && arguments[0] == "--stdin";
  if (!from_stdin && (arguments.empty() || arguments.size() > 2 || arguments[0].starts_with("-"))) {
    std::fputs("usage: corvi-cmd NAME ['JSON-ARGS'] | corvi-cmd --stdin\n", stderr);
    return 2;
  }

  auto app = corvi_desktop_lib::build(framework::BackendKind::Headless);
  if (!app) {
    print_line(stderr, "error while building Corvi desktop app: " + app.error());
    return 1;
  }
  const framework::AppHandle handle = app->handle();
  framework::headless::Controls::of(handle)->on_event([](const framework::EmittedEvent& emitted) {
    print_line(stderr, json_policy::canonical(Json{{"event", emitted.event}, {"payload", emitted.payload}}));
  });

  // The commands run beside the event loop, as a page's calls do.
  std::atomic<int> status{1};
  std::atomic<bool> done{false};
  std::thread driver([&] {
    status = from_stdin
                 ? run_stdin(handle)
                 : run_one(handle, arguments[0], arguments.size() == 2 ? arguments[1] : std::string("{}"));
    done = true;
    handle.exit(0);
  });
  const int loop = app->run(corvi_desktop_lib::on_run_event);
  if (!done) {
    // Ended by a signal while a command or the input was still pending.
    std::fflush(stdout);
    std::_Exit(loop == 0 ? 130 : loop);
  }
  driver.join();
  return status;
}
