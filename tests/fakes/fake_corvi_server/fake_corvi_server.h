#pragma once
// A stand-in for Corvi-Server on 127.0.0.1: the sign-in, session-refresh and
// streamed-responses paths of the real service with a demo account; credits,
// billing orders and the profile (nickname and avatar) kept per account;
// small fixed answers for the catalogue and configuration paths; and
// scripted answers (status, body, delays, event streams that stall or break)
// that tests put in place of any route. Runs in-process from a test, or as
// the program fake-corvi-server for local runs.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_corvi_server {

using namespace std::chrono_literals;

// An answer that replaces a route's own.
struct Script {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Headers besides the content type (a redirect's location, say).
  std::vector<std::pair<std::string, std::string>> headers;
  // Silence before the response head.
  std::chrono::milliseconds head_delay{0};
  // Sent one by one after the head (chunked), each after `chunk_delay`;
  // `body` is ignored when there are chunks.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // After the chunks: stay silent until the server stops, or cut the
  // connection without ending the body.
  bool stall = false;
  bool break_off = false;
  // After the chunks: sent again and again until the client leaves or the
  // server stops; the body never ends.
  std::string endless;
};

struct RecordedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;                            // decoded
  std::string target;                          // as sent: encoded path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::vector<RecordedPart> parts;  // of a multipart body, by name
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string demo_email = "demo@corvi.local";
  std::string demo_code;  // the demo account's password; empty: six random digits
  std::chrono::seconds access_token_lifetime{3600};
  // Where the server says what a person needs (the demo account and its password); silent when unset.
  std::function<void(const std::string&)> say;
};

class FakeCorviServer {
 public:
  explicit FakeCorviServer(Options options = {});
  ~FakeCorviServer();
  FakeCorviServer(const FakeCorviServer&) = delete;
  FakeCorviServer& operator=(const FakeCorviServer&) = delete;

  // False when the port could not be bound.
  bool running() const;
  int port() const;
  std::string base_url() const;
  const std::string& demo_code() const;

  // Answers `method` `path` (a route's pattern, as its table names it) with
  // the script until cleared.
  void script(const std::string& method, const std::string& path, Script script);
  void clear_scripts();

  // A valid session of the demo account, as sign-in answers it.
  std::string issue_session_json();
  // A further account that signs in with `email` and `password`, given the
  // starting credits as a registration is; its user id.
  std::string add_account(const std::string& email, const std::string& password);

  // The object store under /objects/: what the media jobs hand out as their
  // results' addresses. VadudOze archives are "vadudoze/<id>/<version>.tar.gz"
  // (a version with none is a small Skill of that id), a Skill's cover
  // "vadudoze/<id>/cover".
  void put_object(const std::string& name, std::string bytes);
  std::string object_url(const std::string& name) const;

  // The payment provider's side of billing: orders are created pending, and
  // stay so until a test sets their status ("paid", "expired",
  // "gateway_error", ...). Paying an order credits its account once, with a
  // ledger entry. False for an order this server never issued. The program
  // offers the same through POST /fake/billing/orders/<id>/status {"status"}.
  bool set_order_status(const std::string& order_id, const std::string& status);
  // The newest order's id; empty before the first.
  std::string last_order_id() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;

  // Blocks until the server stops (the program's main loop).
  void wait();
  // Stops serving; this process's idle client connections are closed first.
  void stop();

  // The server's accounts, tokens and scripts; its routes work on it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A GLB file: the glTF JSON chunk (padded with spaces) and, when given, a
// binary chunk.
std::string glb(const std::string& gltf_json, const std::string& binary = {});
// A one-pixel PNG.
std::string png();
// A gzip-compressed tar of regular files, by path.
std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace fake_corvi_server
