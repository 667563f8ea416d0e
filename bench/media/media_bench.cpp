// The local media readers, each beside a standard tool doing the same work in
// the same run:
//   thumb_jpeg_256, thumb_jpeg_1024  a 24-megapixel JPEG thumbnailed / vipsthumbnail
//   thumb_png_256, thumb_png_1024    a 24-megapixel PNG thumbnailed / vipsthumbnail
//   video_info                       a 10-second 1080p clip's facts / the bare ffprobe run
//   storyboard_200                   a board of 200 shots (no peer: a figure)
// Ours runs in process, as the command does; the peers are whole programs.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "common/image_layer.h"
#include "common/subprocess.h"
#include "media/storyboard_read.h"
#include "media/thumbnails.h"
#include "media/video_info.h"

#include "support/temp_dir.h"
namespace {

namespace fs = std::filesystem;

// The inputs all the benchmarks read, made once by the constructor. The directory is declared
// first, so it exists before the constructor's body puts the files in it.
struct Fixture {
  Fixture();

  test_support::TempDir dir{"corvi-media-bench"};
  // Full paths below dir; board is the directory that holds storyboard.html, not the page itself.
  fs::path jpeg, png, clip, board;
};

Fixture::Fixture() {
  // Checked before the first vips call. thumbnail_ours dereferences the same result unchecked and
  // relies on this: its callers evaluate fixture() for the source argument first.
  if (!image_layer::linked()) std::abort();
  using vips::VImage;
  // 6000 × 4000 with smooth colour and grain, like a photo.
  const VImage xy = VImage::xyz(6000, 4000);
  const VImage x = xy[0], y = xy[1];
  const VImage grain = VImage::gaussnoise(6000, 4000, VImage::option()->set("sigma", 6.0));
  // Three bands sharing one grain. At the far corner (5999, 3999) the ramps reach about 240, 260
  // and 240 before grain, so some values pass 255 and the cast to 8 bits clips them.
  const VImage photo = (x * 0.04 + grain).bandjoin({y * 0.06 + 20 + grain, (x + y) * 0.02 + 40 + grain});
  jpeg = dir / "photo.jpg";
  png = dir / "photo.png";
  // The bracketed suffix is a save option that vips strips from the name, so the file is still
  // photo.jpg, as the jpeg path says.
  photo.cast(VIPS_FORMAT_UCHAR).write_to_file((jpeg.string() + "[Q=90]").c_str());
  photo.cast(VIPS_FORMAT_UCHAR).write_to_file(png.string().c_str());

  clip = dir / "clip.mp4";
  // The lavfi source draws a test pattern, so no input file is needed: 10 seconds at 25 frames a
  // second make 250 frames.
  auto made = subprocess::run(
      {.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25", "-t", "10",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()}},
      {.timeout = std::chrono::minutes(5)});
  if (!made || !made->status.success()) std::abort();

  board = dir / "Shot" / ".corvi-files" / "storyboard";
  // Creates the parents too, and must come before the loop, because an ofstream does not create
  // directories.
  fs::create_directories(board / "shots");
  std::string html = "<html><body>";
  for (int i = 0; i < 200; ++i) {
    // One name serves as both the page's src and the path under board, so the two agree: shot 7 is
    // shots/s7.svg in each.
    const std::string name = "shots/s" + std::to_string(i) + ".svg";
    html += "<img src=\"" + name + "\">";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(board / name) << "<svg viewBox=\"0 0 160 90\">" << std::string(40, ' ')
                                << "<rect width=\"160\" height=\"90\" fill=\"#223344\"/><circle cx=\"80\" "
                                   "cy=\"45\" r=\"30\" fill=\"#ffcc00\" stroke=\"black\"/></svg>";
  }
  std::ofstream(board / "storyboard.html") << html << "</body></html>";
}

// Built on the first call, not at registration, so merely listing the benchmarks makes no files.
const Fixture& fixture() {
  static const Fixture fixture;
  return fixture;
}

// Times whole runs of a program, its start and exit included. argv is set up once, outside the
// loop.
void run_program(benchmark::State& state, const std::vector<std::string>& argv) {
  subprocess::ignore_sigpipe();
  subprocess::Options options;
  options.argv = argv;
  for (auto _ : state) {
    auto output = subprocess::run(options);
    if (!output || !output->status.success()) {
      // SkipWithError does not leave the loop by itself, hence the return here and in the other
      // benchmarks.
      state.SkipWithError("the run failed");
      return;
    }
  }
}

// The size comes from the registration's Arg, 256 or 1024, and must be set for state.range(0) to
// be valid.
void thumbnail_ours(benchmark::State& state, const fs::path& source) {
  const image_layer::Functions& vips = **image_layer::linked();
  for (auto _ : state) {
    auto thumbnail = thumbnails::build_thumbnail(vips, source, static_cast<std::uint32_t>(state.range(0)));
    if (!thumbnail) {
      state.SkipWithError(thumbnail.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(thumbnail->size());
  }
}

// vipsthumbnail puts the source's base name in place of %s, so photo.jpg and photo.png both give
// peer-photo.png, and each run overwrites the last.
void thumbnail_peer(benchmark::State& state, const fs::path& source) {
  run_program(state, {"vipsthumbnail", source.string(), "--size", std::to_string(state.range(0)),
                      "--output=" + (fixture().dir / "peer-%s.png").string()});
}

// BENCHMARK takes a function of the state alone, so these wrappers supply the source. Evaluating
// fixture() as an argument also builds the inputs before the timed loop.
void thumb_jpeg_ours(benchmark::State& state) {
  thumbnail_ours(state, fixture().jpeg);
}
void thumb_jpeg_peer(benchmark::State& state) {
  thumbnail_peer(state, fixture().jpeg);
}
void thumb_png_ours(benchmark::State& state) {
  thumbnail_ours(state, fixture().png);
}
void thumb_png_peer(benchmark::State& state) {
  thumbnail_peer(state, fixture().png);
}

// The product gives the probe half a second and leaves the facts out past it;
// on a busy machine ffprobe alone takes longer than that, and a cut-short run
// is not the peer's work. The bound here only keeps a stuck probe from
// hanging the bench.
constexpr video_info::ProbeConfig kUnhurriedProbe{.deadline = std::chrono::seconds(30)};

void video_info_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto info = video_info::local_video_info(fixture().clip, "/usr/bin/ffprobe", kUnhurriedProbe);
    // An answer without "fps" counts as a failure too, so a run that came back without the facts
    // is not timed as a good one.
    if (!info || !info->contains("fps")) {
      state.SkipWithError("no facts: ffprobe failed or took over 30 s");
      return;
    }
  }
}

void video_info_peer(benchmark::State& state) {
  // Asks for the first video stream's duration and rates and the container's duration, as JSON;
  // the output is not parsed here.
  run_program(state, {"ffprobe", "-v", "error", "-protocol_whitelist", "file", "-select_streams", "v:0",
                      "-show_entries", "stream=duration,avg_frame_rate,r_frame_rate:format=duration", "-of",
                      "json", fixture().clip.string()});
}

void storyboard_200_ours(benchmark::State& state) {
  for (auto _ : state) {
    // Only success is checked, not how many shots came back.
    auto board = storyboard_read::read_storyboard_board(fixture().dir / "home", fixture().board, {});
    if (!board) {
      state.SkipWithError(board.error().c_str());
      return;
    }
  }
}

}  // namespace

// Real time is used because the peers work in child processes, whose CPU time this process's clock
// would miss. The library appends the argument to the name, giving
// thumb_jpeg_256/ours/256/real_time, so Name and Arg have to be changed together.
BENCHMARK(thumb_jpeg_ours)
    ->Name("thumb_jpeg_256/ours")
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(thumb_jpeg_peer)
    ->Name("thumb_jpeg_256/peer")
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(thumb_jpeg_ours)
    ->Name("thumb_jpeg_1024/ours")
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(thumb_jpeg_peer)
    ->Name("thumb_jpeg_1024/peer")
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(thumb_png_ours)->Name("thumb_png_256/ours")->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(thumb_png_peer)->Name("thumb_png_256/peer")->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(thumb_png_ours)
    ->Name("thumb_png_1024/ours")
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(thumb_png_peer)
    ->Name("thumb_png_1024/peer")
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// No Arg here, so these functions must not call state.range(0).
BENCHMARK(video_info_ours)->Name("video_info/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(video_info_peer)->Name("video_info/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(storyboard_200_ours)->Name("storyboard_200/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
