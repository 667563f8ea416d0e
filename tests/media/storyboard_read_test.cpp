// Storyboard boards: the two places a board may live, the page and asset
// bounds, and what a shot drawing or style frame may hold.
#include <gtest/gtest.h>

#include "media/storyboard_read.h"
#include "media_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using media_fixture::big_endian;
using media_fixture::write;
using storyboard_read::kStoryboardError;
using test_support::TempDir;

// A drawing that passes all checks. Its "#123456" shows that a plain colour is fine, unlike the
// url(#g) reference refused further down.
constexpr std::string_view kShot =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#123456" stroke="red"/></svg>)";

// Yields 33 bytes: signature 8, length 4, type 4, width and height 8, the remaining fields 5,
// checksum 4. "crc!" is no real checksum, so frames that pass show that the reader does not verify
// it. The explicit length 5 keeps the NUL bytes.
std::string frame_header(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + big_endian(13) + "IHDR" + big_endian(width) +
         big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5) + "crc!";
}

class Storyboards : public ::testing::Test {
 protected:
  // Must stay declared before `home` and `board`, which are built from it in order of declaration.
  TempDir dir{"corvi-storyboards"};
  fs::path home = dir / "home";
  fs::path board = dir / "Shot 1" / ".corvi-files" / "storyboard";

  void page(std::string_view html) { write(board / "storyboard.html", html); }
  // An empty `folder` stands for the default board.
  Result<Json> read(std::vector<std::string> requested = {}, const fs::path& folder = {}) {
    return storyboard_read::read_storyboard_board(home, folder.empty() ? board : folder, requested);
  }
  // Returns false on success, and also checks that a failure carries the one shared error text,
  // whatever its cause.
  bool refused(std::vector<std::string> requested = {}) {
    auto result = read(std::move(requested));
    if (result) return false;
    EXPECT_EQ(result.error(), kStoryboardError);
    return true;
  }
};

TEST_F(Storyboards, AcceptsOnlyTheTwoStoryboardPlaces) {
  const fs::path projects = home / ".corvi-files" / "cache" / "projects";
  const std::string key(64, 'a');
  // The cache key must be 64 hex digits of either case: 16 + 48 characters pass, 63 fail, and so
  // do 64 that start with "g". Folder names must match in case, and a relative path or a "." part
  // is refused.
  const std::pair<fs::path, bool> cases[] = {
      {board, true},
      {fs::path(board.string() + "/"), true},
      {projects / ("0123456789ABCDEF" + key.substr(16)) / "storyboard", true},
      {projects / key.substr(1) / "storyboard", false},
      {projects / ("g" + key.substr(1)) / "storyboard", false},
      {dir / "Shot 1" / ".corvi-files" / "Storyboard", false},
      {dir / "Shot 1" / "storyboard", false},
      {"Shot 1/.corvi-files/storyboard", false},
      {dir / "Shot 1" / ".corvi-files" / "." / "storyboard", false},
  };
  for (const auto& [folder, accepted] : cases) {
    // Writing a page into the refused folders too means that a missing file cannot explain the
    // refusal. The relative path is skipped so that nothing lands in the working directory.
    if (folder.is_absolute()) write(folder / "storyboard.html", "<p>board</p>");
    const auto found = storyboard_read::storyboard_html_path(home, folder);
    EXPECT_EQ(found.has_value(), accepted) << folder;
    if (!found) {
      EXPECT_EQ(found.error(), kStoryboardError);
    }
  }
  // The link leads to a board that was accepted above, so the refusal is due to the link in the
  // path.
  fs::create_directory_symlink(dir / "Shot 1", dir / "linked");
  EXPECT_FALSE(storyboard_read::storyboard_html_path(home, dir / "linked" / ".corvi-files" / "storyboard"));
}

