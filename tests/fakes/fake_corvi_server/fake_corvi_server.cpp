/*
 * Answers the Corvi-Server HTTP API from memory, inside the calling process. The constructor fills
 * the state, registers a wrapper for each row of the route table and starts a listening thread. A
 * matched request is recorded, then answered by a script set for its route, by a fixed body, or by
 * a handler given the parsed JSON. Handlers and public methods work on one shared State, whose
 * changing data is guarded by a mutex. Stopping cancels scripted waits before it closes the server
 * and joins the thread. Small builders supply GLB, PNG and tar.gz bytes.
 */
#include "fakes/fake_corvi_server/fake_corvi_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <cctype>
#include <charconv>
#include <ranges>
#include <thread>

#include <fmt/format.h>

#include "common/cancel_token.h"
#include "common/crypto.h"
#include "common/http.h"
#include "common/json_policy.h"
#include "common/text.h"
#include "common/timestamps.h"

namespace fake_corvi_server {
namespace {

// Any wait in a handler ends when the server stops, and never lasts longer.
constexpr auto kLongestWait = 30s;

// The pointer is shared between the object store and any response still sending the bytes, so an
// object replaced meanwhile lives on until that response ends.
std::shared_ptr<const std::string> stored(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// One change of a balance. Entries are made only in book(), which changes the balance in the same
// step, so an account's balance equals the sum of its deltas.
struct LedgerEntry {
  std::string id;
  std::string created_at;
  std::int64_t delta = 0;
  std::string reason;
};

// The e-mail is the real key: the account map, tokens, orders and conversations all refer to it.
// The id is only what clients are shown. Changing an account's e-mail in place would leave those
// references behind.
struct Account {
  std::string id;
  std::string email;
  std::string password;
  // An unset name is answered as JSON null, which clients can tell from a name that was set.
  std::optional<std::string> display_name;
  std::optional<std::string> nickname;
  std::int64_t balance = 0;
  std::vector<LedgerEntry> ledger;  // oldest first
  std::string avatar;               // the uploaded picture's bytes; empty: none
  // The content type the client gave the uploaded part, used again when the picture goes out as a
  // data URL.
  std::string avatar_type;
};

// A conversation the server was told of: by a billed turn of its session, or
// by a change of its title or status.
struct Conversation {
  // Unique per owner only: lookups compare the id and the owner together, so two accounts may each
  // have a conversation with the same id.
  std::string id;
  std::string owner;  // the account's e-mail
  std::string title;
  std::string title_source = "temporary";
  // Goes up by one with each title that is set. A change sent to the "/title" path must name the
  // current number when the conversation is already known.
  std::int64_t title_version = 0;
  std::string status = "active";
  std::string created_at;
  std::string updated_at;
  // A conversation made by a billed turn keeps its clientSessionId here, and the session's next
  // turn finds it by that. It must stay an object, because register_turn reads members from it.
  Json metadata = Json::object();
};

// Ids are numbered from the count of orders, which stays unique because orders are never removed.
struct Order {
  std::string id;
  std::string email;  // the account that placed it
  // Lets a client repeat a create request without making a second order. It is compared together
  // with the e-mail, so two accounts may use the same id.
  std::string client_request_id;
  std::string package_key;  // empty for a custom amount
  std::int64_t credits = 0;
  std::int64_t amount_minor = 0;
  // "pending" when created, afterwards the text that settle() was given.
  std::string status;
  std::string created_at;
  std::string expires_at;
  // Empty until the order is first settled as paid; order_json() leaves the member out until then.
  std::string paid_at;
};

// Every new account is given these, as the service's alpha grant.
constexpr std::int64_t kStartingCredits = 5000;
constexpr auto kOrderLifetime = 15min;

}  // namespace

// The route wrappers and the listening thread hold plain references to this object, so it has to
// outlive the join in stop(). Helpers marked as running under the lock do not take it themselves:
// the mutex is not recursive, and locking again would hang the request.
struct FakeCorviServer::State {
  Options options;
  httplib::Server server;
  // Not started when the port could not be bound, which is why wait() asks whether it is joinable.
  std::thread thread;
  // Set before the listening thread starts and only read afterwards, so it needs no lock. It stays
  // at or below zero when binding fails.
  int port = -1;
  // Cancelled by stop() to cut short scripted delays, stalls and endless bodies.
  CancelToken stopping;

  // Guards the members below, which the server's worker threads and the test's own thread both
  // use. It is mutable so that const readers such as requests() can lock it.
  mutable std::mutex mutex;
  // Keyed by the method and the route's pattern text as written in the table, not by a concrete
  // path. A script for image job reads is stored under "/api/images/jobs/.+", and it then answers
  // for every job id.
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::vector<RecordedRequest> requests;
  // A map keeps references to its entries valid while others are added, and accounts are never
  // erased. The e-mail behind a token can therefore be looked up with at().
  std::map<std::string, Account> accounts;            // by e-mail
  std::map<std::string, std::string> access_tokens;   // token -> e-mail
  std::map<std::string, std::string> refresh_tokens;  // token -> e-mail
  int next_response = 0;
  // The object store, by name. Stored bytes are never changed, only replaced,
  // so a request can send them without holding the lock or copying them.
  std::map<std::string, std::shared_ptr<const std::string>> objects;
  std::map<std::string, int> job_polls;  // media job id -> reads so far
  // Counted across both kinds of job, so an image job followed by a model job gives img_1 and
  // model_2.
  int next_job = 0;
  int next_upload = 0;
  // Growing the vector may move its orders, so a pointer from order() holds only until the next
  // one is added. The same goes for references into the conversations.
  std::vector<Order> orders;                // oldest first
  std::vector<Conversation> conversations;  // oldest first
  int next_ledger_entry = 0;

  // Reads only the options and the port, which are fixed once the server runs. It can therefore be
  // called with or without the lock.
  std::string object_url(const std::string& name) const {
    return fmt::format("http://{}:{}/objects/{}", options.host, port, name);
  }

  std::string new_token(std::string_view kind) {
    auto random = crypto::random_alphanumeric(24);
    return fmt::format("{}_{}", kind, random ? *random : "fallback");
  }

  // Under the lock.
  Json issue_session(const Account& account) {
    const std::string access = new_token("at");
    const std::string refresh = new_token("rt");
    // Tokens lead to the e-mail, not to a copy of the account, so each request sees the account's
    // current balance and names.
    access_tokens[access] = account.email;
    refresh_tokens[refresh] = account.email;
    const auto expires = std::chrono::system_clock::now() + options.access_token_lifetime;
    Json session = Json::object();
    session["accessToken"] = access;
    session["accessTokenExpiresAt"] = format_timestamp(expires);
    session["refreshToken"] = refresh;
    session["user"] = user_of(account);
    return session;
  }

