/*
 * Drives three steps of pasting files: clipboard URL strings become local paths, paths are listed
 * with name, size and type, and one requested path is read back against the list of pasted ones. A
 * fake clipboard supplies the URLs or a failure, so no desktop session is needed. Expected
 * outcomes sit in tables as text, either a result or the exact error message, so a change of
 * wording fails here just as a change of behaviour does. The listing and reading tests build their
 * files in a temporary folder.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage/clipboard_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// What a desktop session's clipboard would hold.
class FakeClipboard final : public platform::Clipboard {
 public:
  // Takes a whole Result and not just a list, so the same class can play a clipboard with content
  // and one that cannot be read.
  explicit FakeClipboard(Result<std::vector<std::string>> urls) : urls_(std::move(urls)) {}
  Result<std::vector<std::string>> url_strings() override { return urls_; }

 private:
  Result<std::vector<std::string>> urls_;
};

Result<std::vector<fs::path>> pasted(std::vector<std::string> urls) {
  FakeClipboard clipboard(std::move(urls));
  return clipboard_files::native_paths(clipboard);
}

// Flattens a result to one comparable string: the error text, or the paths in order with ";" after
// each. Two paths give "/a;/b;" and an empty list gives "", so both order and dropped duplicates
// show.
std::string text_of(const Result<std::vector<fs::path>>& paths) {
  if (!paths) return paths.error();
  std::string out;
  for (const fs::path& path : *paths)
    out += path.string() + ";";
  return out;
}

TEST(ClipboardFiles, FileUrlsBecomeLocalPathsOnce) {
  const struct {
    std::vector<std::string> urls;
    std::string paths;
  } cases[] = {
      {{}, ""},
      {{"https://example.com/a.png", "just text", "mailto:x@y"}, ""},
      {{"file:///tmp/a%20b.png", "file:///tmp/a%20b.png", "file:///tmp//a%20b.png"}, "/tmp/a b.png;"},
      {{"file://localhost/tmp/c.mov", "file:///tmp/d"}, "/tmp/c.mov;/tmp/d;"},
      {{"file:///b", "file:///a/", "file:///b", "file:///c", "file:///a", "file:///a/./x"},
       "/b;/a/;/c;/a/x;"},
      {{"file:///tmp/e", "file://server/share/f"}, "Invalid clipboard file URL"},
      {{"file:///tmp/%00x"}, "Invalid clipboard file URL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(pasted(c.urls)), c.paths) << (c.urls.empty() ? "" : c.urls.front());

  FakeClipboard broken(fail("Cannot decode clipboard file URL."));
  EXPECT_EQ(clipboard_files::native_paths(broken).error(), "Cannot decode clipboard file URL.");
}

TEST(ClipboardFiles, ListingNamesSizesAndTypes) {
  TempDir dir{"corvi-clipboard"};
  write_file(dir / "clip.MOV", "12345");
  write_file(dir / "shot.PNG", "1");
  fs::create_directory(dir / "folder");
  // gone.pdf is never created: a missing file still gets an entry, with size 0 and a type taken
  // from its extension, and does not fail the list.
  const std::vector<fs::path> paths = {dir / "clip.MOV", dir / "shot.PNG", dir / "folder", dir / "gone.pdf"};
  const auto listed = clipboard_files::list(paths);
  ASSERT_TRUE(listed) << listed.error();
  // Comparing the dumped text also pins the form of the number: 5 and 5.0 are equal as JSON values
  // but print differently.
  EXPECT_EQ(listed->at(0).dump(), Json({{"path", (dir / "clip.MOV").string()},
                                        {"name", "clip.MOV"},
                                        {"size", 5},
                                        {"mimeType", "video/quicktime"}})
                                      .dump());
  EXPECT_EQ(listed->at(1).at("mimeType"), "image/png");
  EXPECT_EQ(listed->at(2).at("name"), "folder");
  // A folder's size depends on the file system, so the expected number comes from stat and not
  // from a constant.
  struct stat folder {};
  ASSERT_EQ(::stat((dir / "folder").c_str(), &folder), 0);
  EXPECT_EQ(listed->at(2).at("size"), folder.st_size);
  EXPECT_EQ(listed->at(2).at("mimeType"), "application/octet-stream");
  EXPECT_EQ(listed->at(3).at("size"), 0);
  EXPECT_EQ(listed->at(3).at("mimeType"), "application/pdf");
  EXPECT_EQ(clipboard_files::list({fs::path("/")}).error(), "Pasted file has no name");
  // A path that is not UTF-8 fails the listing rather than naming another file.
  EXPECT_EQ(clipboard_files::list({dir / "clip.MOV", dir / "caf\xE9.mov"}).error(),
            "path contains invalid UTF-8 characters");
}

TEST(ClipboardFiles, ReadsOnlyWhatIsStillPasted) {
  TempDir dir{"corvi-clipboard"};
  // Exactly kMaxBytes must pass and one byte more must fail, which pins the comparison at its
  // edge.
  const std::string limit(clipboard_files::kMaxBytes, 'a');
  write_file(dir / "limit", limit);
  write_file(dir / "over", limit + "b");
  write_file(dir / "empty", "");
  fs::create_directory(dir / "folder");
  // gone is on the list but not on disk, so it reaches the stat error. other is on neither and
  // gets the clipboard message, which shows that membership is decided before the disk is asked.
  const std::vector<fs::path> paths = {dir / "limit", dir / "over", dir / "empty", dir / "folder",
                                       dir / "gone"};
  const std::string slashes = dir.path().string() + "//limit";
  const struct {
    std::string requested;
    std::string outcome;  // the error, or the size read
  } cases[] = {
      {(dir / "limit").string(), std::to_string(limit.size())},
      {slashes, std::to_string(limit.size())},
      {(dir / "empty").string(), "0"},
      {(dir / "over").string(), "Attachment is larger than 25 MB."},
      {(dir / "folder").string(), "Only files can be attached."},
      {(dir / "gone").string(), "Cannot stat pasted file: No such file or directory"},
      {(dir / "LIMIT").string(), "File is no longer on the clipboard. Copy it again."},
      {(dir / "other").string(), "File is no longer on the clipboard. Copy it again."},
  };
  for (const auto& c : cases) {
    const auto content = clipboard_files::read_pasted_file(paths, c.requested, {});
    EXPECT_EQ(content ? std::to_string(content->size()) : content.error(), c.outcome) << c.requested;
  }
}

// A paste attaches only what an agent's copy could carry out: nothing from a
// hidden folder of home (also through a link), the application's data wherever
// that folder lies (its attachments excepted), /proc, nor a hidden file, key
// or credentials file anywhere.
TEST(ClipboardFiles, ReadsNoSecret) {
  TempDir dir{"corvi-clipboard"};
  const fs::path home = fs::canonical(dir.path()) / "me";
  const fs::path data = home / "data" / "app.corvi.desktop";
  for (const fs::path& file : {home / ".ssh" / "id_rsa", home / "docs" / "id_rsa", home / "docs" / ".env",
                               home / "docs" / "server.pem", home / "docs" / "report.pdf",
                               data / "auth" / "corvi-session.json", data / "attachments" / "a.png"}) {
    fs::create_directories(file.parent_path());
    write_file(file, "x");
  }
  // The link has a harmless name and folder, yet the expected answer is the key message: the rules
  // must judge the target, not the name that was pasted.
  fs::create_symlink(home / ".ssh" / "id_rsa", home / "docs" / "photo.png");
  const std::string hidden = "Copy sources inside hidden folders of the home folder are not allowed.";
  const std::string key = "Keys and credentials files cannot be attached.";
  const struct {
    fs::path path;
    std::string outcome;  // the error, or "read"
  } cases[] = {
      {home / ".ssh" / "id_rsa", key},
      {home / "docs" / "photo.png", key},
      {home / "docs" / "id_rsa", key},
      {home / "docs" / "server.pem", key},
      {home / "docs" / ".env", "Hidden files cannot be attached."},
      {data / "auth" / "corvi-session.json",
       "The application's own data cannot be copied or attached, only its attachments and generated media."},
      {"/proc/self/status", "Files of the system folders /proc, /sys and /dev cannot be copied or attached."},
      {home / "docs" / "report.pdf", "read"},
      {data / "attachments" / "a.png", "read"},
  };
  // notes.txt is neither a hidden name nor a key, so only the hidden .ssh folder two levels up can
  // refuse it. id_rsa in .ssh cannot show this, because the key message wins there.
  fs::create_directories(home / ".ssh" / "keys");
  write_file(home / ".ssh" / "keys" / "notes.txt", "x");
  // Each path is put on the pasted list first, so a refusal below comes from the source rules and
  // not from the membership check.
  std::vector<fs::path> paths = {home / ".ssh" / "keys" / "notes.txt"};
  for (const auto& c : cases)
    paths.push_back(c.path);
  const source_rules::Places places{.home = home, .app_data = data};
  EXPECT_EQ(clipboard_files::read_pasted_file(paths, (home / ".ssh" / "keys" / "notes.txt").string(), places)
                .error(),
            hidden);
  for (const auto& c : cases) {
    const auto content = clipboard_files::read_pasted_file(paths, c.path.string(), places);
    EXPECT_EQ(content ? "read" : content.error(), c.outcome) << c.path;
  }
}

}  // namespace
