/*
 * Follows attachment copies through their life in a temporary store: an import checks and writes
 * them, the store functions look up, read, resolve and delete them by path, and the cache
 * functions count and clear them. The Attachments fixture gives each test its own folder, root and
 * locks, and its copy helper runs a real import, so later steps act on what an import leaves
 * behind. Two tests do without the fixture, one for text previews and one for reading requests
 * from JSON. Refusals are compared by exact text, so rewording a message breaks a test here.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "files/private_files.h"
#include "storage/attachment_cache.h"
#include "storage/attachment_import.h"
#include "storage/attachment_store.h"
#include "support/link_swap.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using attachment_import::Request;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The span is a view without a copy, so the text must outlive it. String literals always do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The declared size is taken from the bytes and therefore agrees with them; a test that needs a
// mismatch changes size afterwards.
Request request(std::string id, std::string name, std::span<const std::uint8_t> bytes,
                std::optional<std::string> type = std::nullopt) {
  return {.id = std::move(id),
          .name = std::move(name),
          .mime_type = std::move(type),
          .size = bytes.size(),
          .bytes = bytes};
}

class Attachments : public ::testing::Test {
 protected:
  TempDir dir{"corvi-attachments"};
  // This names the folder without creating it, which lets tests check that a refused import or a
  // count leaves no root behind. It is derived from dir and must stay declared after it.
  fs::path root = attachment_store::root_in(dir.path());
  store_lock::Locks locks;

  // The import receives the parent folder and finds the store root in it by itself, unlike the
  // store and cache functions, which are given root.
  Result<Json> import(std::vector<Request> requests) {
    return attachment_import::import(locks, dir.path(), requests);
  }
  // A copy in the store, as the import writes it.
  fs::path copy(const std::string& id, const std::string& name, std::string_view content = "x") {
    const auto imported = import({request(id, name, bytes_of(content))});
    EXPECT_TRUE(imported) << imported.error();
    return fs::path(imported->at("attachments").at(0).at("localPath").get<std::string>());
  }
};

// Both the declared size and the real byte count are held to the limit. A declared size within it
// does not excuse one byte too many, and an oversized declaration is refused even with three bytes
// behind it. Only when both fit are they compared, as with 10 declared against 9 present.
TEST_F(Attachments, SizeLimitAndChangedContent) {
  std::vector<std::uint8_t> big(attachment_import::kMaxBytes + 1, 'a');
  // A view of all but the last byte of big, so one buffer serves the case at the limit and the
  // cases just over it.
  const std::span<const std::uint8_t> limit(big.data(), attachment_import::kMaxBytes);
  const std::string larger =
      "Attachment 'f' is larger than 25 MB. Large media support packages need the Corvi-Server upload flow.";
  const struct {
    std::uint64_t size;
    std::span<const std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {attachment_import::kMaxBytes, limit, ""},
      {attachment_import::kMaxBytes + 1, big, larger},
      {attachment_import::kMaxBytes, big, larger},
      {attachment_import::kMaxBytes + 1, bytes_of("abc"), larger},
      {10, bytes_of("123456789"), "Attachment 'f' changed while importing. Please attach it again."},
  };
  for (const auto& c : cases) {
    Request item = request("id", "f", c.bytes);
    // Replaces the size that request() took from the bytes, which is what creates the mismatches.
    item.size = c.size;
    std::vector<Request> items;
    items.push_back(std::move(item));
    const auto imported = import(std::move(items));
    EXPECT_EQ(imported ? "" : imported.error(), c.error) << c.size;
  }
  // Every case uses the same id and name, so this also shows that the refused ones did not
  // overwrite the copy from the first.
  EXPECT_EQ(fs::file_size(root / "id" / "f"), attachment_import::kMaxBytes);
}

// Nine items are one over the limit, and the count is checked before the root is created. An empty
// list is a valid import and does create it.
TEST_F(Attachments, MoreThanEightItemsCreateNothing) {
  std::vector<Request> items;
  for (int i = 0; i < 9; ++i)
    items.push_back(request(std::to_string(i), "f", bytes_of("x")));
  EXPECT_EQ(import(std::move(items)).error(), "Corvi can attach up to 8 files at once.");
  EXPECT_FALSE(fs::exists(root));
  const auto empty = import({});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"attachments":[]})");
  EXPECT_TRUE(fs::is_directory(root));
}

// The entry echoes id and name exactly as sent, while the path on disk is cleaned: the id is
// trimmed to "ab", and the slash and colon in the name become underscores.
TEST_F(Attachments, EntriesKeepTheRequestWhileTheCopyIsNamedSafely) {
  const auto imported = import({request(" ab ", "a/b:c.txt", bytes_of("\r\nhello\r\n"), "Text/Plain")});
  ASSERT_TRUE(imported) << imported.error();
  const Json& entry = imported->at("attachments").at(0);
  EXPECT_EQ(entry.at("id"), " ab ");
  EXPECT_EQ(entry.at("name"), "a/b:c.txt");
  EXPECT_EQ(entry.at("type"), "Text/Plain");
  // Five letters plus two CRLF pairs make 9 bytes; the preview is trimmed, but size and stored
  // file are not.
  EXPECT_EQ(entry.at("size"), 9);
  EXPECT_EQ(entry.at("textPreview"), "hello");
  EXPECT_EQ(entry.at("localPath"), (root / "ab" / "a_b_c.txt").string());
  EXPECT_EQ(entry.at("importedAt").get<std::string>().size(), 24u);
  EXPECT_EQ(read_file(root / "ab" / "a_b_c.txt"), "\r\nhello\r\n");
  // Copies are private to the user.
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "ab"), 0700u);
  EXPECT_EQ(mode_of(root / "ab" / "a_b_c.txt"), 0600u);

  // A percent-encoded slash is refused in either letter case, like a plain one, and a blank id has
  // nothing left once trimmed.
  for (const char* id : {"..", "a/b", "a%2Fb", "a%2fb", " "})
    EXPECT_EQ(import({request(id, "f", bytes_of("x"))}).error(),
              "Attachment id contains an unsafe path segment.")
        << id;
  // A name made of dots alone counts as empty.
  EXPECT_EQ(import({request("id", "...", bytes_of("x"))}).error(), "Attachment file name is empty.");
  // Without a MIME type the entry says "file"; the type is not derived from the .png extension.
  const auto untyped = import({request("id", "clip.png", bytes_of("x"))});
  EXPECT_EQ(untyped->at("attachments").at(0).at("type"), "file");
  EXPECT_TRUE(untyped->at("attachments").at(0).at("textPreview").is_null());
}

// Items are written in order and nothing is rolled back: a and b are on disk when ".." fails, and
// d is never reached.
TEST_F(Attachments, AFailureKeepsTheEarlierCopies) {
  std::vector<Request> items;
  for (const char* id : {"a", "b", "..", "d", "e"})
    items.push_back(request(id, "f", bytes_of("x")));
  EXPECT_FALSE(import(std::move(items)));
  EXPECT_TRUE(fs::exists(root / "a" / "f"));
  EXPECT_TRUE(fs::exists(root / "b" / "f"));
  EXPECT_FALSE(fs::exists(root / "d"));
}

// Either a textual type or a textual extension is enough, both without regard to case. Content
// with a NUL byte, invalid UTF-8 or nothing but whitespace gives no preview, and a lone carriage
// return inside the text is kept.
TEST(AttachmentPreview, TextualItemsOnly) {
  const std::string exact(12'000, 'x');
  // One character over the limit: the first 12,000 are kept and the marker is appended, whereas
  // the exact length passes unmarked.
  const std::string over = exact + "y";
  const struct {
    std::string type, name, content;
    std::optional<std::string> preview;
  } cases[] = {
      {"Text/Plain", "a", "hi", "hi"},
      {"image/png", "notes.TXT", "hi", "hi"},
      {"application/JSON", "a", " {} ", "{}"},
      {"file", "clip.png", "hi", std::nullopt},
      {"file", "a.md", exact, exact},
      {"file", "a.md", over, exact + "\n[Preview truncated by Corvi]"},
      {"file", "a.md", "\r\nhello\r\n", "hello"},
      {"file", "a.md", "a\rb", "a\rb"},
      {"file", "a.md", std::string("a\0b", 3), std::nullopt},
      {"file", "a.md", "\xff", std::nullopt},
      {"file", "a.md", " \n\t ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(attachment_import::text_preview(c.type, c.name, bytes_of(c.content)), c.preview) << c.name;
}

TEST(AttachmentArguments, BytesDecodedApartAreUsedInPlace) {
  // Only arrays at these paths are decoded to binary, so "extra", also an array of numbers, stays
  // an ordinary JSON array.
  static constexpr std::string_view kPaths[] = {attachment_import::kByteArrays};
  const std::string text =
      R"({"attachments":[{"id":"a","name":"n","size":3,"bytes":[1,2,255],"extra":[1]}]})";
  const auto args = json_policy::parse_with_byte_arrays(text, kPaths);
  ASSERT_TRUE(args) << args.error();
  EXPECT_TRUE(args->at("attachments").at(0).at("bytes").is_binary());
  EXPECT_TRUE(args->at("attachments").at(0).at("extra").is_array());
  const auto decoded = attachment_import::read_requests(args->at("attachments"));
  ASSERT_TRUE(decoded) << decoded.error();
  // Nothing was copied: the request's bytes point into args, which must therefore outlive the
  // decoded requests.
  EXPECT_TRUE(decoded->at(0).owned.empty());
  EXPECT_EQ(decoded->at(0).bytes.data(), args->at("attachments").at(0).at("bytes").get_binary().data());

  // The same arguments as plain JSON values, as a reader without byte paths gives them.
  const auto plain = attachment_import::read_requests(json_policy::parse(text)->at("attachments"));
  ASSERT_TRUE(plain) << plain.error();
  // An array of JSON numbers cannot be viewed as bytes, so on this route the values have to be
  // converted into storage apart from the JSON.
  EXPECT_TRUE(std::ranges::equal(plain->at(0).bytes, std::vector<std::uint8_t>{1, 2, 255}));

  // Each number must fit its target, so 256 is refused as a byte and -1 as a size, and a missing
  // field is named in the error.
  const struct {
    const char* text;
    std::string error;
  } refused[] = {
      {R"([{"id":"a","name":"n","size":1,"bytes":[256]}])", "invalid value: integer `256`, expected u8"},
      {R"([{"id":"a","name":"n","size":1}])", "missing field `bytes`"},
      {R"([{"id":"a","size":1,"bytes":[]}])", "missing field `name`"},
      {R"([{"id":"a","name":"n","size":-1,"bytes":[]}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"id":"a","name":"n","mimeType":1,"size":1,"bytes":[]}])",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : refused) {
    const auto requests = attachment_import::read_requests(*json_policy::parse(c.text));
    // The word "read" stands for success, so a case that is wrongly accepted fails with a clear
    // difference.
    EXPECT_EQ(requests ? "read" : requests.error(), c.error) << c.text;
  }
}

// A path is judged by where it resolves: the link lies inside the store but counts as outside
// because of its target. A path that does not exist is simply false, even outside the root. The
// row with the real file comes last because its deletion succeeds.
TEST_F(Attachments, LocalPathsAreConfinedToTheStore) {
  const fs::path file = copy("a", "f.txt");
  fs::create_directories(root / "folder");
  write_file(dir / "outside.txt", "o");
  fs::create_symlink(dir / "outside.txt", root / "a" / "link");
  const std::string outside = "refusing attachment outside the allowed root.";
  const struct {
    std::string path;
    std::string exists;   // "true", "false" or the error
    std::string deleted;  // "true", "false" or the error
  } cases[] = {
      {"", "false", "false"},
      {"  ", "false", "false"},
      {(root / "a" / "missing").string(), "false", "false"},
      {(dir / "nowhere" / "x").string(), "false", "false"},
      {root.string(), outside, outside},
      {(dir / "outside.txt").string(), outside, outside},
      {(root / "a" / "link").string(), outside, outside},
      {(root / "folder").string(), "false", "refusing to delete an attachment path that is not a file."},
      {"  " + file.string() + " ", "true", "true"},
  };
  // Folds a result into one string, so that true, false and an error can share a column.
  auto text = [](const Result<bool>& result) {
    return result ? (*result ? "true" : "false") : result.error();
  };
  for (const auto& c : cases) {
    // Existence has to be asked first, since the deletion on the next line removes the file in the
    // last row.
    EXPECT_EQ(text(attachment_store::local_copy_exists(root, c.path)), c.exists) << c.path;
    EXPECT_EQ(text(attachment_store::delete_composer_attachment(root, c.path)), c.deleted) << c.path;
  }
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  // Reading reports a missing copy as an error, where the existence check answers false.
  EXPECT_EQ(attachment_store::read_attachment_copy(root, (root / "a" / "missing").string()).error(),
            "attachment was not found in the Corvi attachments folder");
}

// A planted link, or a folder swapped for a link while copies are written and
// deleted, never leads a write or a removal outside the store.
TEST_F(Attachments, ImportsAndDeletionsNeverReachOutsideThroughALink) {
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "f", "outside");
  // Creates a real folder named swap in the store for the swapper to exchange with a link.
  copy("swap", "f");
  fs::create_directory_symlink(dir / "outside", root / "planted");
  // The first import would overwrite an existing outside file and the second would create a new
  // one; both must fail.
  EXPECT_FALSE(import({request("planted", "f", bytes_of("mine"))}));
  EXPECT_FALSE(import({request("planted", "new", bytes_of("mine"))}));
  int imported = 0;
  {
    // The inner block ends the swapper's lifetime before the outside folder is inspected.
    const test_support::LinkSwapper swapper(root / "swap", dir / "outside");
    for (int round = 0; round < 3'000; ++round) {
      // A round may fail when it meets the link, so successes are counted instead of required.
      if (import({request("swap", "f", bytes_of("mine"))})) ++imported;
      (void)attachment_store::delete_composer_attachment(root, (root / "swap" / "f").string());
    }
  }
  EXPECT_EQ(read_file(dir / "outside" / "f"), "outside");
  // A single entry means that no import dropped a new file outside; the text check above covers
  // overwriting and deletion.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
  // Without at least one success the checks above would prove nothing, since every round could
  // have been refused.
  EXPECT_GT(imported, 0);
}

// Deleting the last file takes its folder along, as with one, while two stays because g is still
// in it.
TEST_F(Attachments, DeletionTidiesAnEmptyFolderOnly) {
  const fs::path only = copy("one", "f");
  const fs::path first = copy("two", "f");
  copy("two", "g");
  write_file(root / "loose", "x");
  EXPECT_TRUE(*attachment_store::delete_composer_attachment(root, only.string()));
  EXPECT_FALSE(fs::exists(root / "one"));
  EXPECT_TRUE(*attachment_store::delete_composer_attachment(root, first.string()));
  EXPECT_TRUE(fs::exists(root / "two" / "g"));
  EXPECT_TRUE(*attachment_store::delete_composer_attachment(root, (root / "loose").string()));
  EXPECT_TRUE(fs::is_directory(root));
}

// Counting a store that does not exist yet gives zeros and does not create it.
TEST_F(Attachments, StatisticsCountRegularFilesOnly) {
  auto stats = attachment_cache::stats(locks, root);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->to_json().dump(), R"({"sizeBytes":0,"fileCount":0})");
  EXPECT_FALSE(fs::exists(root));

  copy("a", "f", "12345");
  fs::create_directories(root / "b" / "deep");
  write_file(root / "b" / "deep" / "g", "123");
  write_file(dir / "outside", std::string(1000, 'o'));
  fs::create_symlink(dir / "outside", root / "b" / "link");
  // This link leads back to a parent of the store, so following it would count the outside file
  // and come round to the store again.
  fs::create_directory_symlink(dir.path(), root / "b" / "dirlink");
  stats = attachment_cache::stats(locks, root);
  ASSERT_TRUE(stats) << stats.error();
  // Five bytes in f and three in g; the 1000 bytes behind the link are left out.
  EXPECT_EQ(stats->size_bytes, 8u);
  EXPECT_EQ(stats->file_count, 2u);

  TempDir other{"corvi-attachments"};
  fs::create_directory_symlink(dir.path(), other / "attachments");
  write_file(other / "file", "x");
  // The root itself must be a real directory: neither a link to one nor a plain file is accepted.
  for (const fs::path& unsafe : {other / "attachments", other / "file"})
    EXPECT_EQ(attachment_cache::stats(locks, unsafe).error(),
              "refusing an unsafe attachment cache directory");
}

// Each refusal is set up alone, by an unsafe id to keep, a link inside a folder and a folder whose
// name is no valid id, and each obstacle is removed before the next so that it cannot hide it.
TEST_F(Attachments, ClearingIsAllOrNothing) {
  for (const char* id : {"a", "b", "c"})
    copy(id, "f");
  write_file(root / "loose", "x");
  const std::vector<std::string> keep_a = {"a"};

  EXPECT_EQ(attachment_cache::clear_cache(locks, root, std::vector<std::string>{".."}).error(),
            "Attachment id contains an unsafe path segment.");
  fs::create_symlink("/etc", root / "b" / "link");
  EXPECT_EQ(attachment_cache::clear_cache(locks, root, keep_a).error(),
            "refusing a symbolic link in the attachment cache");
  fs::remove(root / "b" / "link");
  fs::create_directory(root / "bad name");
  EXPECT_EQ(attachment_cache::clear_cache(locks, root, keep_a).error(),
            "Attachment id contains an unsafe path segment.");
  // The folders b and c were due for deletion, so their survival shows that the checks finish
  // before anything is removed.
  for (const char* id : {"a", "b", "c"})
    EXPECT_TRUE(fs::exists(root / id)) << id;
  fs::remove(root / "bad name");

  // Clearing works on the id folders: b and c go, a is kept by name, and the loose file in the
  // root is left alone.
  ASSERT_TRUE(attachment_cache::clear_cache(locks, root, keep_a));
  EXPECT_TRUE(fs::exists(root / "a" / "f"));
  EXPECT_FALSE(fs::exists(root / "b"));
  EXPECT_FALSE(fs::exists(root / "c"));
  EXPECT_TRUE(fs::exists(root / "loose"));
  ASSERT_TRUE(attachment_cache::clear_cache(locks, root, {}));
  EXPECT_FALSE(fs::exists(root / "a"));

  TempDir empty{"corvi-attachments"};
  // A cache that was never created clears successfully and is not created by it.
  EXPECT_TRUE(attachment_cache::clear_cache(locks, empty / "attachments", {}));
  EXPECT_FALSE(fs::exists(empty / "attachments"));
}

TEST_F(Attachments, VideoMatchingAndResolution) {
  const fs::path video = dir / "video.mp4";
  write_file(video, "frames");
  const auto hash = private_files::hash_file_sha256(video).value();
  // The same length as "frames", so size alone cannot tell the two copies apart and the hash has
  // to.
  const fs::path other = copy("a", "other.mp4", "framez");
  const fs::path same = copy("b", "renamed.bin", "frames");
  const std::vector<std::string> inputs = {other.string(), (root / "missing").string(), video.string(),
                                           same.string()};
  const std::vector<fs::path> resolved = attachment_store::resolve_attachment_paths(root, inputs);
  // The missing path and the video outside the store are dropped, and the rest keep their input
  // order.
  EXPECT_EQ(resolved, (std::vector<fs::path>{other, same}));

  // The first candidate does not exist; it is passed over and does not end the search.
  const std::vector<fs::path> candidates = {dir / "unreadable", other, same};
  EXPECT_EQ(attachment_store::find_matching_video_attachment(candidates, hash.hex, hash.bytes), same);
  // The right hash with a size one byte off finds nothing, so both must agree.
  EXPECT_EQ(attachment_store::find_matching_video_attachment(candidates, hash.hex, hash.bytes + 1),
            std::nullopt);
  EXPECT_EQ(*attachment_store::read_attachment_copy(root, same.string()), "frames");
  EXPECT_EQ(*attachment_store::locate_attachment_copy(root, same.string()), same);
}

}  // namespace