  // Static because it needs nothing but the account. The displayName member is present even when
  // unset, as null, and profile_json() builds on this object.
  static Json user_of(const Account& account) {
    Json user = Json::object();
    user["displayName"] = account.display_name ? Json(*account.display_name) : Json(nullptr);
    user["email"] = account.email;
    user["id"] = account.id;
    return user;
  }

  // The account of the request's bearer token, under the lock.
  Account* bearer(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    // The scheme must match in case and be followed by a space: seven characters in all, which the
    // substr below skips.
    if (!header.starts_with("Bearer ")) return nullptr;
    const auto found = access_tokens.find(header.substr(7));
    return found != access_tokens.end() ? &accounts.at(found->second) : nullptr;
  }

  // The account a request speaks for: its bearer's, the demo account's for a
  // token this server did not issue, none without a token. Under the lock.
  Account* caller(const httplib::Request& req) {
    if (Account* account = bearer(req)) return account;
    // A client holding a token from elsewhere can thus use billing, profile and conversation
    // routes as the demo account. Routes that call bearer() alone, such as me(), answer the same
    // token with 401.
    return req.get_header_value("Authorization").empty() ? nullptr : &accounts.at(options.demo_email);
  }

  // A change of the balance, kept in the ledger. Under the lock.
  void book(Account& account, std::int64_t delta, std::string reason) {
    // The balance and its ledger entry change together. Entry ids count across all accounts: the
    // demo account's grant is ledger_1, and the grant of the next account made is ledger_2.
    account.balance += delta;
    account.ledger.push_back({.id = fmt::format("ledger_{}", ++next_ledger_entry),
                              .created_at = format_timestamp(std::chrono::system_clock::now()),
                              .delta = delta,
                              .reason = std::move(reason)});
  }

  // Null for an unknown id. The pointer leads into the vector, so use it before releasing the lock
  // or adding an order.
  Order* order(const std::string& id) {
    const auto found = std::ranges::find(orders, id, &Order::id);
    return found != orders.end() ? &*found : nullptr;
  }

