// Direct attachment uploads against the fake Corvi-Server and its object store.
#include <gtest/gtest.h>

#include <thread>

#include "backend/backend_app.h"
#include "media/attachment_upload.h"
#include "storage/attachment_store.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_corvi_server::Script;

// The member is constructed before the constructor body runs, so apply() works on a finished
// temporary home. A fixture that holds this as its first member has the home applied before its
// later members are constructed.
struct Home {
  Home() { home.apply(); }
  test_support::TempHome home;
};

// Each test writes a file into the attachment store, uploads it through the app and then reads two
// records: the events the app emitted and the requests the fake server received. The fake plays
// both parts, so one request list holds the presign, the transfer under /objects/ and the
// completion, in order of arrival.
class DirectUpload : public ::testing::Test {
 protected:
  // Only app_ is named here, but home_ and server_ are declared before it and so already exist
  // when the app is built.
  DirectUpload()
      : app_(*corvi_desktop_lib::builder(), corvi_desktop_lib::context(), corvi_desktop_lib::on_run_event) {}

  // A copy in the attachment store holding `size` bytes; its local path.
  std::string stored(std::size_t size, const std::string& name = "clip.bin") {
    // The folder comes from the running app, not from a fixed path, so the file lies where the
    // upload command looks for it. The upload refuses a path that leads to no file there.
    const fs::path path = *attachment_store::attachment_root(app_.handle()) / "a1" / name;
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    // The multiplier 7 is odd, so the pattern runs through all 256 byte values before it repeats,
    // zero and the high ones included; i = 37 gives 259, which is stored as 3. A transfer that
    // treated the content as text would not reproduce it.
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>(i * 7);
    test_support::write_file(path, bytes);
    return path.string();
  }
  Json config() const {
    return Json{{"baseUrl", server_.base_url()},
                {"installationId", "i"},
                {"modelId", "m"},
                {"authorizationToken", "tok"}};
  }
  Result<Json> upload(const std::string& local_path, Json extra = Json::object()) {
    Json request = {{"localPath", local_path}, {"filename", "clip.bin"}};
    // Keys in `extra` replace the defaults of the same name, which is how a test swaps the
    // filename for a bad one; other keys are added.
    request.update(extra);
    return app_.invoke("main", "backend_upload_attachment_direct",
                       Json{{"config", config()}, {"request", request}});
  }
  void presign_answers(Json answer) {
    server_.script("POST", "/api/attachments/presign", {.body = answer.dump()});
  }
  // Collects the byte counts of all uploads since the app was built, not just the latest one. A
  // test with several uploads has to allow for the earlier entries.
  std::vector<std::uint64_t> progress() const {
    std::vector<std::uint64_t> sent;
    for (const auto& event : app_.events()) {
      if (event.event == "corvi-attachment-upload-progress") sent.push_back(event.payload["sentBytes"]);
    }
    return sent;
  }
  // The list is cumulative as well: callers take back() for the latest transfer, or compare the
  // size before and after an upload.
  std::vector<fake_corvi_server::RecordedRequest> to_store() const {
    std::vector<fake_corvi_server::RecordedRequest> found;
    for (auto& request : server_.requests()) {
      if (request.path.starts_with("/objects/")) found.push_back(request);
    }
    return found;
  }
  // Gives every outcome a JSON form to compare. A structured error is parsed, a plain-text one
  // becomes a JSON string, and a success becomes "succeeded", so an upload that unexpectedly works
  // shows up as a mismatch instead of a read of an error that is not there.
  static Json error_of(const Result<Json>& result) {
    return result ? Json("succeeded") : json_policy::parse(result.error()).value_or(Json(result.error()));
  }

  // The order matters: members are built from top to bottom and destroyed in reverse, so the app
  // goes away while its server and home still exist.
  Home home_;
  fake_corvi_server::FakeCorviServer server_;
  test_support::HeadlessApp app_;
};

