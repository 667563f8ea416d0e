// Viewing pictures: sizing, pixel formats, limits and failures. The pictures
// are made here with libvips, and the answers decoded with it.
#include <glib.h>
#include <vips/vips8>

#include "core_tools_cli/cli_runner.h"

namespace cli_test {
namespace {

using vips::VImage;

// 20 MiB, that is 20 × 1024 × 1024. A file of exactly this size is still viewed and one byte more
// is refused.
constexpr std::size_t kMaxFileBytes = 20971520;

// Adds libvips to CliTest: flat() and save() make input files in the temporary folder, view() runs
// the tool on them, and decode() below opens the pictures it answers with.
class ImageViewTest : public CliTest {
 protected:
  // libvips must be running before the first picture is made, and is shut down once after the last
  // test of the suite, not between tests.
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("core_tools_cli_test"), 0); }
  static void TearDownTestSuite() { vips_shutdown(); }

  // A picture of one colour, one value per band, stored as `format` would have it.
  static VImage flat(int width, int height, std::vector<double> colour,
                     VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    // The number of values decides the kind: one is grey, two grey with alpha, three RGB and four
    // RGBA.
    const bool grey = colour.size() <= 2;
    const bool wide = format == VIPS_FORMAT_USHORT;
    const VipsInterpretation interpretation =
        grey ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
             : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    // The cast comes first because new_from_image converts the values to the format of its source:
    // 51400 would not fit in eight bits. It also takes over the interpretation of the one-band
    // black image, so the final copy must set the right one or a colour picture would stay tagged
    // as grey.
    return VImage::black(width, height)
        .cast(format)
        .new_from_image(colour)
        .copy(VImage::option()->set("interpretation", interpretation));
  }

  // Encodes `image` in the format of `suffix` (".png", ".jpg"...) and stores it under `name`.
  fs::path save(const VImage& image, const char* suffix, std::string_view name) const {
    // libvips allocates the buffer and the caller must release it with g_free, after the bytes are
    // on disk. The suffix alone picks the encoder, so the name may carry another extension.
    void* buffer = nullptr;
    std::size_t length = 0;
    image.write_to_buffer(suffix, &buffer, &length);
    const fs::path path = temp / name;
    test_support::write_file(path, std::string_view(static_cast<const char*>(buffer), length));
    g_free(buffer);
    return path;
  }

  // Runs in the temporary folder, so tests can give bare file names as paths. run() also demands
  // exit status 0 and an empty stderr, for refused pictures too.
  Json view(Json args) { return run(request("view_image", std::move(args)), temp.path()); }
};

// The picture of a data URL, which must hold a JPEG.
VImage decode(const Json& image_url) {
  constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  const std::string url = image_url;
  EXPECT_TRUE(url.starts_with(kPrefix)) << url.substr(0, 40);
  gsize length = 0;
  // The failed check above does not stop the function, so min() keeps the pointer inside a string
  // shorter than the prefix.
  guchar* bytes = g_base64_decode(url.c_str() + std::min(url.size(), kPrefix.size()), &length);
  VImage image = VImage::new_from_buffer(bytes, length, "");
  // The loader is chosen by the content of the bytes, so this proves that they are a JPEG whatever
  // the URL's prefix says.
  EXPECT_STREQ(image.get_string("vips-loader"), "jpegload_buffer");
  // libvips decodes lazily and would still read from bytes later, so the pixels are copied out
  // before the buffer is freed.
  image = image.copy_memory();
  g_free(bytes);
  return image;
}

TEST_F(ImageViewTest, PicturesShrinkToFit768PixelsWithTheirAspectKept) {
  // The expected sizes fit this rule: scale the short side first, to at least 1, then derive the
  // long side from it, to at most 768. For 1001x333 the height is 768 × 333 / 1001 = 255.48, so
  // 255, and the width 255 × 1001 / 333 = 766.5, so 767. For 2000x100 the height becomes 38 and
  // the width 38 × 20 = 760.
  struct Case {
    int width, height;
    const char* format;
    int fitted_width, fitted_height;
  };
  // Four pictures to a row, as many as one call accepts. Pictures that already fit, such as
  // 300x200, keep their size, and a side never shrinks to 0: 10000x1 becomes 768x1.
  const Case calls[][4] = {
      {{1000, 500, ".png", 768, 384},
       {4032, 3024, ".jpg", 768, 576},
       {769, 769, ".png", 768, 768},
       {1001, 333, ".png", 767, 255}},
      {{768, 768, ".jpg", 768, 768},
       {300, 200, ".png", 300, 200},
       {10000, 14, ".png", 714, 1},
       {10000, 1, ".png", 768, 1}},
      {{2000, 100, ".gif", 760, 38},
       {1600, 1200, ".webp", 768, 576},
       {2, 300000, ".png", 1, 768},
       {300000, 2, ".png", 768, 1}},
  };
  for (const auto& call : calls) {
    Json paths = Json::array();
    for (const Case& c : call) {
      // The names say JPEG whatever the content is: the content decides.
      const std::string name = fmt::format("p{}x{}.jpg", c.width, c.height);
      save(flat(c.width, c.height, {40, 120, 200}), c.format, name);
      paths.push_back(name);
    }
    const Json result = view(Json{{"paths", paths}});
    ASSERT_EQ(result["ok"], true) << result;
    ASSERT_EQ(result["images"].size(), 4u);
    EXPECT_EQ(result["path"], paths[0]);
    // The top level repeats the path and the picture of the first image, next to the full list.
    EXPECT_EQ(result["image_url"], result["images"][0]["image_url"]);
    for (std::size_t i = 0; i < 4; ++i) {
      const Case& c = call[i];
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
      EXPECT_EQ(result["images"][i]["path"], paths[i]);
      const VImage image = decode(result["images"][i]["image_url"]);
      EXPECT_EQ(image.width(), c.fitted_width);
      EXPECT_EQ(image.height(), c.fitted_height);
      EXPECT_EQ(image.bands(), 3);
    }
  }
}