  // The payment provider's word on an order; paying credits its account once.
  bool settle(const std::string& id, const std::string& status) {
    Order* found = order(id);
    if (found == nullptr) return false;
    // Compared with the old status before that is overwritten below. When "paid" arrives twice in
    // a row, the second finds the order already paid, books nothing and leaves paid_at as it was.
    if (status == "paid" && found->status != "paid") {
      book(accounts.at(found->email), found->credits, "top_up");
      found->paid_at = format_timestamp(std::chrono::system_clock::now());
    }
    found->status = status;
    return true;
  }
};

namespace {

using Handler = void (*)(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
                         httplib::Response& res);

void answer(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_content(json_policy::canonical(value), "application/json");
}

// Returns void as the handlers do, so a handler can refuse and leave in one statement. Clients
// should go by the code; the message merely wraps it.
void error(httplib::Response& res, int status, std::string_view code) {
  Json body = Json::object();
  body["error"] = Json::object({{"code", code}, {"message", fmt::format("fake Corvi-Server: {}", code)}});
  answer(res, status, body);
}

// A body that is not an object, a missing member and a member of another type all read as absent
// text instead of throwing. Handlers can therefore ask for members before checking the body, which
// is null when it did not parse.
std::string text_member(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

void email_login(FakeCorviServer::State& state, const Json& body, const httplib::Request&,
                 httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const auto account = state.accounts.find(text_member(body, "email"));
  // An unknown e-mail and a wrong password get the same answer.
  if (account == state.accounts.end() || account->second.password != text_member(body, "password"))
    return error(res, 401, "invalid_credentials");
  answer(res, 200, state.issue_session(account->second));
}

void email_register(FakeCorviServer::State& state, const Json& body, const httplib::Request&,
                    httplib::Response& res) {
  const std::string email = text_member(body, "email");
  // Needs only the body, so it runs before the lock is taken. The password length is counted in
  // bytes: five ASCII letters are refused, six are accepted.
  if (email.find('@') == std::string::npos || text_member(body, "password").size() < 6)
    return error(res, 422, "invalid_registration");
  std::lock_guard lock(state.mutex);
  if (state.accounts.contains(email)) return error(res, 409, "email_taken");
  // The demo account is already in the map, so the first account registered on a fresh server
  // becomes user_2.
  Account account{.id = fmt::format("user_{}", state.accounts.size() + 1),
                  .email = email,
                  .password = text_member(body, "password")};
  if (body.contains("displayName") && body["displayName"].is_string())
    account.display_name = body["displayName"].get<std::string>();
  // Booked before the account is copied into the map; booked afterwards on this local, the grant
  // would be missing from the stored account.
  state.book(account, kStartingCredits, "alpha_grant");
  answer(res, 200, state.issue_session(state.accounts[email] = account));
}

void session_refresh(FakeCorviServer::State& state, const Json& body, const httplib::Request&,
                     httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const auto found = state.refresh_tokens.find(text_member(body, "refreshToken"));
  if (found == state.refresh_tokens.end()) return error(res, 401, "invalid_refresh_token");
  // Copied first, because erasing the entry destroys the string it refers to. A second use of the
  // same refresh token then finds nothing and gets 401.
  const std::string email = found->second;
  state.refresh_tokens.erase(found);  // refresh tokens rotate
  answer(res, 200, state.issue_session(state.accounts.at(email)));
}

void logout(FakeCorviServer::State& state, const Json& body, const httplib::Request&,
            httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  // Erasing a token that is not there does nothing, so logging out twice answers ok both times.
  state.refresh_tokens.erase(text_member(body, "refreshToken"));
  answer(res, 200, Json::object({{"ok", true}}));
}

void me(FakeCorviServer::State& state, const Json&, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const Account* account = state.bearer(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  answer(res, 200, Json::object({{"user", FakeCorviServer::State::user_of(*account)}}));
}

// A short streamed model answer: created, one delta, completed.
void responses(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
               httplib::Response& res) {
  // The whole event text is built under the lock and sent after it is released, as one body.
  // Answers that must arrive in timed pieces are made with a Script instead.
  std::string stream;
  {
    std::lock_guard lock(state.mutex);
    if (state.bearer(req) == nullptr) return error(res, 401, "unauthorized");
    const std::string id = fmt::format("resp_{}", ++state.next_response);
    // Echoed in each event as runId, with whatever JSON type the client used, and null when it
    // sent none.
    const Json run = body.is_object() && body.contains("localRunId") ? body["localRunId"] : Json(nullptr);
    // Adds the shared members and appends one server-sent event: a name line, a data line and the
    // blank line that ends it. Sequence numbers are given by hand and must keep rising in the
    // order of the calls.
    const auto event = [&](std::string_view name, int sequence, Json extra) {
      extra["responseId"] = id;
      extra["runId"] = run;
      extra["sequence"] = sequence;
      stream += fmt::format("event: {}\ndata: {}\n\n", name, json_policy::canonical(extra));
    };
    event("response.created", 1, Json::object());
    event("response.output_text.delta", 2, Json::object({{"delta", "Corvi-Server is reachable."}}));
    event("response.completed", 3, Json::object({{"status", "completed"}}));
    stream += "data: [DONE]\n\n";
  }
  res.set_content(stream, "text/event-stream");
}

// Splits a path after its leading slash: "/api/images/jobs/img_1" gives api, images, jobs, img_1,
// which is why handlers take an id by a fixed index. At the last segment find() returns npos, and
// min() brings that back to the end of the path. A trailing slash gives one empty last segment.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Creating a job answers it queued; reads move it to running, then succeeded.
void create_job(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  // Refuses only a request with no Authorization header at all; a token issued elsewhere is enough
  // to create a job.
  if (state.bearer(req) == nullptr && req.get_header_value("Authorization").empty())
    return error(res, 401, "unauthorized");
  // Both job routes share this handler, so the path decides the kind. The id's prefix then carries
  // it on to read_job().
  const bool model = req.path.starts_with("/api/3d/");
  const std::string id = fmt::format("{}_{}", model ? "model" : "img", ++state.next_job);
  state.job_polls[id] = 0;
  // A model's file is stored as soon as its job is created, while an image's is added by the read
  // that finds the job done. Only the pointer is shared with "model.glb", so a test that replaces
  // that object changes later jobs and not earlier ones.
  if (model)
    state.objects[id + ".glb"] =
        state.objects.contains("model.glb") ? state.objects["model.glb"] : stored("");
  answer(res, 200, Json::object({{"id", id}, {"jobId", id}, {"pollAfterMs", 0}, {"status", "queued"}}));
}

void read_job(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
              httplib::Response& res) {
  const std::string id = segments(req.path).at(3);
  std::lock_guard lock(state.mutex);
  const auto found = state.job_polls.find(id);
  if (found == state.job_polls.end()) return error(res, 404, "job_not_found");
  // The first read makes this 1 and answers "running"; the second makes it 2 and answers
  // "succeeded", as do later ones.
  const int polls = ++found->second;
  Json job = Json::object(
      {{"id", id}, {"jobId", id}, {"pollAfterMs", 0}, {"status", polls >= 2 ? "succeeded" : "running"}});
  // Only image jobs carry their result here. A finished model job is fetched through its download
  // route.
  if (polls >= 2 && id.starts_with("img_")) {
    // Keeps an object that already has this name, so a test can put its own "img_1.png" in place
    // before the job finishes, and later reads do not replace it.
    state.objects.try_emplace(id + ".png", stored(png()));
    Json image = Json::object({{"attachmentId", "att_" + id},
                               {"contentType", "image/png"},
                               {"height", 1},
                               {"id", id + "_0"},
                               {"url", state.object_url(id + ".png")},
                               {"width", 1}});
    job["result"] = Json::object({{"images", Json::array({image})}});
  }
  answer(res, 200, job);
}

void model_download(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                    httplib::Response& res) {
  const std::string id = segments(req.path).at(3);
  std::lock_guard lock(state.mutex);
  // Image jobs have no .glb object, so asking for the download of one gives 404.
  const auto found = state.objects.find(id + ".glb");
  if (found == state.objects.end()) return error(res, 404, "job_not_found");
  // The digest is taken from the bytes stored now, so it also fits a file that a test has replaced
  // with put_object().
  answer(res, 200,
         Json::object({{"attachmentId", "att_" + id},
                       {"sha256", crypto::sha256_hex(*found->second)},
                       {"url", state.object_url(id + ".glb")},
                       {"usage", Json::object({{"credits", 3}})}}));
}

void serve_object(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                  httplib::Response& res) {
  // Fetched under the lock and sent after it is released, so a slow download does not hold up
  // other requests. The provider below captures its own pointer, which keeps the bytes alive after
  // this function returns.
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(state.mutex);
    // Everything after the prefix is the name, slashes included, as in "uploads/att_up_1".
    const auto found = state.objects.find(req.path.substr(std::string_view("/objects/").size()));
    if (found == state.objects.end()) return error(res, 404, "no_such_object");
    bytes = found->second;
  }
  // Sent from the stored bytes themselves: copying a large object for each
  // request would cost more than sending it.
  res.set_content_provider(bytes->size(), "application/octet-stream",
                           [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes->data() + offset, length);
                           });
}

// The name a sample Skill is shown by: its id's words, capitalised
// ("motion-kit" is "Motion Kit").
std::string sample_display_name(const std::string& id) {
  std::string name;
  bool word_start = true;
  for (const char c : id) {
    // Each separator becomes a space of its own, so "a--b" turns into "A  B" with two spaces.
    if (c == '-' || c == '_' || c == '.') {
      name.push_back(' ');
      word_start = true;
    } else {
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char can hold for bytes outside ASCII.
      name.push_back(word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      word_start = false;
    }
  }
  return name;
}

// The archive of a VadudOze Skill version: the one put in the object store,
// else a small Skill of that id, so that installs work on a bare server.
// `path` is the version's path: api vadudoze skills <id> versions <version> ...
std::string vadudoze_archive(const FakeCorviServer::State& state, const std::string& path) {
  // For "/api/vadudoze/skills/demo/versions/1.0/download" the id is segment 3 and the version
  // segment 5, so the object looked for is "vadudoze/demo/1.0.tar.gz".
  const auto parts = segments(path);
  const auto found = state.objects.find(fmt::format("vadudoze/{}/{}.tar.gz", parts.at(3), parts.at(5)));
  if (found != state.objects.end()) return *found->second;
  const std::string& id = parts.at(3);
  // Made from the id alone, so every version of a sample Skill has the same archive.
  return tar_gz(
      {{id + "/SKILL.md",
        fmt::format("---\nname: {}\ndescription: A sample Skill from the local VadudOze catalogue.\n"
                    "---\n```corvi\ndisplayName: {}\n```\n"
                    "Say which Skill answered, then carry on with the task.\n",
                    id, sample_display_name(id))}});
}

void vadudoze_download(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                       httplib::Response& res) {
  // Held while the archive is fetched or built, because vadudoze_archive() reads the object store
  // without locking.
  std::lock_guard lock(state.mutex);
  res.set_content(vadudoze_archive(state, req.path), "application/gzip");
}

// The manifest names the digest of the archive the download serves.
void vadudoze_manifest(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                       httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  // A sample archive is built here and again for the download, so the digest fits only because
  // tar_gz() gives the same bytes for the same files.
  answer(res, 200,
         Json::object({{"archiveSha256", crypto::sha256_hex(vadudoze_archive(state, req.path))},
                       {"files", Json::array()}}));
}

void vadudoze_skill(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                    httplib::Response& res) {
  const std::string id = segments(req.path).at(3);
  std::lock_guard lock(state.mutex);
  Json skill = Json::object({{"id", id}, {"name", sample_display_name(id)}});
  const std::string cover = fmt::format("vadudoze/{}/cover", id);
  // The member is left out unless a test has stored a cover under this name.
  if (state.objects.contains(cover)) skill["coverUrl"] = state.object_url(cover);
  answer(res, 200, skill);
}

// A presigned upload into the object store under "uploads/<id>".
void presign_attachment(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                        httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  if (state.bearer(req) == nullptr && req.get_header_value("Authorization").empty())
    return error(res, 401, "unauthorized");
  // The same id names the attachment and its object. The client sends the bytes to the URL,
  // store_object() keeps them as "uploads/att_up_1", and complete_attachment() looks for them
  // there.
  const std::string id = fmt::format("att_up_{}", ++state.next_upload);
  answer(res, 200,
         Json::object({{"attachmentId", id},
                       {"upload", Json::object({{"headers", Json::object({{"x-upload-id", id}})},
                                                {"method", "PUT"},
                                                {"url", state.object_url("uploads/" + id)}})}}));
}

void complete_attachment(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
                         httplib::Response& res) {
  const std::string id = segments(req.path).at(2);
  std::lock_guard lock(state.mutex);
  // Completing before the bytes have arrived is refused, so the order is presign, upload,
  // complete.
  if (!state.objects.contains("uploads/" + id)) return error(res, 404, "upload_not_found");
  answer(res, 200,
         Json::object({{"id", id}, {"sizeBytes", body.value("sizeBytes", Json())}, {"status", "ready"}}));
}

// The object store taking an upload: the bytes are kept under the path's name.
void store_object(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                  httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  // Puts a new pointer in place instead of changing the old bytes, which another response may
  // still be sending. The name is cut from the path just as serve_object() does it.
  state.objects[req.path.substr(std::string_view("/objects/").size())] = stored(req.body);
  res.status = 200;
}

// Accepts every candidate it is sent, by id.
void craft_candidates(FakeCorviServer::State&, const Json& body, const httplib::Request&,
                      httplib::Response& res) {
  // Touches no shared state, so it takes no lock.
  Json accepted = Json::array();
  for (const Json& candidate : json_policy::member_or_null(body, "candidates"))
    accepted.push_back(json_policy::member_or_null(candidate, "id"));
  answer(res, 200, Json{{"acceptedIds", accepted}});
}

// ---- credits, billing and the profile ----

struct Package {
  const char* key;
  const char* label;
  std::int64_t amount_minor;
  std::int64_t credits;
};

// Amounts are in fen: starter gives 1900 Credits for 1900, while plus gives 10500 for 9900, which
// is 600 more than the plain rate.
constexpr Package kPackages[] = {{"starter", "Starter", 1900, 1900}, {"plus", "Plus", 9900, 10500}};
// Custom amounts: 1,000 Credits for 1,000 fen, 5,000 to 200,000 in steps of 1,000.
constexpr std::int64_t kCustomMin = 5000, kCustomMax = 200000, kCustomStep = 1000;

void packages(FakeCorviServer::State&, const Json&, const httplib::Request&, httplib::Response& res) {
  Json list = Json::array();
  for (const Package& package : kPackages)
    list.push_back(Json::object({{"amountMinor", package.amount_minor},
                                 {"credits", package.credits},
                                 {"key", package.key},
                                 {"label", package.label},
                                 {"listAmountMinor", package.amount_minor},
                                 {"listCurrency", "CNY"}}));
  // These limits are the constants that create_order() checks against, so the catalogue and the
  // check cannot drift apart.
  const Json custom = Json::object({{"amountMinorPer1000Credits", 1000},
                                    {"listMinorPer1000Credits", 1000},
                                    {"maxCredits", kCustomMax},
                                    {"minCredits", kCustomMin},
                                    {"stepCredits", kCustomStep}});
  answer(res, 200,
         Json::object(
             {{"catalog", Json::object({{"custom", custom}, {"displayCurrency", "CNY"}, {"packages", list}})},
              {"enabled", true},
              {"paymentTypes", Json::array({"alipay"})}}));
}

Json order_json(const Order& order) {
  Json out = Json::object({{"amountMinor", order.amount_minor},
                           {"createdAt", order.created_at},
                           {"credits", order.credits},
                           {"expiresAt", order.expires_at},
                           {"id", order.id},
                           {"listAmountMinor", order.amount_minor},
                           {"listCurrency", "CNY"},
                           {"paymentType", "alipay"},
                           {"qrCodeContent", fmt::format("https://qr.alipay.com/fake-{}", order.id)},
                           {"status", order.status}});
  // Clients see "custom" for an order without a package; the stored order keeps the key empty.
  out["packageKey"] = order.package_key.empty() ? "custom" : order.package_key;
  if (!order.paid_at.empty()) out["paidAt"] = order.paid_at;
  return out;
}

// Anything but an integer reads as 0, including 5000.0 and "5000". Zero lies outside both custom
// ranges in create_order(), so it counts there as not given.
std::int64_t integer_member(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_number_integer()
             ? body[key].get<std::int64_t>()
             : 0;
}

// A new pending order; the same client request id gives back the same order.
void create_order(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
                  httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const Account* account = state.caller(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  const std::string request_id = text_member(body, "clientRequestId");
  // Looked up before the package or amount is checked, so a repeated request gets the first order
  // back in its present status, whatever else the body says now. Requests without an id match
  // nothing and make a new order each time.
  const auto same = std::ranges::find_if(state.orders, [&](const Order& o) {
    return !request_id.empty() && o.client_request_id == request_id && o.email == account->email;
  });
  if (same != state.orders.end()) return answer(res, 200, Json::object({{"order", order_json(*same)}}));
  const auto now = std::chrono::system_clock::now();
  // Built early but stored only at the end, so a request refused below leaves no order behind and
  // uses up no number.
  Order order{.id = fmt::format("order_{}", state.orders.size() + 1),
              .email = account->email,
              .client_request_id = request_id,
              .status = "pending",
              .created_at = format_timestamp(now),
              .expires_at = format_timestamp(now + kOrderLifetime)};
  const std::string key = text_member(body, "packageKey");
  const std::int64_t custom = integer_member(body, "customCredits");
  const std::int64_t custom_amount = integer_member(body, "customAmountMinor");
  // A package key wins over custom amounts, and a wrong key is refused even when an amount is also
  // given. Without a key, 7000 custom Credits pass and cost 7000 fen. 7500 fails the step test and
  // falls through to customAmountMinor, and without that the request is refused.
  if (!key.empty()) {
    // The key is a std::string, so it is compared by text with the table's C strings, not by
    // address. Searching an array yields a plain pointer.
    const auto* package = std::ranges::find(kPackages, key, &Package::key);
    if (package == std::ranges::end(kPackages)) return error(res, 400, "invalid_package");
    order.package_key = key;
    order.amount_minor = package->amount_minor;
    order.credits = package->credits;
  } else if (custom >= kCustomMin && custom <= kCustomMax && custom % kCustomStep == 0) {
    order.amount_minor = order.credits = custom;
  } else if (custom_amount > 0) {
    order.amount_minor = order.credits = custom_amount;
  } else {
    return error(res, 400, "invalid_argument");
  }
  state.orders.push_back(order);
  answer(res, 200, Json::object({{"order", order_json(order)}}));
}

// An id this server never issued reads as an order that was only created.
void read_order(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                httplib::Response& res) {
  // The id is whatever follows the prefix, since the route's pattern accepts any remainder.
  const std::string id = req.path.substr(std::string_view("/api/billing/orders/").size());
  std::lock_guard lock(state.mutex);
  const Order* order = state.order(id);
  answer(res, 200,
         Json::object({{"order", order != nullptr ? order_json(*order)
                                                  : Json::object({{"id", id}, {"status", "created"}})}}));
}

// Accepts text that is a number from its first character to its last. from_chars stops at the
// first other character, so "12a" is caught by the end check; empty text, "-1" and values too
// large for size_t are reported as failures.
std::optional<std::size_t> whole_number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A limit that is missing, zero or not a whole number becomes 20.
std::size_t limit_param(const httplib::Request& req) {
  const auto value = whole_number(req.get_param_value("limit"));
  return value && *value > 0 ? *value : 20;
}

void list_orders(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                 httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const Account* account = state.caller(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  Json list = Json::array();
  // Walks from the newest order back. The limit is compared with the orders collected, so those of
  // other accounts do not use it up.
  for (auto order = state.orders.rbegin(); order != state.orders.rend() && list.size() < limit_param(req);
       ++order)
    if (order->email == account->email) list.push_back(order_json(*order));
  answer(res, 200, Json::object({{"orders", list}}));
}

// The ledger newest first, a page at a time; the cursor is the offset of the
// next page, and one this server did not hand out reads as an empty page.
void credits(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
             httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const Account* account = state.caller(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  const std::string cursor = req.get_param_value("cursor");
  // With 25 entries and a limit of 20, the first page covers offsets 0 to 19 and hands out cursor
  // "20". The second covers 20 to 24 and its nextCursor is null.
  const auto parsed = cursor.empty() ? std::optional<std::size_t>(0) : whole_number(cursor);
  // An unreadable cursor starts at the end, which makes the page empty. A number past the end has
  // the same effect, because `end` is capped at the ledger's size.
  const std::size_t start = parsed.value_or(account->ledger.size());
  const std::size_t end = std::min(account->ledger.size(), start + limit_param(req));
  Json ledger = Json::array();
  for (std::size_t i = start; i < end; ++i) {
    // The ledger is stored oldest first, so offset 0 has to map to the last entry.
    const LedgerEntry& entry = account->ledger[account->ledger.size() - 1 - i];
    ledger.push_back(Json::object({{"createdAt", entry.created_at},
                                   {"delta", entry.delta},
                                   {"id", entry.id},
                                   {"reason", entry.reason}}));
  }
  const Json next = end < account->ledger.size() ? Json(std::to_string(end)) : Json(nullptr);
  answer(
      res, 200,
      Json::object({{"account", Json::object({{"balance", account->balance}, {"lowBalanceThreshold", 200}})},
                    {"ledger", ledger},
                    {"pagination", Json::object({{"nextCursor", next}})}}));
}

// The avatar as the profile names it: inline, so a window whose pages take
// pictures only from https or inline shows it from this loopback server.
Json profile_json(const Account& account) {
  Json profile = FakeCorviServer::State::user_of(account);
  profile["nickname"] = account.nickname ? Json(*account.nickname) : Json(nullptr);
  profile["credits"] = Json::object({{"balance", account.balance}});
  // Left out when there is no picture, unlike the names, which are present as null.
  if (!account.avatar.empty())
    profile["avatarUrl"] =
        fmt::format("data:{};base64,{}", account.avatar_type, crypto::base64(account.avatar));
  return profile;
}

void profile(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
             httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  Account* account = state.caller(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  // One handler serves both GET and PATCH. A PATCH without a text nickname changes nothing and
  // still answers with the profile.
  if (req.method == "PATCH" && body.is_object() && body.contains("nickname") && body["nickname"].is_string())
    account->nickname = body["nickname"].get<std::string>();
  answer(res, 200, profile_json(*account));
}

// The avatar is the form's one file; the profile gives it back.
void upload_avatar(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                   httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  Account* account = state.caller(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  // Only the number of files is checked, not the name of the form field. Two files are refused
  // just as none are.
  if (req.files.size() != 1) return error(res, 400, "avatar_missing");
  const httplib::MultipartFormData& part = req.files.begin()->second;
  account->avatar = part.content;
  account->avatar_type = part.content_type;
  answer(res, 200, profile_json(*account));
}

// The test door of the payment provider: {"status": ...} for an order.
void settle_order(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
                  httplib::Response& res) {
  const auto parts = segments(req.path);
  std::lock_guard lock(state.mutex);
  // In "/fake/billing/orders/order_1/status" the id is segment 3. The order is looked up again
  // below because settle() only tells whether it exists; the lock is held throughout, so it cannot
  // have changed in between.
  if (!state.settle(parts.at(3), text_member(body, "status"))) return error(res, 404, "order_not_found");
  answer(res, 200, Json::object({{"order", order_json(*state.order(parts.at(3)))}}));
}

// Needs the state to turn the owner's e-mail into the account id that clients know.
Json conversation_json(const FakeCorviServer::State& state, const Conversation& conversation) {
  return Json::object({{"createdAt", conversation.created_at},
                       {"id", conversation.id},
                       {"metadata", conversation.metadata},
                       {"ownerUserId", state.accounts.at(conversation.owner).id},
                       {"status", conversation.status},
                       {"title", conversation.title},
                       {"titleSource", conversation.title_source},
                       {"titleVersion", conversation.title_version},
                       {"updatedAt", conversation.updated_at}});
}

// The caller's conversation `id`, kept from now on when it was not yet. Under the lock.
Conversation& known_conversation(FakeCorviServer::State& state, const Account& caller,
                                 const std::string& id) {
  const auto found = std::ranges::find_if(state.conversations, [&](const Conversation& item) {
    return item.id == id && item.owner == caller.email;
  });
  if (found != state.conversations.end()) return *found;
  const std::string now = format_timestamp(std::chrono::system_clock::now());
  // The returned reference lasts only until another conversation is added, since the vector may
  // then move its items. Both times start equal, and patch_conversation() moves updated_at on.
  return state.conversations.emplace_back(
      Conversation{.id = id, .owner = caller.email, .created_at = now, .updated_at = now});
}

// The caller's conversations, one page: the archived ones for "archived=only",
// the others otherwise.
void list_conversations(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                        httplib::Response& res) {
  std::lock_guard lock(state.mutex);
  const Account* account = state.caller(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  const bool archived = req.get_param_value("archived") == "only";
  Json data = Json::array();
  // Newest made first, whatever was updated since. Comparing the two booleans keeps archived
  // conversations when they were asked for and the others when they were not.
  for (const Conversation& conversation : state.conversations | std::views::reverse)
    if (conversation.owner == account->email && (conversation.status == "archived") == archived)
      data.push_back(conversation_json(state, conversation));
  answer(res, 200, Json::object({{"data", data}}));
}

// A change of status, or of the title ("/title" carries the version it was
// based on, and a stale one is refused as the service does).
void patch_conversation(FakeCorviServer::State& state, const Json& body, const httplib::Request& req,
                        httplib::Response& res) {
  const auto parts = segments(req.path);
  std::lock_guard lock(state.mutex);
  const Account* account = state.caller(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  if (!body.is_object()) return error(res, 400, "invalid_patch");
  // Has to be worked out before the next statement, which adds the conversation when it is
  // missing. The first change to one the server has not met is accepted without a version check.
  const bool known = std::ranges::any_of(state.conversations, [&](const Conversation& item) {
    return item.id == parts.at(2) && item.owner == account->email;
  });
  Conversation& conversation = known_conversation(state, *account, parts.at(2));
  const bool versioned = parts.size() > 3 && parts.at(3) == "title";
  // With the title at version 2, an expectedVersion of 1 gets 409, and so does a request without
  // the member, since null equals no number. The check comes before any field is set, so a refused
  // request changes nothing.
  if (known && versioned && body.value("expectedVersion", Json()) != Json(conversation.title_version))
    return error(res, 409, "title_conflict");
  // Other status texts are ignored, and the rest of the patch still applies.
  if (const std::string status = text_member(body, "status"); status == "archived" || status == "active")
    conversation.status = status;
  if (body.contains("title") && body["title"].is_string()) {
    conversation.title = body["title"].get<std::string>();
    conversation.title_source =
        text_member(body, "titleSource").empty() ? "manual" : text_member(body, "titleSource");
    // Raised for titles sent by either path, even when the text is the same, so a client still
    // holding the older number is refused at "/title".
    conversation.title_version += 1;
  }
  conversation.updated_at = format_timestamp(std::chrono::system_clock::now());
  answer(res, 200, conversation_json(state, conversation));
}

// A billed turn of a desktop session: the service keeps the session's
// conversation, named after the session as its messages are.
void register_turn(FakeCorviServer::State& state, const Json&, const httplib::Request& req,
                   httplib::Response& res) {
  const auto parts = segments(req.path);
  std::lock_guard lock(state.mutex);
  const Account* account = state.caller(req);
  if (account == nullptr) return error(res, 401, "unauthorized");
  const std::string session = parts.at(2);
  // Conversations without a clientSessionId give null here, which never equals the session's text.
  // The session is matched per account.
  const auto found = std::ranges::find_if(state.conversations, [&](const Conversation& item) {
    return item.owner == account->email && item.metadata.value("clientSessionId", Json()) == Json(session);
  });
  // Only the first turn of a session makes a conversation; later turns find it by its metadata and
  // add nothing.
  if (found == state.conversations.end()) {
    Conversation& made =
        known_conversation(state, *account, fmt::format("conv_{}", state.conversations.size() + 1));
    made.metadata = Json::object({{"clientSessionId", session}, {"source", "api.messages"}});
  }
  answer(res, 200, Json::object({{"registered", true}}));
}

// The method and pattern together also serve as the key for scripts. Rows are registered in table
// order and httplib takes the first pattern that matches, so a broad pattern placed above a
// narrower one of the same method would hide it.
struct Route {
  const char* method;
  const char* path;  // a pattern of the whole decoded path
  Handler handler;   // null: `fixed` is the answer
  const char* fixed = nullptr;
};

// Every path the fake answers; later features add theirs here.
constexpr Route kRoutes[] = {
    {"POST", "/api/auth/email/login", email_login},
    {"POST", "/api/auth/email/register", email_register},
    {"POST", "/api/auth/session/refresh", session_refresh},
    {"POST", "/api/auth/logout", logout},
    {"GET", "/api/auth/me", me},
    {"POST", "/api/responses", responses},
    {"POST", "/api/auth/desktop/olvane/start", nullptr,
     R"({"authorizeUrl":"http://127.0.0.1/olvane","sessionId":"olvane_1"})"},
    {"GET", "/api/auth/desktop/olvane/sessions/.+", nullptr, R"({"status":"pending"})"},
    {"POST", "/api/auth/desktop/olvane/exchange", nullptr, R"({"status":"exchanged"})"},
    {"GET", "/api/billing/packages", packages},
    {"POST", "/api/billing/orders", create_order},
    {"GET", "/api/billing/orders", list_orders},
    {"GET", "/api/billing/orders/.+", read_order},
    {"POST", "/fake/billing/orders/[^/]+/status", settle_order},
    {"POST", "/api/sessions/[^/]+/turn", register_turn},
    {"GET", "/api/credits", credits},
    {"GET", "/api/images/library/settings", nullptr, R"({"contribute":false,"scope":"workspace"})"},
    {"POST", "/api/images/library/settings", nullptr, R"({"ok":true})"},
    {"GET", "/api/profile", profile},
    {"PATCH", "/api/profile", profile},
    {"POST", "/api/profile/avatar", upload_avatar},
    {"POST", "/api/attachments", nullptr, R"({"id":"att_1"})"},
    {"DELETE", "/api/attachments/[^/]+", nullptr, ""},
    {"GET", "/api/models", nullptr, R"({"models":[{"id":"corvi-standard","name":"Corvi Standard"}]})"},
    {"GET", "/ready", nullptr, R"({"ready":true})"},
    {"GET", "/api/plugins/marketplace", nullptr, R"({"plugins":[]})"},
    {"GET", "/api/conversations", list_conversations},
    {"PATCH", "/api/conversations/.+", patch_conversation},
    {"GET", "/api/conversations/.+/responses", nullptr, R"({"data":[]})"},
    {"GET", "/api/responses/.*", nullptr, R"({"id":"resp_1","status":"completed"})"},
    {"POST", "/api/feedback", nullptr, R"({"id":"feedback_1"})"},
    {"GET", "/api/memory(/[^/]+)?", nullptr, R"({"entries":[]})"},
    {"PUT", "/api/memory(/[^/]+)?", nullptr, R"({"ok":true})"},
    {"DELETE", "/api/memory(/[^/]+)?", nullptr, R"({"ok":true})"},
    {"GET", "/api/vadudoze/catalog", nullptr, R"({"categories":[],"skills":[]})"},
    {"GET", "/api/vadudoze/skills/[^/]+", vadudoze_skill},
    {"GET", "/api/vadudoze/skills/[^/]+/versions", nullptr, R"({"data":[]})"},
    {"GET", "/api/vadudoze/skills/[^/]+/versions/[^/]+/manifest", vadudoze_manifest},
    {"POST", "/api/vadudoze/sync-check", nullptr, R"({"updates":[]})"},
    {"GET", "/api/vadudoze/skills/[^/]+/versions/[^/]+/download", vadudoze_download},
    {"POST", "/api/vadudoze/install-state", nullptr, R"({"ok":true,"status":"enabled"})"},
    {"POST", "/api/images/prompts", nullptr, R"({"prompt":"A fox in morning light, flat colours"})"},
    {"POST", "/api/images/jobs", create_job},
    {"GET", "/api/images/jobs/.+", read_job},
    {"POST", "/api/images/reuse/reject", nullptr, R"({"ok":true})"},
    {"POST", "/api/3d/jobs", create_job},
    {"GET", "/api/3d/jobs/[^/]+", read_job},
    {"GET", "/api/3d/jobs/[^/]+/download", model_download},
    {"GET", "/objects/.+", serve_object},
    {"PUT", "/objects/.+", store_object},
    {"POST", "/objects/.+", store_object},
    {"POST", "/api/attachments/presign", presign_attachment},
    {"POST", "/api/attachments/[^/]+/complete", complete_attachment},
    {"GET", "/api/app/config", nullptr, R"({"channel":"alpha","features":{},"version":"1"})"},
    {"POST", "/api/app/config-state", nullptr, R"({"ok":true})"},
    {"GET", "/api/app/releases/latest", nullptr, R"({"available":false})"},
    {"POST", "/api/identity/register-installation", nullptr, R"({"registered":true})"},
    {"POST", "/api/craft/consult", nullptr,
     R"({"rules":[{"id":"rule_1","text":"Pre-compose before adding motion blur."}],"text":"Pre-compose first."})"},
    {"POST", "/api/craft/candidates", craft_candidates},
};

// Acts out a scripted answer: an optional delay before the head, then either a plain body or a
// streamed one. As soon as chunks, an endless part, a stall or a break-off is set, `body` is no
// longer used.
void play(const Script& script, const CancelToken& stopping, httplib::Response& res) {
  // A true result means the server is stopping, so the answer is given up instead of holding up
  // the stop.
  if (script.head_delay.count() > 0 && stopping.wait_for(script.head_delay)) return;
  res.status = script.status;
  for (const auto& [name, value] : script.headers)
    res.set_header(name, value);
  if (script.chunks.empty() && !script.stall && !script.break_off && script.endless.empty()) {
    res.set_content(script.body, script.content_type);
    return;
  }
  // The script and the token are captured by copy because httplib runs this provider after play()
  // has returned, when the caller's script is gone.
  res.set_chunked_content_provider(script.content_type, [script, stopping](size_t, httplib::DataSink& sink) {
    for (const std::string& chunk : script.chunks) {
      if (script.chunk_delay.count() > 0 && stopping.wait_for(script.chunk_delay)) return false;
      if (!sink.write(chunk.data(), chunk.size())) return false;
    }
    // Sends the same piece again and again until the server stops or a write fails, as it does
    // once the client has hung up.
    while (!script.endless.empty())
      if (stopping.is_cancelled() || !sink.write(script.endless.data(), script.endless.size())) return false;
    if (script.stall) stopping.wait_for(kLongestWait);
    // Returning false makes httplib drop the connection without the final chunk, so the client
    // sees a body cut short. A stall first keeps the connection open and silent.
    if (script.stall || script.break_off) return false;  // the body never ends
    sink.done();
    return true;
  });
}

}  // namespace

// The order matters: state first, then routes, then the port, and the thread last, so no request
// can meet a half-filled state. A port that cannot be bound throws nothing; the constructor
// returns early and running() is false.
FakeCorviServer::FakeCorviServer(Options options) : state_(std::make_shared<State>()) {
  State& state = *state_;
  if (options.demo_code.empty()) {
    auto digits = crypto::random_bytes(6);
    // Each digit is one random byte modulo 10. If no random bytes could be had, the digit is its
    // own position.
    for (std::size_t i = 0; i < 6; ++i)
      options.demo_code.push_back(static_cast<char>('0' + (digits ? (*digits)[i] % 10 : i)));
  }
  // Moved only after the code is filled in, because the demo account below takes its password from
  // here.
  state.options = std::move(options);
  state.objects["model.glb"] = stored(
      glb(R"({"accessors":[{"count":36,"max":[1,1,1],"min":[-1,-1,-1]}],"asset":{"version":"2.0"},)"
          R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"nodes":[{"mesh":0}],"scene":0,)"
          R"("scenes":[{"nodes":[0]}]})"));
  // The reference is to the account inside the map, so the grant booked next reaches the stored
  // account and not a copy.
  Account& demo = state.accounts[state.options.demo_email] = {.id = "user_demo",
                                                              .email = state.options.demo_email,
                                                              .password = state.options.demo_code,
                                                              .display_name = "Demo"};
  state.book(demo, kStartingCredits, "alpha_grant");

  for (const Route& route : kRoutes) {
    // The route is copied because the loop variable is gone by the time a request arrives; the
    // state is captured by reference.
    const auto handle = [&state, route](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest recorded{
          .method = req.method, .path = req.path, .target = req.target, .body = req.body};
      // Names are lowered so that a test can look up a header however the client spelled it. When
      // a header is repeated, the last value stays.
      for (const auto& [name, value] : req.headers)
        recorded.headers[text::ascii_lower(name)] = value;
      for (const auto& [name, part] : req.files)
        recorded.parts.push_back({part.name, part.filename, part.content_type, part.content});
      std::optional<Script> script;
      {
        std::lock_guard lock(state.mutex);
        // Recorded before any answer is made, so a test that has received its response will find
        // the request here.
        state.requests.push_back(std::move(recorded));
        // Copied out so that it can be played without the lock. A long delay or stall then leaves
        // other requests free, and clearing the scripts does not disturb an answer under way.
        if (const auto found = state.scripts.find({route.method, route.path}); found != state.scripts.end())
          script = found->second;
      }
      // A script takes the place of the handler entirely, so nothing in the state changes beyond
      // the recorded request.
      if (script) return play(*script, state.stopping, res);
      if (route.handler == nullptr) return res.set_content(route.fixed, "application/json");
      // Handlers get null for a body that is empty or not valid JSON, and decide for themselves
      // whether that is an error.
      auto body = json_policy::parse(req.body);
      route.handler(state, body ? *body : Json(nullptr), req, res);
    };
    const std::string_view method = route.method;
    if (method == "GET") {
      state.server.Get(route.path, handle);
    } else if (method == "POST") {
      state.server.Post(route.path, handle);
    } else if (method == "PATCH") {
      state.server.Patch(route.path, handle);
    } else if (method == "PUT") {
      state.server.Put(route.path, handle);
    } else {
      // Reached for DELETE, the one remaining method in the table. A row with another method would
      // be registered as DELETE too, so a new method needs its own branch.
      state.server.Delete(route.path, handle);
    }
  }
  // Each answer goes out as soon as it is written: without this, a body written
  // after its head waits for the ACK of the head, which the client delays.
  state.server.set_tcp_nodelay(true);
  // Port 0 lets the system pick a free port. With a fixed one, the result is that number, or -1
  // when it cannot be bound.
  state.port =
      state.options.port == 0
          ? state.server.bind_to_any_port(state.options.host)
          : (state.server.bind_to_port(state.options.host, state.options.port) ? state.options.port : -1);
  if (state.port <= 0) return;
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  // Waits until the server is accepting, so the caller can send requests or stop it as soon as the
  // constructor returns.
  while (!state.server.is_running())
    std::this_thread::sleep_for(1ms);
  if (state.options.say) {
    state.options.say(fmt::format("fake Corvi-Server on {}", base_url()));
    state.options.say(
        fmt::format("demo account: {}  password: {}", state.options.demo_email, state.options.demo_code));
  }
}

// Joins the listening thread before the state is released. After an earlier stop() there is
// nothing left to join.
FakeCorviServer::~FakeCorviServer() {
  stop();
}

// Tells whether the port was bound at the start; stop() does not change it.
bool FakeCorviServer::running() const {
  return state_->port > 0;
}

int FakeCorviServer::port() const {
  return state_->port;
}

std::string FakeCorviServer::base_url() const {
  return fmt::format("http://{}:{}", state_->options.host, state_->port);
}

const std::string& FakeCorviServer::demo_code() const {
  return state_->options.demo_code;
}

// The path must be the pattern text of a table row, since that is what requests are looked up by.
// A script replaces an earlier one for the same pair and stays in force until clear_scripts().
void FakeCorviServer::script(const std::string& method, const std::string& path, Script script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[{method, path}] = std::move(script);
}

void FakeCorviServer::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
}

// Gives the account the same starting grant as registration, but without an HTTP request and
// without the checks on e-mail and password. An account already stored under this e-mail is
// replaced.
std::string FakeCorviServer::add_account(const std::string& email, const std::string& password) {
  std::lock_guard lock(state_->mutex);
  Account account{
      .id = fmt::format("user_{}", state_->accounts.size() + 1), .email = email, .password = password};
  state_->book(account, kStartingCredits, "alpha_grant");
  return (state_->accounts[email] = std::move(account)).id;
}

// Issues a real session for the demo account without a login, so requests() shows no trace of it.
std::string FakeCorviServer::issue_session_json() {
  std::lock_guard lock(state_->mutex);
  return json_policy::canonical(state_->issue_session(state_->accounts.at(state_->options.demo_email)));
}

// Some names have a meaning to the handlers: "model.glb" is the file later 3D jobs get,
// "vadudoze/<id>/<version>.tar.gz" is a Skill's archive and "vadudoze/<id>/cover" its picture.
void FakeCorviServer::put_object(const std::string& name, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->objects[name] = stored(std::move(bytes));
}

std::string FakeCorviServer::object_url(const std::string& name) const {
  return state_->object_url(name);
}

// Goes through the same settle() as the HTTP route, so paying an order credits its account here
// too. False means the order is unknown.
bool FakeCorviServer::set_order_status(const std::string& order_id, const std::string& status) {
  std::lock_guard lock(state_->mutex);
  return state_->settle(order_id, status);
}

std::string FakeCorviServer::last_order_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->orders.empty() ? "" : state_->orders.back().id;
}

// Returns a copy, so the caller can go through it while the server keeps recording.
std::vector<RecordedRequest> FakeCorviServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Compares concrete paths exactly, unlike script(), which takes a pattern: count
// "/api/images/jobs/img_1", not "/api/images/jobs/.+".
std::size_t FakeCorviServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      state_->requests, [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

// Blocks until listening ends, and returns at once when the thread was never started or has been
// joined already.
void FakeCorviServer::wait() {
  if (state_->thread.joinable()) state_->thread.join();
}

void FakeCorviServer::stop() {
  // The server's stop waits out connections kept alive: this process's client
  // lets go of its idle ones first.
  http::close_idle_connections();
  // Cancelled before the server is stopped, because stopping waits for running handlers, and one
  // in a scripted delay or stall would hold it up.
  state_->stopping.cancel();
  state_->server.stop();
  wait();
}

namespace {

// Writes the lowest byte first, as GLB requires, whatever the byte order of the machine: 2 becomes
// 02 00 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

// Builds a binary glTF file: a 12-byte header, a JSON chunk and, when `binary` is not empty, a BIN
// chunk. Each chunk starts with its length and its type.
std::string glb(const std::string& gltf_json, const std::string& binary) {
  std::string json = gltf_json;
  // GLB chunks are aligned to four bytes and JSON is padded with spaces. A text of 10 bytes gets
  // 2, and one of 12 gets none because of the outer modulo.
  json.append((4 - json.size() % 4) % 4, ' ');
  std::string out = "glTF";
  put_u32(out, 2);
  put_u32(out, 0);  // the total, filled in below
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  out += "JSON" + json;
  if (!binary.empty()) {
    put_u32(out, static_cast<std::uint32_t>(binary.size()));
    // The length is given because the chunk type ends in a NUL byte, which would otherwise end the
    // string after three.
    out += std::string("BIN\0", 4) + binary;
  }
  std::string total;
  put_u32(total, static_cast<std::uint32_t>(out.size()));
  // Offset 8 follows the magic and the version. The total counts the header too: 12 bytes of JSON
  // and no binary make 12 + 8 + 12 = 32.
  out.replace(8, 4, total);
  return out;
}

std::string png() {
  static constexpr unsigned char kPixel[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
      0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The length is passed because the bytes contain zeros, and a string made from the pointer alone
  // would stop at the first.
  return std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel);
}

std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  // libarchive writes into this fixed buffer and cannot enlarge it, so there must be room for
  // everything: 64 KiB, plus 1024 bytes and the content for each file. One file of 200 bytes gives
  // 66760.
  std::size_t size = 1 << 16;
  for (const auto& [path, content] : files)
    size += 1024 + content.size();
  std::string buffer(size, '\0');
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  // No time in the gzip header: the same files give the same bytes, so a
  // digest named before a download still matches it a second later.
  archive_write_set_filter_option(writer, "gzip", "timestamp", nullptr);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto& [path, content] : files) {
    // No modification time is set on the entry, so the clock does not get into the archive this
    // way either.
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // Must be set before the header is written, since a tar header states the length of the data
    // that follows.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing flushes what the gzip filter still holds, so `used` is final only after this and the
  // buffer must not be trimmed earlier.
  archive_write_close(writer);
  archive_write_free(writer);
  buffer.resize(used);
  return buffer;
}

}  // namespace fake_corvi_server
