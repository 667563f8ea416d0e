// Thumbnails and reference images: where they may be read from, their limits
// and the sizes they come out at.
#include <gtest/gtest.h>

#include "media/image_reference.h"
#include "media/media_tools.h"
#include "media/thumbnails.h"
#include "media_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using media_fixture::picture;
using media_fixture::vips;
using media_fixture::write;
using test_support::TempDir;

// Several path tests below compare against this one text: a path outside the roots, a root itself,
// an empty path and an unlisted session image are all refused with it.
constexpr std::string_view kNotSession = "Image is not a recorded session image in a Corvi project folder.";

TEST(ThumbnailRequest, BoxEdgeFromMaxSize) {
  // An absent maxSize and a null one both give the default of 256. Other values are clamped to
  // 16..1024, so 0 and 10 become 16, and 1536 becomes 1024.
  const std::pair<Json, std::uint32_t> cases[] = {
      {Json{{"path", "a"}}, 256},
      {Json{{"path", "a"}, {"maxSize", nullptr}}, 256},
      {Json{{"path", "a"}, {"maxSize", 0}}, 16},
      {Json{{"path", "a"}, {"maxSize", 10}}, 16},
      {Json{{"path", "a"}, {"maxSize", 1536}}, 1024},
      {Json{{"path", "a"}, {"maxSize", 5000}}, 1024},
  };
  for (const auto& [request, edge] : cases) {
    const auto read = thumbnails::read_request(request);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(thumbnails::box_edge(read->max_size), edge) << request.dump();
  }
  EXPECT_EQ(thumbnails::read_request(Json::object()).error(), "missing field `path`");
  // Null is refused here although maxSize accepts it, so the two optional fields do not share one
  // rule.
  EXPECT_FALSE(thumbnails::read_request(Json{{"path", "a"}, {"sessionImagePaths", nullptr}}));
  // A negative size fails while the request is read. It never reaches the clamp that lifts 0 to
  // 16.
  EXPECT_FALSE(thumbnails::read_request(Json{{"path", "a"}, {"maxSize", -1}}));
}

