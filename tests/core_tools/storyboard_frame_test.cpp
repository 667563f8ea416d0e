// The storyboard frame compositor: the document reader, the value limits, the
// path and SVG rules, compositing arithmetic, and publishing that leaves
// either the whole verified PNG or nothing.

#include "core_tools/storyboard_frame.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "support/link_swap.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using image_layer::Rgba;
using storyboard_frame::Blend;

// The static local is set on the first call, so the library is linked once and every test shares
// the same function table.
const image_layer::Functions& vips() {
  static const image_layer::Functions* functions = *image_layer::linked();
  return *functions;
}

// Pixels are four bytes each in RGBA order, row after row, so the byte offset of (x, y) is (y *
// width + x) * 4.
Rgba solid(int width, int height, std::array<std::uint8_t, 4> pixel) {
  Rgba image{{width, height}, {}};
  for (int i = 0; i < width * height; ++i)
    image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
  return image;
}

std::string png(const Rgba& image) {
  return *image_layer::encode_rgba_png(vips(), image);
}

// Comparing decoded pixels keeps the tests independent of how the encoder compresses a PNG.
Rgba decode(const std::string& bytes) {
  auto image = image_layer::open_sequential(vips(), bytes, image_layer::Format::Png);
  return *image_layer::to_rgba(vips(), *image);
}

// An opaque red 4 by 2 drawing, used both for scaling and as a layer file on disk.
constexpr std::string_view kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="2"><rect width="4" height="2" fill="#ff0000"/></svg>)";

// ---- the document

