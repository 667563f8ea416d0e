// Delivered files: the root check, descriptions with image, PSD and MP4
// fixtures, the opener's refusals and the bounded expression read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/url_encoding.h"
#include "skill_fixture.h"
#include "skills/local_files.h"

namespace {

namespace fs = std::filesystem;
using skills_test::SkillFixture;

// Big-endian, as PNG, PSD and MP4 store their numbers: 1280 is 0x500 and becomes the bytes 00 00
// 05 00.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Just the signature and the start of the header chunk, without checksum or pixels, which is
// enough to read a size from. The declared length 13 is the two 4-byte sizes plus the 5 bytes
// after them.
std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string(5, '\0');
}

// PSD stores the height before the width, the reverse of PNG. The parts add up to the format's
// 26-byte header: 4 + 2 + 8 + 4 + 4 + 4.
std::string psd(std::uint16_t version, std::uint32_t w, std::uint32_t h) {
  return "8BPS" + std::string{static_cast<char>(version >> 8), static_cast<char>(version)} +
         std::string(8, '\0') + be32(h) + be32(w) + std::string(4, '\0');
}

// The size in front counts its own 8 bytes of size and type, so a 4-byte body gives 12.
std::string box(std::string_view type, const std::string& body) {
  return be32(8 + body.size()) + std::string(type) + body;
}

// A version-0 track header of the given size, turned a quarter when `turned`.
std::string tkhd(std::uint32_t w, std::uint32_t h, bool turned = false) {
  // Offsets within the 84-byte body: the matrix starts at 40, with its two diagonal scale entries
  // at 40 and 56, and the width and height are at 76 and 80. All are 16.16 fixed point, so 1 is
  // 0x10000 and a size is shifted left by 16. A quarter turn is marked by both diagonal entries
  // being zero.
  std::string body(84, '\0');
  body.replace(40, 4, be32(turned ? 0 : 0x10000));
  body.replace(56, 4, be32(turned ? 0 : 0x10000));
  body.replace(76, 4, be32(w << 16));
  body.replace(80, 4, be32(h << 16));
  return box("tkhd", body);
}

std::string mp4(const std::string& tracks) {
  return box("ftyp", "isom") + box("moov", tracks);
}

class LocalFilesTest : public ::testing::Test {
 protected:
  // Both roots must exist before a path is checked against them. The fixture is declared first
  // because root_ is built from its folder.
  LocalFilesTest() {
    fs::create_directories(root_);
    fs::create_directories(fixture_.installed());
  }
  fs::path file(std::string_view name, std::string_view bytes) const {
    test_support::write_file(root_ / name, bytes);
    return root_ / name;
  }
  // The installed folder is passed twice over: as one of the roots, and separately so that a Skill
  // can be told to be installed.
  Result<Json> describe(const std::vector<std::string>& paths) const {
    return local_files::describe_files(roots_, paths, fixture_.installed());
  }
  SkillFixture fixture_;
  const fs::path root_ = fixture_.dir() / "generated";
  const std::vector<fs::path> roots_{root_, fixture_.installed()};
};

// The content decides, not the name: a PNG called .jpg still has its size read. Version 2 of the
// Photoshop format gives no size, a track of 0 by 0 is passed over for the next one, and a turned
// track has its sides swapped. The last case declares a 1000-byte box in an 8-byte file and must
// give null, not fail.
TEST_F(LocalFilesTest, DescribesSizesOfImagesAndVideos) {
  struct Case {
    std::string name, bytes;
    Json width, height;
  };
  const Case cases[] = {
      {"a.png", png(640, 360), 640, 360},
      {"png-named.jpg", png(3, 2), 3, 2},
      {"layers.psd", psd(1, 1920, 1080), 1920, 1080},
      {"big.psd", psd(2, 1920, 1080), nullptr, nullptr},
      {"odd.png", "not an image at all here", nullptr, nullptr},
      {"clip.mp4", mp4(box("trak", tkhd(0, 0)) + box("trak", tkhd(1280, 720))), 1280, 720},
      {"turned.mov", mp4(box("trak", tkhd(1920, 1080, true))), 1080, 1920},
      {"lying.mp4", be32(1000) + "moov", nullptr, nullptr},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases)
    paths.push_back(file(c.name, c.bytes).string());
  // A missing file is described too, not refused; its kind then comes from the extension.
  paths.push_back((root_ / "missing.wav").string());
  auto described = describe(paths);
  ASSERT_TRUE(described) << described.error();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*described)[i]["width"], cases[i].width);
    EXPECT_EQ((*described)[i]["height"], cases[i].height);
    EXPECT_EQ((*described)[i]["size"], cases[i].bytes.size());
  }
  EXPECT_EQ(described->back(), (Json{{"exists", false},
                                     {"size", nullptr},
                                     {"width", nullptr},
                                     {"height", nullptr},
                                     {"kind", "audio"},
                                     {"path", paths.back()}}));
}