TEST_F(ImageViewTest, EveryPixelFormatBecomesAnEightBitJpegWithoutAlpha) {
  struct Case {
    std::string_view name;
    VImage picture;
    const char* format;
    // One value per band of the answer, so grey pictures stay at one band and alpha adds none.
    // Sixteen-bit values are 257 times their eight-bit ones: 51400 / 257 = 200 and 32896 / 257 =
    // 128. CMYK without ink is white.
    std::vector<double> expected;
  };
  // Fully transparent pixels keep the colour they store.
  const Case calls[][4] = {
      {{"rgba.png", flat(64, 48, {200, 30, 30, 0}), ".png", {200, 30, 30}},
       {"grey-alpha.png", flat(64, 48, {90, 255}), ".png", {90}},
       {"rgb16.png", flat(64, 48, {51400, 12850, 65535}, VIPS_FORMAT_USHORT), ".png", {200, 50, 255}},
       {"grey16-alpha.png", flat(64, 48, {32896, 0}, VIPS_FORMAT_USHORT), ".png", {128}}},
      {{"palette.gif", flat(64, 48, {10, 200, 10}), ".gif", {10, 200, 10}},
       {"lossless.webp", flat(900, 600, {20, 40, 250, 128}), ".webp[lossless]", {20, 40, 250}},
       {"grey.jpg", flat(64, 48, {77}), ".jpg", {77}},
       {"cmyk.jpg",
        flat(64, 48, {0, 0, 0, 0}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)),
        ".jpg",
        {255, 255, 255}}},
  };
  for (const auto& call : calls) {
    Json paths = Json::array();
    for (const Case& c : call)
      paths.push_back(save(c.picture, c.format, c.name).filename().string());
    const Json result = view(Json{{"paths", paths}});
    ASSERT_EQ(result["ok"], true) << result;
    for (std::size_t i = 0; i < 4; ++i) {
      const Case& c = call[i];
      SCOPED_TRACE(c.name);
      const VImage image = decode(result["images"][i]["image_url"]);
      EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
      // Must stop the test on a mismatch, because the loop below indexes expected by the bands of
      // the pixel.
      ASSERT_EQ(image.bands(), static_cast<int>(c.expected.size()));
      // One pixel speaks for the whole picture, since each has a single colour. JPEG is lossy,
      // hence the tolerance of 6. Blending with a background would miss by far more: the first
      // picture, with alpha 0, would lose its 200 of red.
      const std::vector<double> pixel = image.getpoint(image.width() / 2, image.height() / 2);
      for (std::size_t band = 0; band < pixel.size(); ++band)
        EXPECT_NEAR(pixel[band], c.expected[band], 6) << "band " << band;
    }
  }
}

TEST_F(ImageViewTest, FilesUpTo20MiBAreViewedAndPicturesTooBigToDecodeAreNot) {
  void* buffer = nullptr;
  std::size_t length = 0;
  flat(64, 64, {1, 2, 3}).write_to_buffer(".jpg", &buffer, &length);
  const std::string jpeg(static_cast<const char*>(buffer), length);
  g_free(buffer);
  // Decoders stop at the end of the JPEG; what follows only fills the file.
  test_support::write_file(temp / "limit.jpg", jpeg + std::string(kMaxFileBytes - jpeg.size(), '\0'));
  // Same picture as limit.jpg with one more byte of filling, so nothing but the file size can
  // explain the different answer.
  test_support::write_file(temp / "over.jpg", jpeg + std::string(kMaxFileBytes + 1 - jpeg.size(), '\0'));
  // A small file whose header claims 65000x65000 pixels.
  std::string huge = jpeg;
  // FF C0 opens the baseline frame header: two marker bytes, two of length, one of precision, then
  // height and width with two bytes each. The sizes therefore start at offset 5, and FD E8 is
  // 65000.
  const std::size_t frame = huge.find("\xFF\xC0");
  // Without this stop, npos + 5 would wrap round to 4 and the replacement would quietly overwrite
  // the wrong bytes.
  ASSERT_NE(frame, std::string::npos);
  huge.replace(frame + 5, 4, "\xFD\xE8\xFD\xE8");
  test_support::write_file(temp / "huge.jpg", huge);

  const Json viewed = view(Json{{"path", "limit.jpg"}});
  EXPECT_EQ(viewed["ok"], true);
  EXPECT_EQ(decode(viewed["image_url"]).width(), 64);
  EXPECT_JSON_EQ(view(Json{{"path", "over.jpg"}}),
                 failure("FILE_TOO_LARGE", "'over.jpg' is too large to view."));
  // The file is only as long as the small JPEG, so it is the claimed number of pixels that gets it
  // refused, with the same code as a file of too many bytes.
  EXPECT_JSON_EQ(view(Json{{"path", "huge.jpg"}}),
                 failure("FILE_TOO_LARGE", "'huge.jpg' is too large to view."));
}

