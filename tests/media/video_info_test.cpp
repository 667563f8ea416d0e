// Video facts: which files count as videos, the timing read from the probe,
// and the attachment copy holding the same bytes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/subprocess.h"
#include "media/video_info.h"
#include "media_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using media_fixture::write;
using test_support::TempDir;

TEST(VideoTiming, ReadsDurationAndRateAsTheProbeWritesThem) {
  struct Case {
    std::string_view probe;
    std::optional<double> duration;
    std::optional<double> fps;
  };
  // A duration on the stream wins over the one on the format, and an unreadable one such as "N/A"
  // does not fall back to it. A rate of 0/0 does fall back to the average rate: 24000/1001 is
  // about 23.976. Negative durations and durations given as JSON numbers are dropped. An empty
  // stream list still lets the format's duration through, and a probe that is not an object gives
  // neither value.
  const Case cases[] = {
      {R"({"streams":[{"duration":"12.5","r_frame_rate":"25/1"}]})", 12.5, 25.0},
      {R"({"streams":[{"avg_frame_rate":"30"}],"format":{"duration":"8.0"}})", 8.0, 30.0},
      {R"({"streams":[{"duration":"N/A"}],"format":{"duration":"8.0"}})", std::nullopt, std::nullopt},
      {R"({"streams":[{"r_frame_rate":"0/0","avg_frame_rate":"24000/1001"}]})", std::nullopt, 24000.0 / 1001},
      {R"({"streams":[{"r_frame_rate":"30000/1001","duration":"-1"}]})", std::nullopt, 30000.0 / 1001},
      {R"({"streams":[],"format":{"duration":"3"}})", 3.0, std::nullopt},
      {R"({"streams":[{"duration":1.5,"r_frame_rate":"x/1"}]})", std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto timing = video_info::video_timing_from_probe(*json_policy::parse(c.probe));
    EXPECT_EQ(timing.duration_seconds, c.duration) << c.probe;
    EXPECT_EQ(timing.fps, c.fps) << c.probe;
  }
}

class VideoFacts : public ::testing::Test {
 protected:
  TempDir dir{"corvi-video"};
  fs::path attachments = dir / "attachments";
  fs::path video = dir / "clips" / "Take.MOV";
  // Short enough that a hanging probe ends quickly, yet the shell scripts used as probes have to
  // start and answer within it.
  video_info::ProbeConfig quick{.deadline = std::chrono::milliseconds(300)};

  void SetUp() override {
    write(video, "same bytes");
    // A folder with a video extension, so the name alone cannot make something count as a video.
    fs::create_directories(dir / "clips" / "x.mp4");
  }

  // Writes a shell script that plays the part of ffprobe. It needs the execute permission, or
  // every probe would fail to start and the tests of failing probes would pass for the wrong
  // reason.
  fs::path probe(std::string_view name, std::string_view body) {
    const fs::path script = dir / name;
    write(script, fmt::format("#!/bin/sh\n{}\n", body));
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  Result<Json> info(const fs::path& path, std::vector<std::string> attachment_paths,
                    const fs::path& ffprobe) {
    return video_info::read_local_video_info(path, attachment_paths, ffprobe, attachments, quick);
  }
};

TEST_F(VideoFacts, TypesByExtensionAndKeepsFactsWhenTheProbeFails) {
  const fs::path fixed = probe("fixed", R"(echo '{"streams":[{"duration":"12.5","r_frame_rate":"25/1"}]}')");
  // The size is 10 because "same bytes" has ten characters. The capital extension still maps to a
  // type, and the dump fixes the order of the keys as well as their values.
  EXPECT_EQ(info(video, {}, fixed)->dump(), Json({{"name", "Take.MOV"},
                                                  {"type", "video/quicktime"},
                                                  {"size", 10},
                                                  {"localPath", video.string()},
                                                  {"durationSeconds", 12.5},
                                                  {"fps", 25.0}})
                                                .dump());
  write(dir / "clips" / "a.mpg", "x");
  write(dir / "clips" / "a.txt", "x");
  // Something that is not a usable video is a successful null, not an error: a folder, two
  // extensions that are not accepted, a missing file and a relative path.
  for (const fs::path& other : {dir / "clips" / "x.mp4", dir / "clips" / "a.mpg", dir / "clips" / "a.txt",
                                dir / "clips" / "missing.mp4", fs::path("clips/Take.MOV")}) {
    EXPECT_TRUE(info(other, {}, fixed)->is_null()) << other;
  }
  // The path is the folder that gave null above, so the error shows that the number of attachments
  // is checked before the file is looked at.
  EXPECT_EQ(info(dir / "clips" / "x.mp4", std::vector<std::string>(9, "a"), fixed).error(),
            "At most 8 attachments may be compared.");

  // Four ways to fail: too slow, valid JSON with a failing exit code, output that is not JSON, and
  // no program at all. Each leaves out the timing and keeps the facts taken from the file.
  for (const fs::path& broken : {probe("slow", "sleep 5"), probe("failing", "echo '{}'; exit 1"),
                                 probe("garbled", "echo not json"), dir / "absent"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto facts = info(video, {}, broken);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ((*facts)["size"], 10) << broken;
    EXPECT_FALSE(facts->contains("durationSeconds")) << broken;
    EXPECT_FALSE(facts->contains("fps")) << broken;
    // The slow script sleeps for five seconds, so finishing within three shows that the deadline
    // cut it off and nothing waited for the sleep to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << broken;
  }
}

TEST_F(VideoFacts, MatchesTheFirstIdenticalAttachmentCopy) {
  const fs::path none = probe("none", "exit 1");
  // Also ten bytes long, so comparing sizes cannot rule it out and the content has to be read.
  write(attachments / "1" / "other.mov", "same size!");
  write(attachments / "2" / "copy.mov", "same bytes");
  write(attachments / "3" / "copy.mov", "same bytes");
  write(dir / "outside.mov", "same bytes");
  // The first entry is identical but lies outside the attachments folder, and the second differs
  // in content. Copy 3 stands before copy 2, so the answer shows that the order of the list
  // decides, not the order of the folders. The empty entry at the end must do no harm.
  const std::vector<std::string> listed = {
      (dir / "outside.mov").string(), (attachments / "1" / "other.mov").string(),
      (attachments / "3" / "copy.mov").string(), (attachments / "2" / "copy.mov").string(), ""};
  EXPECT_EQ((*info(video, listed, none))["matchingPath"], (attachments / "3" / "copy.mov").string());
  EXPECT_FALSE(info(video, {listed[1]}, none)->contains("matchingPath"));

  // A video that is itself an attachment is not reported as its own copy.
  const fs::path own = attachments / "2" / "copy.mov";
  EXPECT_FALSE(info(own, {own.string()}, none)->contains("matchingPath"));
}

TEST_F(VideoFacts, ReadsARealClipWithFfprobe) {
  const fs::path clip = dir / "clip.mp4";
  // Generates one second of test picture at 25 frames per second, so the expected facts are known
  // without keeping a clip. The test needs ffmpeg on the search path and ffprobe at the fixed path
  // below.
  auto made =
      subprocess::run({.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25",
                                "-t", "1", "-pix_fmt", "yuv420p", clip.string()}},
                      {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(made && made->status.code == 0) << (made ? made->err : made.error().message());
  const auto facts =
      video_info::local_video_info(clip, "/usr/bin/ffprobe", {.deadline = std::chrono::seconds(10)});
  ASSERT_TRUE(facts);
  EXPECT_EQ((*facts)["type"], "video/mp4");
  // The container stores time in its own units, so the duration is compared with a small
  // tolerance.
  EXPECT_NEAR((*facts)["durationSeconds"].get<double>(), 1.0, 0.01);
  EXPECT_EQ((*facts)["fps"], 25.0);
}

}  // namespace
