// The composer's input in corvi-desktop's real window, with WebKitGTK's own
// editing: a Skill taken from the slash menu becomes a chip and Ctrl+Z takes
// it back; a PNG file copied to the GTK clipboard as a file URL and pasted
// becomes an attachment that reaches the fake Corvi-Server, whose copy lies
// in the attachment folder until its chip is removed.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

// This test owns the GTK clipboard itself; the toolkit keeps caches until exit.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" CORVI_LSAN_SUPPRESSIONS;
}

namespace {

namespace fs = std::filesystem;
using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::read_file;
using test_support::shown;
using test_support::TempDir;
using test_support::write_file;

// WebDriver key codes: modifiers stay down until the null key.
constexpr const char* kEnter = "\xEE\x80\x87";    // U+E007
constexpr const char* kControl = "\xEE\x80\x89";  // U+E009
constexpr const char* kRelease = "\xEE\x80\x80";  // U+E000

std::string with_control(const std::string& key) {
  return std::string(kControl) + key + kRelease;
}

// Owns the desktop session's clipboard with one file URL as "text/uri-list",
// as a file manager's copy does, from a thread running its own GTK loop.
class FileUrlClipboard {
 public:
  explicit FileUrlClipboard(std::string url) : url_(std::move(url)), thread_([this] { run(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return owned_.has_value(); });
  }
  ~FileUrlClipboard() {
    if (*owned_) g_idle_add(&FileUrlClipboard::quit, nullptr);
    thread_.join();
  }
  bool owned() const { return *owned_; }

 private:
  void run() {
    bool owned = gtk_init_check(nullptr, nullptr);
    static GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    if (owned)
      owned = gtk_clipboard_set_with_data(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &target, 1, &FileUrlClipboard::give,
          +[](GtkClipboard*, gpointer) {}, this);
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
    }
    changed_.notify_all();
    if (owned) gtk_main();
  }
  static gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  static void give(GtkClipboard*, GtkSelectionData* data, guint, gpointer self) {
    gchar* urls[] = {const_cast<gchar*>(static_cast<FileUrlClipboard*>(self)->url_.c_str()), nullptr};
    gtk_selection_data_set_uris(data, urls);
  }

  std::string url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> owned_;
  std::thread thread_;
};

class ComposerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    session_ = test_support::start_session(folders_);
    ASSERT_TRUE(session_);
    // A signed-in account against the stand-in server, as after an earlier sign-in.
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
    editor_ = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
    ASSERT_FALSE(editor_.empty());
  }

  Json editor_text() {
    return session_
        ->execute(
            "return document.querySelector('[data-testid=composer-editor]').editor.getText({ blockSeparator: "
            "'\\n' })")
        .value_or(Json("unreadable"));
  }
  Json count(const std::string& css) {
    return session_->execute("return document.querySelectorAll(arguments[0]).length", Json::array({css}))
        .value_or(Json(-1));
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "composer.user@corvi.local"}};
  PrivateFolders folders_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  std::string editor_;
};

TEST_F(ComposerWindow, ASkillFromTheSlashMenuBecomesAChipAndCtrlZTakesItBack) {
  ASSERT_TRUE(session_->type(editor_, "Ease /keyf"));
  ASSERT_FALSE(
      shown(*session_, "[data-testid=composer-skill-slash-menu] [role=option][aria-selected=true]").empty());
  ASSERT_TRUE(session_->type(editor_, kEnter));
  ASSERT_FALSE(shown(*session_, "[data-testid=composer-skill-chip]").empty());
  EXPECT_EQ(editor_text(), Json("Ease /[Skill](Keyframe Easing) "));

  ASSERT_TRUE(session_->type(editor_, with_control("z")));
  EXPECT_EQ(poll_for(Json(0), [&] { return count("[data-testid=composer-skill-chip]"); }), Json(0));
  EXPECT_EQ(editor_text().get<std::string>().find("/[Skill]"), std::string::npos) << editor_text();
  test_support::save_screenshot(*session_, "corvi-desktop-composer-undo.png");
}

TEST_F(ComposerWindow, APngCopiedAsAFileUrlIsAttachedUploadedAndRemovedWithItsCopy) {
  TempDir files{"corvi-composer-paste"};
  const fs::path picture = files / "frame.png";
  write_file(picture, fake_corvi_server::png());
  FileUrlClipboard clipboard("file://" + picture.string());
  ASSERT_TRUE(clipboard.owned());

  ASSERT_TRUE(session_->type(editor_, with_control("v")));
  ASSERT_FALSE(shown(*session_, "[data-testid=attachment-chip][data-status=available]").empty());
  EXPECT_EQ(editor_text(), Json("")) << "the pasted path is not typed";
  EXPECT_EQ(server_.count("POST", "/api/attachments/presign"), 1u);

  // The imported copy, privately under the application's attachment folder.
  const auto copy = [&] {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folders_.home.path(), error), end; !error && it != end;
         it.increment(error))
      if (it->path().filename() == "frame.png" &&
          it->path().parent_path().parent_path().filename() == "attachments")
        return it->path();
    return fs::path();
  };
  const fs::path imported = copy();
  ASSERT_FALSE(imported.empty());
  EXPECT_EQ(read_file(imported), fake_corvi_server::png());

  const std::string remove =
      shown(*session_, "[data-testid=attachment-chip] button[aria-label='Remove frame.png']");
  ASSERT_TRUE(session_->click(remove));
  EXPECT_EQ(poll_for(Json(false), [&] { return Json(fs::exists(imported)); }), Json(false));
  EXPECT_EQ(count("[data-attachment-id]"), Json(0));
}

}  // namespace
