// The storage commands as the interface calls them: arguments, the save
// dialog and the clipboard through the application's own services.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/subprocess.h"
#include "framework/command.h"
#include "platform/clipboard.h"
#include "shell/corvi_desktop_lib.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// Stands in for the system clipboard and answers the same URL list on every call, so a test
// decides what clipboard_files finds.
class FakeClipboard final : public platform::Clipboard {
 public:
  explicit FakeClipboard(std::vector<std::string> urls) : urls_(std::move(urls)) {}
  Result<std::vector<std::string>> url_strings() override { return urls_; }

 private:
  std::vector<std::string> urls_;
};

// The application data folder of the headless app lies in a fresh folder.
class DataHome {
 public:
  // Initialised before the constructor body runs, so the folder's path exists when the variables
  // are set.
  TempDir dir{"corvi-storage-commands"};
  DataHome() {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    subprocess::keep_environment();
  }
};

// Member order matters here: home is declared before app, so the variables point at the temporary
// folder before the app is built, and, as members are destroyed in reverse, the folder outlives
// the app.
class StorageCommands : public ::testing::Test {
 protected:
  DataHome home;
  test_support::HeadlessApp app{*corvi_desktop_lib::builder({}), corvi_desktop_lib::context(),
                                corvi_desktop_lib::on_run_event};

  Result<Json> call(const std::string& name, Json args) { return app.invoke("main", name, std::move(args)); }
  fs::path app_data() const { return *app.handle().paths().app_data_dir(); }
};

TEST_F(StorageCommands, ImportFromPlainArguments) {
  // The bytes 104 and 105 are "hi" in ASCII, which is why the size is 2 and both the preview and
  // the stored file must read "hi".
  const auto imported =
      call("import_composer_attachments", Json{{"attachments", Json::array({Json{{"id", "a"},
                                                                                 {"name", "n.txt"},
                                                                                 {"mimeType", nullptr},
                                                                                 {"size", 2},
                                                                                 {"bytes", {104, 105}}}})}});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->at("attachments").at(0).at("textPreview"), "hi");
  // An attachment is stored under its id and then its name, here attachments/a/n.txt.
  EXPECT_EQ(read_file(app_data() / "attachments" / "a" / "n.txt"), "hi");
  const auto stats = call("attachment_cache_stats", Json::object());
  EXPECT_EQ(stats->dump(), R"({"sizeBytes":2,"fileCount":1})");
  // An entry with only an id is refused, and the message names the argument, the command and the
  // missing field.
  EXPECT_EQ(
      call("import_composer_attachments", Json{{"attachments", Json::array({Json{{"id", "a"}}})}}).error(),
      "invalid argument `attachments` of command `import_composer_attachments`: missing field `name`");
  const auto deleted =
      call("delete_composer_attachment",
           Json{{"request", Json{{"localPath", (app_data() / "attachments" / "a" / "n.txt").string()}}}});
  EXPECT_EQ(deleted->dump(), R"({"deleted":true})");
  EXPECT_EQ(call("clear_attachment_cache", Json{{"keepIds", Json::array()}})->dump(), "null");
}

TEST_F(StorageCommands, ExportThroughTheSaveDialog) {
  const Json request = {{"content", "# Notes"}, {"title", "Plan"}};
  // A null answer plays a dismissed dialog, which must come back as a successful call with
  // cancelled set, not as an error.
  app.controls().answer_next_dialog(nullptr);
  EXPECT_EQ(call("export_conversation_session", Json{{"request", request}})->dump(),
            R"({"cancelled":true,"ok":false})");

  TempDir chosen{"corvi-export-target"};
  // The chosen name has no extension, so "mine" must be written, and reported, as "mine.md".
  app.controls().answer_next_dialog((chosen / "mine").string());
  const auto written = call("export_conversation_session", Json{{"request", request}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->dump(), Json({{"ok", true}, {"path", (chosen / "mine.md").string()}}).dump());
  EXPECT_EQ(read_file(chosen / "mine.md"), "# Notes");

  // A target inside the exports folder is written without asking.
  Json silent = request;
  // No dialog answer is queued for this call. The name "quiet" gains .md just as a name from the
  // dialog does.
  silent["targetPath"] = (app_data() / "exports" / "quiet").string();
  const auto quiet = call("export_conversation_session", Json{{"request", silent}});
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->at("path"), (app_data() / "exports" / "quiet.md").string());
  EXPECT_EQ(call("export_conversation_session", Json{{"request", Json{{"title", "t"}}}}).error(),
            "invalid argument `request` of command `export_conversation_session`: missing field `content`");
}