TEST_F(ImageViewTest, PathsComeFromPathsOrPath) {
  save(flat(8, 8, {1, 2, 3}), ".png", "a.png");
  save(flat(16, 8, {1, 2, 3}), ".png", "b.png");
  const auto viewed = [&](const Json& args) {
    std::vector<std::string> paths;
    const Json result = view(args);
    for (const Json& image : result["images"])
      paths.push_back(image["path"]);
    return paths;
  };
  using Paths = std::vector<std::string>;
  // Members of paths that are no strings are dropped and the order is kept. An empty list, or a
  // paths that is no list, falls back to path; otherwise path is ignored. Each picture is reported
  // under the path as it was given, relative or absolute.
  EXPECT_EQ(viewed(Json{{"paths", {"b.png", 5, "a.png"}}}), (Paths{"b.png", "a.png"}));
  EXPECT_EQ(viewed(Json{{"paths", Json::array()}, {"path", "a.png"}}), (Paths{"a.png"}));
  EXPECT_EQ(viewed(Json{{"paths", {"b.png"}}, {"path", "a.png"}}), (Paths{"b.png"}));
  EXPECT_EQ(viewed(Json{{"paths", "b.png"}, {"path", (temp / "a.png").string()}}),
            (Paths{(temp / "a.png").string()}));
}

TEST_F(ImageViewTest, FailuresAnswerForTheWholeCall) {
  save(flat(8, 8, {1, 2, 3}), ".png", "ok.png");
  const std::string png = test_support::read_file(temp / "ok.png");
  // Half a PNG keeps its signature, so it is recognised as a picture and fails only while its
  // pixels are read.
  test_support::write_file(temp / "cut.png", png.substr(0, png.size() / 2));
  // A text file with a picture's extension, and below the same text without one. The text is a
  // marker that the checks search for in the answers.
  test_support::write_file(temp / "notes.JPG", "password=hunter2\n");
  test_support::write_file(temp / "notes.txt", "password=hunter2\n");
  fs::create_directories(temp / "folder.png");

  const Json invalid = failure("INVALID_TOOL_ARGUMENTS", "path or paths is required");
  struct Case {
    Json args;
    Json expected;  // the whole answer, or only the code when the message holds an OS or decoder text
  };
  // An empty path still counts as given, so it fails as a missing file and not as a missing
  // argument. In the lists that start with ok.png the first picture is good, yet the call returns
  // none.
  const Case cases[] = {
      {Json::object(), invalid},
      {Json::array({"ok.png"}), invalid},
      {Json{{"paths", {1, nullptr}}, {"path", 3}}, invalid},
      // Too many paths is refused before any is looked at.
      {Json{{"paths", {"m1", "m2", "m3", "m4", "m5"}}},
       failure("TOO_MANY_IMAGES", "view_image accepts at most 4 paths per call.")},
      {Json{{"paths", {"ok.png", "missing.png"}}},
       failure("FILE_NOT_FOUND", "failed to read image 'missing.png': No such file or directory")},
      {Json{{"path", ""}}, failure("FILE_NOT_FOUND", "failed to read image '': No such file or directory")},
      {Json{{"path", "folder.png"}},
       failure("FILE_READ_FAILED", "failed to read image 'folder.png': Is a directory")},
      // Only pictures go back: no other file can be read through this tool.
      {Json{{"path", "notes.JPG"}}, "FILE_READ_FAILED"},
      {Json{{"paths", {"ok.png", "notes.txt"}}}, "FILE_READ_FAILED"},
      {Json{{"path", "cut.png"}}, "FILE_READ_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Json result = view(c.args);
    if (c.expected.is_string()) {
      EXPECT_EQ(result["error"]["code"], c.expected);
      EXPECT_EQ(result["error"]["classification"], "recoverable");
      // The decoder's message may vary, but it must not quote anything from the file it failed on.
      EXPECT_EQ(result.dump().find("hunter2"), std::string::npos);
      EXPECT_FALSE(result.contains("images"));
    } else {
      EXPECT_JSON_EQ(result, c.expected);
    }
  }
}

}  // namespace
}  // namespace cli_test