// The same folder name exists under both roots, so the delivered copy is not installed itself but
// its destination is taken. Runs of blanks in the summary shrink to one space and the ends are
// trimmed.
TEST_F(LocalFilesTest, DescribesSkillFolders) {
  SkillFixture::write_skill(root_ / "fx", "fx-id", "",
                            "displayName: FX\nsummary: \" two \t  words \"\ncover: c.png\n");
  test_support::write_file(root_ / "fx" / "c.png", png(1, 1));
  SkillFixture::write_skill(fixture_.installed() / "fx", "fx-id");
  auto described = describe({(root_ / "fx").string(), (fixture_.installed() / "fx").string()});
  ASSERT_TRUE(described) << described.error();
  const Json& delivered = (*described)[0];
  EXPECT_EQ(delivered["kind"], "skill");
  EXPECT_EQ(delivered["skillId"], "fx-id");
  EXPECT_EQ(delivered["summary"], "two words");
  EXPECT_EQ(delivered["coverPath"], (root_ / "fx" / "c.png").string());
  EXPECT_EQ(delivered["installed"], false);
  EXPECT_EQ(delivered["destinationExists"], true);
  EXPECT_EQ(delivered["hasReport"], false);
  EXPECT_EQ((*described)[1]["installed"], true);

  fs::create_directories(root_ / "not-a-skill");
  // An empty folder is not a Skill, and the call fails instead of describing it as something else.
  EXPECT_FALSE(describe({(root_ / "not-a-skill").string()}));
}

// A valid path comes first in each request, so these also show that one bad path refuses the whole
// list. A path with .. is refused even when it leads back inside, and a root is not itself a
// deliverable path.
TEST_F(LocalFilesTest, RefusesPathsOutsideTheRoots) {
  const std::string inside = file("a.png", png(1, 1)).string();
  const std::pair<std::string, std::string_view> refusals[] = {
      {"relative.png", "Delivery paths must be absolute without traversal."},
      {(root_ / ".." / "generated" / "a.png").string(), "Delivery paths must be absolute without traversal."},
      {root_.string(), "Delivery path is outside the allowed Corvi media folders."},
      {(fixture_.dir() / "elsewhere.png").string(),
       "Delivery path is outside the allowed Corvi media folders."},
  };
  for (const auto& [path, error] : refusals) {
    SCOPED_TRACE(path);
    auto refused = describe({inside, path});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error);
  }
  // Repeated paths count towards the limit, so 201 copies of one valid file are too many.
  EXPECT_EQ(describe(std::vector<std::string>(201, inside)).error(),
            "At most 200 delivery files may be described.");
}

// The extension is compared without regard to case, so frame.PNG opens. A document type such as
// PDF, or a name without an extension, is refused as well, not just programs and scripts, and all
// refusals carry the same message.
TEST_F(LocalFilesTest, OpensOnlyFilesThatCannotLaunchCode) {
  const fs::path executable = file("tool.bin", "x");
  fs::permissions(executable, fs::perms::owner_exec, fs::perm_options::add);
  const std::pair<std::string, bool> cases[] = {
      {file("clip.mov", "x").string(), true},
      {file("frame.PNG", "x").string(), true},
      {file("take.wav", "x").string(), true},
      {file("comp.aep", "x").string(), true},
      {file("glow.txt", "x").string(), true},
      {file("page.html", "x").string(), false},
      {file("start.jnlp", "x").string(), false},
      {file("tool.deb", "x").string(), false},
      {file("notes.pdf", "x").string(), false},
      {file("README", "x").string(), false},
      {file("run.command", "x").string(), false},
      {file("SETUP.PKG", "x").string(), false},
      {file("app.desktop", "x").string(), false},
      {file("tool.AppImage", "x").string(), false},
      {file("script.data", "#!/bin/sh\n").string(), false},
      {executable.string(), false},
  };
  for (const auto& [path, allowed] : cases) {
    SCOPED_TRACE(path);
    auto openable = local_files::openable_delivery_path(roots_, path);
    EXPECT_EQ(openable.has_value(), allowed);
    if (!allowed) {
      EXPECT_EQ(openable.error(), "This file type cannot be opened from Corvi.");
    }
  }
  // Slashes stay as they are, the space becomes %20, and ü is escaped byte by byte from its UTF-8
  // form, C3 BC.
  EXPECT_EQ(url_encoding::file_url("/a b/ü.mov"), "file:///a%20b/%C3%BC.mov");
}

// The limit is inclusive: 1,048,576 bytes are returned whole and one more is refused. The
// oversized file is named .TXT, so its size error also shows that the extension was accepted in
// upper case.
TEST_F(LocalFilesTest, ReadsExpressionsUpToOneMebibyte) {
  const std::string exact(1'048'576, 'x');
  EXPECT_EQ(local_files::read_expression(roots_, file("e.txt", exact)), exact);
  EXPECT_EQ(local_files::read_expression(roots_, file("big.TXT", exact + "x")).error(),
            "Expression file is too large.");
  EXPECT_EQ(local_files::read_expression(roots_, file("e.jsx", "x")).error(),
            "Expected an expression text file.");
  EXPECT_EQ(local_files::read_expression(roots_, root_ / "none.txt").error(),
            "Delivery path must be an existing regular file.");
}

}  // namespace