// Loads and listings reach a page as the stored text and in-process callers
// as the value it reads as; a byte array is never taken for such a text.
TEST_F(StorageCommands, ConversationsAnswerTheirStoredText) {
  // Here updatedAt comes before id, and below type comes before n, while the expected texts hold
  // the keys in alphabetical order.
  const Json meta = {{"updatedAt", "2024-01-01T00:00:00.000Z"}, {"id", "c"}};
  // Revision 0 goes with a conversation not stored yet; the save answers 1, the revision that the
  // load and the listing then report.
  ASSERT_EQ(call("save_conversation", Json{{"id", "c"},
                                           {"account", nullptr},
                                           {"revision", 0},
                                           {"meta", meta},
                                           {"keep", 0},
                                           {"events", Json::array({Json{{"type", "a"}, {"n", 1.5}}})}})
                .value(),
            1);
  const auto loaded = call("load_conversation", Json{{"id", "c"}, {"account", nullptr}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->dump(),
            R"({"events":[{"n":1.5,"type":"a"}],"meta":{"id":"c","updatedAt":"2024-01-01T00:00:00.000Z"},)"
            R"("revision":1})");
  EXPECT_EQ(call("list_conversations", Json{{"account", nullptr}})->dump(),
            R"([{"meta":{"id":"c","updatedAt":"2024-01-01T00:00:00.000Z"},"revision":1}])");
  EXPECT_EQ(call("load_conversation", Json{{"id", "d"}, {"account", nullptr}}).error(),
            "conversation_not_found");

  // The extra spaces would be lost if the text were parsed and dumped again, so equality shows
  // that it passes through unchanged.
  const std::string stored = R"({"events":[ {"b":1,"a":2} ]})";
  EXPECT_EQ(framework::answer_text(framework::raw_json(stored)), stored);
  const Json bytes = Json::binary({1, 2});
  // A plain byte array yields no raw text, so answer_text has to give the ordinary dump instead.
  EXPECT_FALSE(framework::raw_text(bytes).has_value());
  EXPECT_EQ(framework::answer_text(bytes), bytes.dump());
}

TEST_F(StorageCommands, DiagnosticsAndClipboard) {
  const auto bundle =
      call("export_system_logs", Json{{"request", Json{{"settings", Json{{"refreshToken", "r"}}}}}});
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string written = read_file(fs::path(bundle->at("path").get<std::string>()));
  EXPECT_NE(written.find("\"refreshToken\": \"[redacted]\""), std::string::npos) << written;
  // The search includes the quotes because a bare r also occurs in words such as refreshToken.
  EXPECT_EQ(written.find("\"r\""), std::string::npos);
  // Only the start of the message is compared, which leaves open how a number given as sessionId
  // is described.
  EXPECT_TRUE(call("export_system_logs", Json{{"request", Json{{"sessionId", 1}}}})
                  .error()
                  .starts_with("invalid argument `request` of command `export_system_logs`: "));

  TempDir pasted{"corvi-pasted"};
  // The content "ab" is no PNG image, so the image/png expected below cannot come from the bytes.
  test_support::write_file(pasted / "a.png", "ab");
  app.handle().manage<platform::Clipboard>(
      std::make_shared<FakeClipboard>(std::vector<std::string>{"file://" + (pasted / "a.png").string()}));
  const auto listed = call("clipboard_files", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at(0).at("mimeType"), "image/png");
  // The file's bytes come back as a JSON array of numbers: "a" is 97 and "b" is 98.
  EXPECT_EQ(call("read_clipboard_file", Json{{"path", (pasted / "a.png").string()}})->dump(), "[97,98]");
}

}  // namespace