TEST_F(Storyboards, BoundsThePage) {
  // The limit is inclusive: 512,000 bytes pass and one more is refused.
  write(board / "storyboard.html", std::string(512'000, 'a'));
  EXPECT_EQ((*read())["html"].get<std::string>().size(), 512'000U);
  write(board / "storyboard.html", std::string(512'001, 'a'));
  EXPECT_TRUE(refused());
  // A lone 0xff byte is not valid UTF-8.
  write(board / "storyboard.html", "\xff");
  EXPECT_TRUE(refused());
}

TEST_F(Storyboards, CollectsPageAndRequestedAssetsOnce) {
  // a.svg is named twice, once with an upper-case attribute, spaces and single quotes. SHOTS/b.svg
  // has no file, yet the read succeeds, so a path in that spelling is passed over.
  page(
      R"(<img src="shots/a.svg"><img SRC = 'shots/a.svg"><img src="shots/Hero.svg"><img src="SHOTS/b.svg">)");
  write(board / "shots" / "a.svg", kShot);
  write(board / "shots" / "Hero.svg", kShot);
  // 16,384 is the largest side allowed.
  write(board / "styleframes" / "f.png", frame_header(16'384, 16'384));
  const auto read_board = read({"shots/a.svg", "styleframes/f.png"});
  ASSERT_TRUE(read_board) << read_board.error();
  const Json& images = (*read_board)["images"];
  // Three images: a.svg, named by both page and request, Hero.svg from the page, and the requested
  // f.png.
  EXPECT_EQ(images.size(), 3U);
  EXPECT_TRUE(images["shots/Hero.svg"].get<std::string>().starts_with("data:image/svg+xml;base64,PHN2Zy"));
  EXPECT_TRUE(
      images["styleframes/f.png"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  // The page may name this file, but a request for it is refused, so requested names follow a
  // stricter rule.
  EXPECT_TRUE(refused({"shots/Hero.svg"}));
  EXPECT_TRUE(refused({"shots/missing.svg"}));
  // 101 entries are refused although they all name the same valid drawing.
  EXPECT_TRUE(refused(std::vector<std::string>(101, "shots/a.svg")));
}

TEST_F(Storyboards, LetsOnlyStaticDrawingsAndSoundFramesThrough) {
  page(R"(<img src="shots/s.svg"><img src="styleframes/f.png">)");
  // The frame stays valid during the loop, so each refusal there is caused by the drawing.
  write(board / "styleframes" / "f.png", frame_header(1, 1));
  const std::string_view unsafe[] = {
      R"svg(<svg onload="x()"></svg>)svg",
      "<svg ><style>rect{}</style></svg>",
      R"(<svg xmlns:xlink="x"><a xlink:href="y"/></svg>)",
      "<svg ><!-- note --></svg>",
      R"(<?xml version="1.0"?><svg ></svg>)",
      R"svg(<svg ><rect fill="url(#g)"/></svg>)svg",
      R"(<svg ><text>a\b</text></svg>)",
      "<svg ><animateMotion/></svg>",
      "<svg ></svg><p/>",
      "<svgx></svgx>",
  };
  for (std::string_view svg : unsafe) {
    write(board / "shots" / "s.svg", svg);
    EXPECT_TRUE(refused()) << svg;
  }
  // White space around the drawing is accepted, unlike the extra element after it in the list
  // above.
  write(board / "shots" / "s.svg", std::string("\n ") + std::string(kShot) + "\n");
  EXPECT_TRUE(read());
  for (const auto& [width, height] : {std::pair{0U, 1U}, {16'385U, 1U}, {1U, 16'385U}}) {
    write(board / "styleframes" / "f.png", frame_header(width, height));
    EXPECT_TRUE(refused()) << width << "x" << height;
  }
  // Cuts the last of the 33 header bytes.
  write(board / "styleframes" / "f.png", frame_header(1, 1).substr(0, 32));
  EXPECT_TRUE(refused());
}

TEST_F(Storyboards, CapsTheBoardTotalAndAssetCount) {
  const std::string html =
      R"(<img src="styleframes/a.png"><img src="styleframes/b.png"><img src="styleframes/c.png"><img src="styleframes/d.png">)";
  page(html);
  const std::uint64_t frame = 16'000'000;
  for (const char* name : {"a", "b", "c"})
    media_fixture::write_padded(board / "styleframes" / fmt::format("{}.png", name), frame_header(1, 1),
                                frame);
  const fs::path last = board / "styleframes" / "d.png";
  // The page counts towards the total: three frames of 16,000,000, this one and the HTML make
  // exactly 64,000,000 bytes. The next resize adds the one byte that is too many.
  media_fixture::write_padded(last, frame_header(1, 1), frame - html.size());
  EXPECT_TRUE(read());
  fs::resize_file(last, frame - html.size() + 1);
  EXPECT_TRUE(refused());

  std::string many;
  for (int i = 0; i < 201; ++i) {
    many += fmt::format(R"(<img src="shots/s{}.svg">)", i);
    // s200.svg is left out at first, so the page names a missing file as well as one image too
    // many.
    if (i < 200) write(board / "shots" / fmt::format("s{}.svg", i), kShot);
  }
  page(many);
  EXPECT_TRUE(refused());
  // Now all 201 files exist, which leaves the count as the reason for the refusal.
  write(board / "shots" / "s200.svg", kShot);
  EXPECT_TRUE(refused());
  // Cutting at the last tag leaves 200 images, the most a board may have.
  page(many.substr(0, many.rfind("<img")));
  EXPECT_EQ((*read())["images"].size(), 200U);
}

}  // namespace