TEST(Thumbnail, ComesOutAtTheExactFittedSize) {
  TempDir dir{"corvi-thumbnail-size"};
  struct Case {
    int width, height;
    std::uint32_t edge;
    image_layer::Size expected;
    std::string_view format;
  };
  // The longer side becomes the edge and the other is scaled and rounded to nearest: 1999 * 256 /
  // 3001 is 170.5, so 171, and 7 * 1024 / 2049 is 3.498, so 3. A side that would round to 0 stays
  // at 1, as for 1000x1 in 16. Small pictures are enlarged, so 1x1 fills the whole box.
  const Case cases[] = {
      {100, 50, 256, {256, 128}, "png"},      {1000, 1, 16, {16, 1}, "png"},
      {20, 10, 16, {16, 8}, "png"},           {3001, 1999, 256, {256, 171}, "jpg"},
      {4000, 3000, 1024, {1024, 768}, "jpg"}, {333, 777, 100, {43, 100}, "png"},
      {1, 1, 1024, {1024, 1024}, "png"},      {2049, 7, 1024, {1024, 3}, "jpg"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / fmt::format("{}x{}.{}", c.width, c.height, c.format);
    write(file, picture(c.width, c.height, c.format));
    const auto thumbnail = thumbnails::build_thumbnail(vips(), file, c.edge);
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    // The expected size is checked in three places: the pure calculation, the numbers in the
    // answer and the encoded picture. They have to agree, because a caller may lay out by the
    // numbers before the picture is decoded.
    EXPECT_EQ(thumbnails::fitted_size({c.width, c.height}, c.edge), c.expected);
    EXPECT_EQ((*thumbnail)["width"], c.expected.width);
    EXPECT_EQ((*thumbnail)["height"], c.expected.height);
    EXPECT_EQ((*thumbnail)["sourceWidth"], c.width);
    // The size comes from the PNG inside the data URL, so correct numbers beside a wrongly scaled
    // picture still fail. JPEG sources answer a PNG too.
    EXPECT_EQ(media_fixture::png_size_of_data_url((*thumbnail)["dataUrl"].get<std::string>()), c.expected)
        << file;
  }
}

TEST(Thumbnail, BoundsTheFileAndTheDecode) {
  TempDir dir{"corvi-thumbnail-bounds"};
  const std::string png = picture(8, 4);
  // The limit is inclusive: a file of exactly 64 MiB still gives a thumbnail, and one more byte is
  // refused with a message about size, not about decoding.
  media_fixture::write_padded(dir / "exact.png", png, 64ULL << 20);
  media_fixture::write_padded(dir / "over.png", png, (64ULL << 20) + 1);
  EXPECT_TRUE(thumbnails::build_thumbnail(vips(), dir / "exact.png", 16));
  EXPECT_EQ(thumbnails::build_thumbnail(vips(), dir / "over.png", 16).error(),
            fmt::format("{} is too large to thumbnail.", (dir / "over.png").string()));

  // The name plays no part; a huge declared size is refused from the header.
  write(dir / "named.jpg", png);
  EXPECT_EQ((*thumbnails::build_thumbnail(vips(), dir / "named.jpg", 16))["sourceWidth"], 8);
  // 60000 by 60000 is 3.6 billion pixels, far more than may be allocated for one thumbnail.
  write(dir / "huge.png", media_fixture::declared_png(60000, 60000));
  EXPECT_EQ(thumbnails::build_thumbnail(vips(), dir / "huge.png", 256).error(),
            fmt::format("failed to decode image {}: the image is too large to decode",
                        (dir / "huge.png").string()));
  // Just the start of the message is fixed here; the reason after it is left open.
  write(dir / "text.png", "not a picture");
  EXPECT_TRUE(thumbnails::build_thumbnail(vips(), dir / "text.png", 16)
                  .error()
                  .starts_with("failed to decode image"));
}

TEST(Thumbnail, DamagedPicturesFailToDecode) {
  TempDir dir{"corvi-thumbnail-damaged"};
  const struct {
    const char* name;
    std::string whole;
  } cases[] = {
      {"small.png", picture(64, 48, "png")},
      {"large.png", picture(1600, 1200, "png")},
      {"large.jpg", picture(3000, 2000, "jpg")},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    // Both formats put the header first, so a file cut in half can still announce its size. The
    // loss has to be noticed while the pixels are read.
    write(file, c.whole.substr(0, c.whole.size() / 2));
    const auto thumbnail = thumbnails::build_thumbnail(vips(), file, 256);
    // Image decoders can fill missing rows and carry on, which would pass off a partly blank
    // picture as a good one. A thumbnail here means such damage was tolerated.
    ASSERT_FALSE(thumbnail) << c.name << " half of it answered a thumbnail";
    EXPECT_TRUE(thumbnail.error().starts_with(fmt::format("failed to decode image {}: ", file.string())))
        << thumbnail.error();
  }
}

// Builds one attachment root and one project folder with links between them, then asks which
// spelling of a path resolves to which real file. No picture is decoded, so the files hold a
// single letter.
class ThumbnailPaths : public ::testing::Test {
 protected:
  // Has to stay the first member: the paths below are built from it, and members are initialised
  // in order of declaration.
  TempDir dir{"corvi-thumbnail-paths"};
  fs::path attachments = dir / "data" / "attachments";
  // The capital extension also shows that the image type is matched without regard to case.
  fs::path session_image = dir / "project" / ".corvi-files" / "renders" / "SHOT.PNG";
  // The second root is never created by SetUp, so the root rule has to cope with a folder that
  // does not exist.
  std::vector<fs::path> roots{attachments, dir / "data" / "generated"};

  void SetUp() override {
    write(attachments / "a" / "inside.png", "x");
    write(dir / "outside.png", "x");
    write(session_image, "x");
    write(dir / "project" / "renders" / "loose.png", "x");
    write(dir / "project" / ".corvi-files" / "renders" / "old.bmp", "x");
    fs::create_directory_symlink(dir / "project", dir / "linked");
    // This link lies under the root but leads out of it, while the next one leads to a file that
    // is inside. Together they tell a check on the spelling from a check on the target.
    fs::create_symlink(dir / "outside.png", attachments / "out.png");
    fs::create_symlink(attachments / "a" / "inside.png", attachments / "in.png");
  }

  // An empty list means that no session image is recorded, which leaves the roots as the one way
  // for a path to be accepted.
  Result<fs::path> resolve(const fs::path& path, std::vector<std::string> listed = {}) {
    return thumbnails::resolve_thumbnail_path(path.native(), roots, listed);
  }
};

TEST_F(ThumbnailPaths, RootRuleFollowsLinksButStaysInside) {
  // The answer is the target of the link, not the link, so a caller opens the file that was
  // checked.
  EXPECT_EQ(*resolve(attachments / "in.png"), attachments / "a" / "inside.png");
  EXPECT_EQ(resolve(attachments / "out.png").error(), kNotSession);
  // A root is not inside itself; a path has to name something below it.
  EXPECT_EQ(resolve(attachments).error(), kNotSession);
  EXPECT_EQ(resolve("").error(), kNotSession);
}

TEST_F(ThumbnailPaths, SessionRuleNeedsAListedUnlinkedImageInCorviFiles) {
  // The listed path has a doubled slash, so the match cannot be a plain comparison of text.
  EXPECT_EQ(*resolve(session_image, {dir.path().string() + "//project/.corvi-files/renders/SHOT.PNG"}),
            session_image);
  EXPECT_EQ(resolve(session_image).error(), kNotSession);
  // The path is listed exactly as asked for and leads to the real session image, yet one linked
  // folder on the way is enough to refuse it, with a message of its own.
  const fs::path through_link = dir / "linked" / ".corvi-files" / "renders" / "SHOT.PNG";
  EXPECT_EQ(resolve(through_link, {through_link.string()}).error(), "Refusing a linked session image path.");
  // Both are listed, so the list is not what refuses them: the first lies outside .corvi-files and
  // the second has an extension that is not accepted.
  for (const fs::path& refused : {dir / "project" / "renders" / "loose.png",
                                  dir / "project" / ".corvi-files" / "renders" / "old.bmp"}) {
    EXPECT_EQ(resolve(refused, {refused.string()}).error(), kNotSession) << refused;
  }
}

TEST(ProjectFolder, OnlyANarrowExistingAbsoluteFolderWidensTheRoots) {
  TempDir home{"corvi-home"};
  fs::create_directories(home / "work" / "shot");
  write(home / "work" / "file.aep", "x");
  // Refused are folders that are too broad (the root, /tmp, the home and its parent), a relative
  // path, a missing folder and a plain file. The last case ends in a space and no folder has that
  // name, so it passes only because the space is trimmed.
  const std::pair<std::string, bool> cases[] = {
      {"/", false},
      {"/tmp", false},
      {home.path().string(), false},
      {home.path().parent_path().string(), false},
      {"work/shot", false},
      {(home / "work" / "missing").string(), false},
      {(home / "work" / "file.aep").string(), false},
      {(home / "work" / "shot").string() + " ", true},
  };
  for (const auto& [folder, accepted] : cases) {
    EXPECT_EQ(media_tools::accepted_project_folder(folder, home.path()).has_value(), accepted) << folder;
  }
}

class References : public ::testing::Test {
 protected:
  TempDir dir{"corvi-references"};
  fs::path system_root = dir / "home" / ".corvi-files";
  fs::path attachments = dir / "data" / "attachments";
  std::vector<fs::path> roots{attachments, system_root};

  Result<Json> read(const fs::path& path, image_reference::Limits limits = {}) {
    return image_reference::read_image_reference(vips(), roots, path, limits);
  }
  // Turns a success into the word "read", so a path that is wrongly accepted shows up as a text
  // mismatch instead of an access to an error that is not there.
  std::string error(const fs::path& path) {
    auto read_result = read(path);
    return read_result ? "read" : read_result.error();
  }
};

TEST_F(References, PathsMustBeSpeltUnderARootWithoutLinks) {
  write(system_root / "refs" / "a.png", picture(4, 4));
  // Both links lead to folders under an allowed root. Their targets would pass, so the refusals
  // below come from how the path is spelt.
  fs::create_directory_symlink(system_root, dir / "elsewhere");
  fs::create_directories(attachments);
  fs::create_directory_symlink(system_root / "refs", attachments / "linked");
  EXPECT_EQ((*read(system_root / "refs" / "a.png"))["mimeType"], "image/png");
  EXPECT_EQ(error("refs/a.png"), "Reference paths must be absolute without traversal.");
  // The dots lead back to the same readable file, but traversal is refused without working out
  // where it ends.
  EXPECT_EQ(error(system_root / "refs" / ".." / "refs" / "a.png"),
            "Reference paths must be absolute without traversal.");
  EXPECT_EQ(error(dir / "elsewhere" / "refs" / "a.png"),
            "Reference path is outside the allowed Corvi media folders.");
  EXPECT_EQ(error(attachments / "linked" / "a.png"), "Refusing a linked reference image path.");
}

TEST_F(References, SizeTypeAndDecodeChecks) {
  const std::string png = picture(4, 4);
  // The whole file comes back as one JSON number per byte: the boundary is
  // tried on a small limit, the product's limit on the refusal.
  media_fixture::write_padded(system_root / "exact.png", png, 4096);
  // 25 MiB is 26,214,400 bytes, so this file is one byte over the default limit.
  media_fixture::write_padded(system_root / "over.png", png, 26'214'401);
  // With 8193 pixels in all, it is the length of a side that is too much, not the area or the file
  // size.
  write(system_root / "wide.png", picture(8193, 1));
  write(system_root / "named.jpg", png);
  write(system_root / "old.bmp", std::string("BM") + std::string(60, '\0'));
  write(system_root / "text.png", "hello");
  write(system_root / "tiny.svg", "abc");
  write(system_root / "LOUD.SVG", "<p>not a drawing</p>");
  // The byte 0xff cannot occur anywhere in UTF-8.
  write(system_root / "bad.svg", "\xff\xfe");

  EXPECT_EQ((*read(system_root / "exact.png", {.max_file_bytes = 4096}))["bytes"].size(), 4096U);
  // The text names 25 MiB even when a smaller limit is passed in.
  EXPECT_EQ(read(system_root / "exact.png", {.max_file_bytes = 4095}).error(),
            "Reference must be an image file of at most 25 MiB.");
  EXPECT_EQ(error(system_root / "over.png"), "Reference must be an image file of at most 25 MiB.");
  EXPECT_TRUE(error(system_root / "wide.png").starts_with("Invalid reference image: "))
      << error(system_root / "wide.png");
  // The type comes from the content, so PNG bytes named .jpg are reported as PNG, while the file
  // name is handed back unchanged.
  const Json named = *read(system_root / "named.jpg");
  EXPECT_EQ(named["mimeType"], "image/png");
  EXPECT_EQ(named["filename"], "named.jpg");
  // A BMP is recognised by its opening letters and refused by type. The text file below matches no
  // known type and gets the other message.
  EXPECT_EQ(error(system_root / "old.bmp"), "Reference must be PNG, JPEG, WebP, GIF or SVG.");
  EXPECT_EQ(error(system_root / "text.png"), "Reference is not a supported image");
  // SVG goes by its extension in either case, and the content need not be a drawing: "abc" comes
  // back as 97, 98, 99. Comparing the dump also fixes the order of the keys.
  EXPECT_EQ(read(system_root / "tiny.svg")->dump(),
            R"({"filename":"tiny.svg","mimeType":"image/svg+xml","bytes":[97,98,99]})");
  EXPECT_EQ((*read(system_root / "LOUD.SVG"))["mimeType"], "image/svg+xml");
  EXPECT_EQ(error(system_root / "bad.svg"), "SVG must be UTF-8");
  EXPECT_EQ(error(system_root / "missing.png"), "No such file or directory");
}

}  // namespace
