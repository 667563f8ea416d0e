// The local media commands as the interface calls them, on a fixture tree in
// a fresh home, with the opener recorded.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/url_encoding.h"
#include "media_fixture.h"
#include "shell/corvi_desktop_lib.h"
#include "support/headless_app.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using media_fixture::write;

// The body runs after the member is built, so the temporary home exists when it is applied.
struct Home {
  test_support::TempHome home;
  Home() { home.apply(); }
};

// The members build on one another in the order they are declared: the home is applied, the app
// starts in it, and the attachments path is then asked of that app. Moving `attachments` above
// `app` would read an app not yet constructed.
class MediaCommands : public ::testing::Test {
 protected:
  Home home;
  test_support::HeadlessApp app{*corvi_desktop_lib::builder({}), corvi_desktop_lib::context(),
                                corvi_desktop_lib::on_run_event};
  fs::path attachments = *app.handle().paths().app_data_dir() / "attachments";
  fs::path system_root = home.home.path() / ".corvi-files";

  Result<Json> call(const std::string& name, Json args) { return app.invoke("main", name, std::move(args)); }
};

TEST_F(MediaCommands, ImagesThroughTheirRoots) {
  // At 40 by 20 the width is the longer side, so a maxSize of 16 brings it down to exactly 16.
  write(attachments / "a" / "shot.png", media_fixture::picture(40, 20));
  const auto thumbnail =
      call("read_local_image_thumbnail",
           Json{{"request", {{"path", (attachments / "a" / "shot.png").string()}, {"maxSize", 16}}}});
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  EXPECT_EQ((*thumbnail)["width"], 16);
  // The project directory "/" contains the file, yet that gives no access: the image must also be
  // recorded in a session.
  EXPECT_EQ(call("read_local_image_thumbnail",
                 Json{{"request", {{"path", "/etc/passwd"}, {"aeProjectDirectory", "/"}}}})
                .error(),
            "Image is not a recorded session image in a Corvi project folder.");
  // The request is refused while its arguments are read, and the error names the command and the
  // missing field.
  EXPECT_EQ(call("read_local_image_thumbnail", Json{{"request", {{"maxSize", 16}}}}).error(),
            "invalid argument `request` of command `read_local_image_thumbnail`: missing field `path`");

  // The content is plain "abc" and no SVG, so the type in the answer comes from the file name. The
  // bytes come back as numbers, 97, 98 and 99. The comparison is on the dumped text, so it fixes
  // the order of the keys too.
  write(system_root / "refs" / "tiny.svg", "abc");
  EXPECT_EQ(call("read_local_image_reference",
                 Json{{"request", {{"path", (system_root / "refs" / "tiny.svg").string()}}}})
                ->dump(),
            R"({"filename":"tiny.svg","mimeType":"image/svg+xml","bytes":[97,98,99]})");
  // Here too, naming the file's own folder as the project directory does not open it.
  EXPECT_EQ(call("read_local_image_reference",
                 Json{{"request", {{"path", "/etc/passwd"}, {"aeProjectDirectory", "/etc"}}}})
                .error(),
            "Reference path is outside the allowed Corvi media folders.");
}

TEST_F(MediaCommands, StoryboardsOpenAndRead) {
  const fs::path board = home.home.path() / "Shot" / ".corvi-files" / "storyboard";
  write(board / "storyboard.html", R"(<img src="shots/a.svg">)");
  write(board / "shots" / "a.svg", "<svg ><rect/></svg>");
  EXPECT_EQ(call("open_storyboard", Json{{"directory", board.string()}})->dump(), "null");
  // The command answers null, so the recorded opener is the one place to see what was opened: the
  // page inside the directory, as a file URL.
  EXPECT_EQ(app.controls().opened_urls(),
            std::vector<std::string>{url_encoding::file_url((board / "storyboard.html").native())});
  // No image paths are passed, yet one image comes back: it is found through the src in the page.
  const auto read =
      call("read_storyboard", Json{{"directory", board.string()}, {"imagePaths", Json::array()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["images"].size(), 1U);
  for (const char* name : {"open_storyboard", "read_storyboard"}) {
    EXPECT_EQ(call(name, Json{{"directory", "/tmp/storyboard"}, {"imagePaths", Json::array()}}).error(),
              "分镜文件无法读取，请重新生成分镜。");
  }
}

TEST_F(MediaCommands, VideoFactsWithTheBundledProbe) {
  const fs::path video = home.home.path() / "clip.mp4";
  // The text is 18 bytes long, which is the size expected below. The attachment gets the same
  // content under another path, and that makes it the match.
  write(video, "not really a video");
  write(attachments / "v" / "clip.mp4", "not really a video");
  const auto facts =
      call("read_local_video_info",
           Json{{"path", video.string()}, {"attachmentPaths", {(attachments / "v" / "clip.mp4").string()}}});
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->dump(), Json({{"name", "clip.mp4"},
                                 {"type", "video/mp4"},
                                 {"size", 18},
                                 {"localPath", video.string()},
                                 {"matchingPath", (attachments / "v" / "clip.mp4").string()}})
                               .dump());
  // A path that yields no video facts is answered with null and not with an error.
  EXPECT_EQ(call("read_local_video_info", Json{{"path", "/nowhere.txt"}, {"attachmentPaths", Json::array()}})
                ->dump(),
            "null");
  // Nine paths are one over the limit. The count is an error of its own, unlike the null above.
  EXPECT_EQ(call("read_local_video_info",
                 Json{{"path", "/x.mp4"}, {"attachmentPaths", Json(std::vector<std::string>(9, "a"))}})
                .error(),
            "At most 8 attachments may be compared.");
}

}  // namespace