TEST(StoryboardFrameDocument, ReadsObjectsAndArraysAndRefusesWhatDoesNotFit) {
  // Background is the one frame member left out here, and it falls back to opaque white.
  const auto frame = storyboard_frame::read_frame(
      Json::parse(R"({"outputPath":"images/composed.png","width":1920,"height":1080,"layers":[]})"));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->background, "#FFFFFF");
  EXPECT_TRUE(frame->layers.empty());

  // Only path is required of a layer; the other members take the defaults checked below.
  const auto layer = storyboard_frame::read_layer(Json::parse(R"({"path":"storyboard/shots/shot-1.svg"})"));
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->x, 0);
  EXPECT_EQ(layer->scale, 1.0F);
  EXPECT_EQ(layer->opacity, 1.0F);
  EXPECT_EQ(layer->blend_mode, Blend::Normal);

  // A whole number is accepted where a float is expected. The reverse does not hold: the refused
  // list rejects 10.5 for x and even 1920.0 for width.
  EXPECT_EQ(storyboard_frame::read_layer(Json::parse(R"({"path":"a.png","scale":2})"))->scale, 2.0F);
  // A blend mode may also be written as an object whose single key is the mode and whose value is
  // null; any other value, such as the 1 in the refused list, is an error.
  EXPECT_EQ(*storyboard_frame::read_blend(Json::parse(R"({"multiply":null})")), Blend::Multiply);
  // Arrays fill the fields by position. A layer may stop early, so ["b.svg",-3,4] sets path, x and
  // y and keeps scale 1, whereas a frame needs all five elements, as the four-element case below
  // shows.
  const auto array = storyboard_frame::read_frame(
      Json::parse(R"(["a.png",10,20,"#000000",[["b.svg",-3,4],["c.png",0,0,0.5,1,"screen"]]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->layers.at(0).y, 4);
  EXPECT_EQ(array->layers.at(0).scale, 1.0F);
  EXPECT_EQ(array->layers.at(1).blend_mode, Blend::Screen);

  // Each pair is a document and its exact error text. A null background is refused although an
  // absent one gets the default, and variant names are case-sensitive. Too many array elements are
  // an error just like too few.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"outputPath":"a.png","width":1,"height":1,"layers":[{"path":"a.png","x":10.5}]})",
       "invalid type: floating point `10.5`, expected i32"},
      {R"({"outputPath":"a.png","width":-1,"height":1,"layers":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"outputPath":"a.png","width":1920.0,"height":1,"layers":[]})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"outputPath":"a.png","width":1,"height":1,"background":null,"layers":[]})",
       "invalid type: null, expected a string"},
      {R"({"outputPath":"a.png","width":1,"height":1,"layers":[{"path":"a.png","blendMode":"Multiply"}]})",
       "unknown variant `Multiply`, expected one of `normal`, `multiply`, `screen`"},
      {R"({"outputPath":"a.png","width":1,"height":1,"layers":[{"path":"a.png","blendMode":{"screen":1}}]})",
       "invalid type: integer `1`, expected unit variant"},
      // Members are met in byte order of their names: fps before width.
      {R"({"width":"wide","fps":24})",
       "unknown field `fps`, expected one of `outputPath`, `width`, `height`, `background`, `layers`"},
      {R"({"outputPath":"a.png","width":1,"height":1,"layers":[{"path":"a.png","rotation":90}]})",
       "unknown field `rotation`, expected one of `path`, `x`, `y`, `scale`, `opacity`, `blendMode`"},
      {R"({"outputPath":"a.png","height":1})", "missing field `width`"},
      {R"(["a.png",1,1,"#000000"])", "invalid length 4, expected struct Frame with 5 elements"},
      {R"(["a.png",1,1,"#000000",[["a.png",0,0,1,1,"normal",7]]])",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& [text, message] : refused) {
    const auto read = storyboard_frame::read_frame(Json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

TEST(StoryboardFrameDocument, BoundsColoursAndScaling) {
  // The first two calls bracket the limit: 16384 by 1024 is 16,777,216 pixels and passes, while
  // one more row makes 16,793,600 and fails.
  EXPECT_TRUE(storyboard_frame::dimensions(16384, 1024));
  EXPECT_FALSE(storyboard_frame::dimensions(16384, 1025));
  EXPECT_FALSE(storyboard_frame::dimensions(0, 10));
  // Eight digits carry their own alpha and six digits imply 255. Hex digits may be in either case,
  // but a three- or seven-digit form is refused.
  EXPECT_EQ((*storyboard_frame::color("#11223344")), (storyboard_frame::Pixel{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ((*storyboard_frame::color("#abCDef")), (storyboard_frame::Pixel{0xAB, 0xCD, 0xEF, 255}));
  for (const char* refused : {"#FFF", "FFFFFF", "#GGGGGG", "#1234567"})
    EXPECT_EQ(storyboard_frame::color(refused).error(), "background must be #RRGGBB or #RRGGBBAA") << refused;

  const std::string layer = png(solid(100, 50, {1, 2, 3, 255}));
  // The boolean tells raster whether the bytes are SVG (true) or PNG (false).
  const auto half = storyboard_frame::raster(vips(), layer, false, 0.5F);
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->size, (image_layer::Size{50, 25}));
  EXPECT_EQ(half->pixels[0], 1);  // a flat colour stays flat through the filter
  // At this scale 100 by 50 comes to 0.1 by 0.05 of a pixel. That is reported as an error rather
  // than rounded up to a one-pixel layer.
  EXPECT_EQ(storyboard_frame::raster(vips(), layer, false, 0.001F).error(),
            "Scaled layer dimensions are out of range");
  const auto larger = storyboard_frame::raster(vips(), layer, false, 1.5F);
  ASSERT_TRUE(larger);
  EXPECT_EQ(larger->size, (image_layer::Size{150, 75}));

  // The 4 by 2 drawing doubles to 8 by 4, and its first pixel must still be fully opaque red.
  const auto svg = storyboard_frame::raster(vips(), kSvg, true, 2.0F);
  ASSERT_TRUE(svg) << svg.error();
  EXPECT_EQ(svg->size, (image_layer::Size{8, 4}));
  EXPECT_EQ((std::vector<std::uint8_t>(svg->pixels.begin(), svg->pixels.begin() + 4)),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST(StoryboardFrameDocument, SvgMustBeStandaloneAndStatic) {
  const std::string body = R"(<rect width="4" height="2"/>)";
  // Puts one fragment ahead of the root element or just inside it, so that each case adds a single
  // forbidden construct to an otherwise plain drawing.
  const auto wrap = [&](std::string_view before, std::string_view inside) {
    return fmt::format(R"({}<svg xmlns="http://www.w3.org/2000/svg" width="4" height="2">{}{}</svg>)", before,
                       inside, body);
  };
  // The url(#g) case needs the x delimiter because its own text contains the sequence that would
  // end an ordinary raw string. The upper-case SCRIPT shows that changing the case of a tag does
  // not get it accepted, and the final entry has no svg root at all.
  const std::string refused[] = {
      wrap(R"(<?xml version="1.0"?>)", ""),
      wrap("", "<!-- note -->"),
      wrap("", R"(<image width="1" height="1"/>)"),
      wrap("", R"(<a href="x"><rect/></a>)"),
      wrap("", R"x(<rect fill="url(#g)"/>)x"),
      wrap("", R"(<text>a\b</text>)"),
      wrap("", R"(<SCRIPT>1</SCRIPT>)"),
      "<g/>",
  };
  for (const std::string& svg : refused) {
    // Scale 1 is valid for this drawing, so the refusal has to come from the content rules, which
    // share one message.
    EXPECT_EQ(
        storyboard_frame::raster(vips(), svg, true, 1.0F).error(),
        "SVG must be standalone and static; use separate PNG layers and AE reconstruction notes for effects")
        << svg;
  }
}

// ---- compositing

TEST(StoryboardFrameCompositing, BlendsOnePixelAsSourceOver) {
  // One row holds the canvas pixel before the call, the layer pixel laid over it, and the canvas
  // pixel expected afterwards.
  struct Case {
    std::array<std::uint8_t, 4> canvas;
    std::array<std::uint8_t, 4> layer;
    float opacity;
    Blend blend;
    std::array<std::uint8_t, 4> expected;
  };
  // Multiplying by white keeps the layer, and screening with black keeps the canvas. Opacity 0
  // leaves the canvas unchanged, except that a fully transparent result has its colour zeroed, so
  // 9,9,9,0 becomes 0,0,0,0. Half-opaque red over blue gives 127.5 in both channels, rounded to
  // 128. In the last row red stays 255 beside alpha 128, because colours are stored without being
  // multiplied by alpha.
  const Case cases[] = {
      {{255, 255, 255, 255}, {10, 20, 30, 255}, 1, Blend::Multiply, {10, 20, 30, 255}},
      {{100, 150, 200, 255}, {0, 0, 0, 255}, 1, Blend::Screen, {100, 150, 200, 255}},
      {{5, 6, 7, 128}, {200, 200, 200, 255}, 0, Blend::Normal, {5, 6, 7, 128}},
      {{9, 9, 9, 0}, {200, 200, 200, 255}, 0, Blend::Normal, {0, 0, 0, 0}},
      {{0, 0, 255, 255}, {255, 0, 0, 255}, 0.5F, Blend::Normal, {128, 0, 128, 255}},
      {{0, 0, 0, 0}, {255, 0, 0, 128}, 1, Blend::Normal, {255, 0, 0, 128}},
  };
  for (const Case& c : cases) {
    Rgba canvas = solid(1, 1, c.canvas);
    // composite changes the canvas in place, which is why each case builds a new one.
    storyboard_frame::composite(canvas, solid(1, 1, c.layer), 0, 0, c.opacity, c.blend);
    EXPECT_EQ(canvas.pixels, std::vector<std::uint8_t>(c.expected.begin(), c.expected.end()))
        << int(c.layer[0]) << " opacity " << c.opacity;
  }
}

TEST(StoryboardFrameCompositing, ClipsLayersToTheCanvas) {
  Rgba canvas = solid(100, 1, {255, 255, 255, 255});
  // Eighty columns starting at -50 end at column 29, so columns 0 to 29 turn black and the other
  // 70 stay white.
  storyboard_frame::composite(canvas, solid(80, 1, {0, 0, 0, 255}), -50, 0, 1, Blend::Normal);
  for (int x = 0; x < 100; ++x)
    EXPECT_EQ(canvas.pixels[x * 4], x < 30 ? 0 : 255) << x;
  // Row 5 lies below the one-row canvas, so nothing may be drawn. Column 40 would turn black if
  // the layer were pulled back onto row 0.
  storyboard_frame::composite(canvas, solid(80, 1, {0, 0, 0, 255}), 0, 5, 1, Blend::Normal);
  // The offset fits in a 32-bit int, but four times it does not, so clipping has to happen before
  // any byte offset is formed from it.
  storyboard_frame::composite(canvas, solid(80, 1, {0, 0, 0, 255}), 2'000'000'000, 0, 1, Blend::Normal);
  EXPECT_EQ(canvas.pixels[40 * 4], 255);
}

// ---- rendering and publishing

class StoryboardFrameRender : public ::testing::Test {
 protected:
  // dir must stay declared before root, since members are initialised in declaration order and
  // root is built from dir. GoogleTest creates a new fixture for each test, so a token cancelled
  // in one test does not affect the next.
  test_support::TempDir dir{"corvi-frames"};
  fs::path root = dir / ".corvi-files";
  CancelToken token;

  // Only shots is created here. The out folder is left absent, so a successful render has to
  // create it.
  void SetUp() override {
    fs::create_directories(root / "shots");
    test_support::write_file(root / "shots/red.png", png(solid(2, 2, {255, 0, 0, 255})));
    test_support::write_file(root / "shots/shot.svg", kSvg);
  }
  Result<Json> render(const Json& spec) { return storyboard_frame::render(root, spec, token); }
  // Builds a 4 by 3 frame without a background, which therefore renders on white unless the test
  // adds one.
  static Json frame(Json layers, std::string output = "out/frame.png") {
    return Json{{"outputPath", output}, {"width", 4}, {"height", 3}, {"layers", std::move(layers)}};
  }
  // Searches the whole tree for names beginning with .tmp, the sign of a publication that did not
  // clean up after itself.
  bool leftovers() const {
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.path().filename().string().starts_with(".tmp")) return true;
    return false;
  }
};

TEST_F(StoryboardFrameRender, PublishesAPngThatDecodesToTheCanvas) {
  Json spec = frame(Json::array({Json{{"path", "shots/red.png"}, {"x", 1}, {"y", 1}}}));
  spec["background"] = "#11223344";
  const auto answer = render(spec);
  ASSERT_TRUE(answer) << answer.error();
  const std::string written = test_support::read_file(root / "out/frame.png");
  // The reported size and hash are checked against the bytes read back from disk, not against
  // anything held in memory by the renderer.
  EXPECT_EQ((*answer)["data"]["path"], (root / "out/frame.png").string());
  EXPECT_EQ((*answer)["data"]["bytes"], written.size());
  EXPECT_EQ((*answer)["data"]["sha256"], crypto::sha256_hex(written));
  EXPECT_EQ((*answer)["evidence"], Json::parse(R"({"verified":true,"readback":{"width":4,"height":3}})"));

  Rgba expected = solid(4, 3, {0x11, 0x22, 0x33, 0x44});
  // The 2 by 2 square at (1, 1) on a canvas four wide covers pixels y * 4 + x, that is 5, 6, 9 and
  // 10; the others keep the translucent background.
  for (const int at : {5, 6, 9, 10})
    std::ranges::copy(std::array<std::uint8_t, 4>{255, 0, 0, 255}, expected.pixels.begin() + at * 4);
  EXPECT_EQ(decode(written).pixels, expected.pixels);
  EXPECT_FALSE(leftovers());

  // Writes to the same output path as the render above, so an existing frame must be replaceable.
  const auto svg = render(frame(Json::array({Json{{"path", "shots/shot.svg"}, {"blendMode", "multiply"}}})));
  ASSERT_TRUE(svg) << svg.error();
}

TEST_F(StoryboardFrameRender, RefusesPathsLimitsAndLinksBeforePublishing) {
  const Json red = Json{{"path", "shots/red.png"}};
  const std::string kPortable = "Use portable paths relative to the current project's .corvi-files";
  // The portable-path message covers a parent step, an absolute path, a dot-leading name, an empty
  // component and a backslash. Extensions are matched in lower case only, for the output and for
  // layers alike.
  std::vector<std::pair<Json, std::string>> cases = {
      {frame(Json::array(), "out/frame.PNG"), "outputPath must end in .png"},
      {frame(Json::array(), "../frame.png"), kPortable},
      {frame(Json::array(), "/frame.png"), kPortable},
      {frame(Json::array(), "out/.hidden.png"), kPortable},
      {frame(Json::array(), "out//frame.png"), kPortable},
      {frame(Json::array({Json{{"path", "shots/shot.SVG"}}})), "Layers must reference SVG or PNG files"},
      {frame(Json::array({Json{{"path", "shots\\red.png"}}})), kPortable},
      {frame(Json::array({Json{{"path", "shots/red.png"}, {"scale", 0}}})),
       "scale must be >0 and <=16; opacity must be 0–1"},
      {frame(Json::array({Json{{"path", "shots/red.png"}, {"scale", 17}}})),
       "scale must be >0 and <=16; opacity must be 0–1"},
      {frame(Json::array({Json{{"path", "shots/red.png"}, {"opacity", 1.5}}})),
       "scale must be >0 and <=16; opacity must be 0–1"},
      {frame(Json::array({Json{{"path", "shots/missing.png"}, {"x", 0}}})), ""},
  };
  // 101 layers of files that do not exist: refused before any is read.
  Json many = Json::array();
  for (int i = 0; i < 101; ++i)
    many.push_back(Json{{"path", "shots/missing.png"}});
  cases.emplace_back(frame(many), "At most 100 layers are allowed");
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i)
    hundred.push_back(red);
  // Exactly 100 layers are still allowed. This frame goes to its own file, so the later check that
  // out/frame.png does not exist keeps its meaning.
  EXPECT_TRUE(render(frame(hundred, "out/hundred.png")));

  // Both links point inside the project folder and are refused all the same, whether the link is
  // the file itself, a folder on a layer's path or a folder on the output's path.
  fs::create_symlink(root / "shots/red.png", root / "shots/link.png");
  fs::create_symlink(root / "shots", root / "linked");
  cases.emplace_back(frame(Json::array({Json{{"path", "shots/link.png"}}})), "Refusing linked path");
  cases.emplace_back(frame(Json::array({Json{{"path", "linked/red.png"}}})), "Refusing linked path");
  cases.emplace_back(frame(Json::array(), "linked/frame.png"), "Refusing linked path");
  for (const auto& [spec, message] : cases) {
    const auto answer = render(spec);
    ASSERT_FALSE(answer) << spec.dump();
    // Only the start of the message is compared, so an error may carry further detail after it.
    EXPECT_TRUE(answer.error().starts_with(message)) << spec.dump() << ": " << answer.error();
  }
  EXPECT_FALSE(fs::exists(root / "out/frame.png"));
  EXPECT_FALSE(leftovers());
}

TEST_F(StoryboardFrameRender, CancellationLeavesNoOutputAndAReplacedFileIsReported) {
  token.cancel();
  EXPECT_EQ(render(frame(Json::array({Json{{"path", "shots/red.png"}}}))).error(),
            "Rendering cancelled before publication");
  const auto root_fd = storyboard_frame::open_root(root);
  ASSERT_TRUE(root_fd);
  // Calls publish directly with the cancelled token, because it must check for cancellation itself
  // and not rely on render having done so.
  EXPECT_EQ(storyboard_frame::publish(*root_fd, "out/frame.png", "bytes", token).error(),
            "Rendering cancelled before publication");
  EXPECT_FALSE(fs::exists(root / "out/frame.png"));
  EXPECT_FALSE(leftovers());

  // Another call's file lands between the rename and the read-back.
  const std::string mine = png(solid(4, 3, {1, 1, 1, 255}));
  // Uses a new token because the fixture's one has been cancelled above.
  ASSERT_TRUE(storyboard_frame::publish(*root_fd, "out/frame.png", mine, CancelToken{}));
  EXPECT_TRUE(storyboard_frame::verify(vips(), *root_fd, "out/frame.png", mine, {4, 3}));
  // The replacement is a valid PNG of the same 4 by 3 size, so only a comparison of content can
  // tell it from the published one.
  test_support::write_file(root / "out/frame.png", png(solid(4, 3, {2, 2, 2, 255})));
  EXPECT_EQ(storyboard_frame::verify(vips(), *root_fd, "out/frame.png", mine, {4, 3}).error(),
            "Output changed after publication; inspect it before retrying");
}

// The output's folder swapped for a link to a folder outside while frames are
// published: a publication may fail, but nothing lands outside.
TEST_F(StoryboardFrameRender, APublicationNeverLandsOutsideWhileItsFolderIsSwappedForALink) {
  // The out folder must exist before the swapper starts, and outside is a sibling of the project
  // root, so a file appearing there has escaped it.
  fs::create_directories(root / "out");
  fs::create_directories(dir / "outside");
  const auto root_fd = storyboard_frame::open_root(root);
  ASSERT_TRUE(root_fd) << root_fd.error();
  int published = 0;
  {
    // The inner scope destroys the swapper before the folders are examined.
    const test_support::LinkSwapper swapper(root / "out", dir / "outside");
    for (int round = 0; round < 3'000; ++round) {
      // Failures are expected while the link is in place, so they are not asserted; successes are
      // only counted.
      if (storyboard_frame::publish(*root_fd, "out/frame.png", "bytes", CancelToken{})) ++published;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // Without at least one success the empty outside folder would prove nothing, since a publish
  // that failed every time would leave it empty too.
  EXPECT_GT(published, 0);
}

}  // namespace