TEST_F(DirectUpload, StreamsTheFileInChunksThenCompletes) {
  const std::string path = stored(307'200);
  const auto answer = upload(path, {{"mimeType", "  image/png "}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["attachment"]["id"], "att_up_1");
  // Each event carries the running total, not the size of its chunk. Chunks are 131,072 bytes, so
  // 307,200 bytes make two full ones and a last one of 45,056.
  EXPECT_EQ(progress(), (std::vector<std::uint64_t>{131'072, 262'144, 307'200}));
  std::vector<Json> payloads;
  for (const auto& event : app_.events())
    if (event.event == "corvi-attachment-upload-progress") payloads.push_back(event.payload);
  EXPECT_EQ(payloads.front(), (Json{{"attachmentId", "att_up_1"},
                                    {"localPath", path},
                                    {"sentBytes", 131'072},
                                    {"totalBytes", 307'200}}));
  const auto sent = to_store();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].body, test_support::read_file(path));
  // The type was passed with blanks around it and arrives trimmed.
  EXPECT_EQ(sent[0].headers.at("content-type"), "image/png");
  EXPECT_EQ(sent[0].headers.at("x-upload-id"), "att_up_1");
  // The login token belongs to the server's own calls; the transfer to the object store must go
  // out without it.
  EXPECT_FALSE(sent[0].headers.contains("authorization"));
  // The presign is the first request of the upload and the completion the last. Both must name the
  // same digest, 64 hex digits for the 32 bytes of a SHA-256.
  const Json presign = Json::parse(server_.requests().front().body);
  EXPECT_EQ(presign["sizeBytes"], 307'200);
  EXPECT_EQ(presign["purpose"], "responses_input");
  EXPECT_EQ(presign["sha256"].get<std::string>().size(), 64U);
  EXPECT_EQ(Json::parse(server_.requests().back().body)["sha256"], presign["sha256"]);

  // An empty file: a declared length of 0, no event, no type for "file".
  ASSERT_TRUE(upload(stored(0, "empty.bin"), {{"mimeType", "file"}}));
  EXPECT_EQ(progress().size(), 3U);
  EXPECT_EQ(to_store().back().headers.at("content-length"), "0");
  EXPECT_FALSE(to_store().back().headers.contains("content-type"));
}

TEST_F(DirectUpload, FollowsThePresignAnswer) {
  const std::string path = stored(10);
  const std::string url = server_.object_url("uploads/att_x");
  // The cases fix how the answer is read. A lower-case "post" is accepted, while "patch" or no
  // method at all ends as PUT. The url and the id may each sit in a nested object. A value that is
  // present but unusable is not skipped: the number 5 in upload.url hides the good uploadUrl, and
  // a null attachmentId hides the good attachment.id. A url on another host is refused.
  const struct {
    Json presign;
    std::string expected;  // the method used, or the error message
  } cases[] = {
      {{{"attachmentId", "att_x"}, {"uploadUrl", url}, {"method", "post"}}, "POST"},
      {{{"attachmentId", "att_x"}, {"upload", {{"url", url}, {"method", "patch"}}}}, "PUT"},
      {{{"attachment", {{"id", "att_x"}}}, {"uploadUrl", url}}, "PUT"},
      {{{"attachmentId", "att_x"}, {"uploadUrl", url}, {"upload", {{"url", 5}}}},
       "presign response has no upload url"},
      {{{"attachmentId", nullptr}, {"attachment", {{"id", "att_x"}}}, {"uploadUrl", url}},
       "presign response has no attachment id"},
      {{{"attachmentId", "att_x"}, {"uploadUrl", "http://example.com/put"}},
       "presign response upload url is not allowed"},
  };
  for (const auto& c : cases) {
    presign_answers(c.presign);
    // to_store() keeps the transfers of the earlier cases, so each case is judged by the
    // difference.
    const std::size_t before = to_store().size();
    const auto answer = upload(path);
    if (c.expected == "POST" || c.expected == "PUT") {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(to_store().back().method, c.expected) << c.presign;
    } else {
      EXPECT_EQ(error_of(answer)["message"], c.expected) << c.presign;
      EXPECT_EQ(error_of(answer)["code"], "invalid_response");
    }
    // Only the missing id is found out after the transfer.
    EXPECT_EQ(to_store().size() - before, c.expected == "presign response has no attachment id" ||
                                                  c.expected == "POST" || c.expected == "PUT"
                                              ? 1U
                                              : 0U);
  }
}

TEST_F(DirectUpload, RefusalsOfTheServerAndTheStore) {
  const std::string path = stored(10);
  // Being a 5xx is not enough to be worth another try: 503 is marked retryable, 501 is not.
  for (const auto& [status, retryable] : {std::pair{403, false}, {501, false}, {503, true}}) {
    server_.script("PUT", "/objects/.+", {.status = status, .body = "no"});
    const Json error = error_of(upload(path));
    EXPECT_EQ(error["code"], "upload_failed");
    EXPECT_EQ(error["message"], fmt::format("object storage rejected the upload ({}).", status));
    EXPECT_EQ(error["status"], status);
    EXPECT_EQ(error["retryable"], retryable) << status;
  }
  // Without this the rejecting PUT script would stay in force for the uploads below.
  server_.clear_scripts();

  // A server without presigned uploads says so, and nothing is sent.
  for (const Script& presign : {Script{.status = 501, .body = R"({"code":"x"})"},
                                Script{.status = 400, .body = R"({"code":"not_implemented"})"}}) {
    server_.script("POST", "/api/attachments/presign", presign);
    const std::size_t before = to_store().size();
    // Either a 501 with any code or a 400 with the code not_implemented counts as missing support.
    // The command then succeeds with ok set to false, so callers must look at the value and not
    // just at whether there was an error.
    EXPECT_EQ(*upload(path), (Json{{"ok", false}, {"presignSupported", false}}));
    EXPECT_EQ(to_store().size(), before);
  }
  server_.clear_scripts();

  // A name of dots and blanks counts as empty. The text is searched for, not compared, because the
  // error may hold more than this message.
  EXPECT_EQ(
      upload(path, {{"filename", " .. "}}).error().find("attachment filename is empty") != std::string::npos,
      true);
  EXPECT_EQ(upload(path + ".missing").error(), "attachment was not found in the Corvi attachments folder");
}

TEST_F(DirectUpload, TheTransferLimitIsASetting) {
  const std::string path = stored(10);
  // The store holds its answer back for 2 s, far beyond the 100 ms allowed below, so the limit is
  // sure to strike first. The function is called directly because the limits are an argument of
  // its own, not a part of the request.
  server_.script("PUT", "/objects/.+", {.head_delay = 2s});
  const auto request = attachment_upload::BackendAttachmentDirectUploadRequest::from_json(
      Json{{"localPath", path}, {"filename", "clip.bin"}});
  const auto answer = attachment_upload::backend_upload_attachment_direct(
      app_.handle(), *backend_client::BackendCommandConfig::from_json(config()), *request, {.total = 100ms});
  EXPECT_EQ(error_of(answer)["code"], "request_timeout");
}

TEST_F(DirectUpload, ACancelledUploadSendsNothingFurther) {
  const std::string path = stored(10);
  const auto request = attachment_upload::BackendAttachmentDirectUploadRequest::from_json(
      Json{{"localPath", path}, {"filename", "clip.bin"}});
  const auto settings = *backend_client::BackendCommandConfig::from_json(config());
  // Cancelled while the object store keeps the transfer waiting.
  server_.script("PUT", "/objects/.+", {.head_delay = 60s});
  CancelToken cancel;
  // The thread waits until the fake has recorded the PUT before it cancels, so the cancellation
  // hits a transfer under way and not the presign. The 60 s delay keeps that transfer open in the
  // meantime.
  std::thread canceller([&] {
    EXPECT_TRUE(test_support::eventually([&] { return !to_store().empty(); }));
    cancel.cancel();
  });
  const auto answer =
      attachment_upload::backend_upload_attachment_direct(app_.handle(), settings, *request, {}, &cancel);
  // The thread uses the token and the fixture by reference, so it has to end before the test goes
  // on to reuse the token.
  canceller.join();
  EXPECT_EQ(error_of(answer), "attachment upload cancelled");
  // Already cancelled: not even the presign goes out.
  const std::size_t before = server_.requests().size();
  // The same token is passed again and is still cancelled; nothing resets it between the calls.
  EXPECT_EQ(error_of(attachment_upload::backend_upload_attachment_direct(app_.handle(), settings, *request,
                                                                         {}, &cancel)),
            "attachment upload cancelled");
  EXPECT_EQ(server_.requests().size(), before);
  // This covers both uploads: neither may report itself complete to the server.
  for (const auto& sent : server_.requests())
    EXPECT_FALSE(sent.path.ends_with("/complete")) << sent.path;
}

}  // namespace
