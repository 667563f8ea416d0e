// The core tools below their entry: envelope bytes, the request readers,
// viewing frames, copying files and preparing Skill scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <glib.h>
#include <vips/vips8>

#include "common/cancel_token.h"
#include "core_tools/copy_files.h"
#include "core_tools/core_tools_request.h"
#include "core_tools/skill_script.h"
#include "core_tools/tool_result.h"
#include "core_tools/view_frames.h"
#include "core_tools/view_image.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using core_tools_policy::PathPolicy;

namespace {

// The comparison is made on the canonical text, so it pins the sorted key order and the presence
// of the null and empty members of "details", which a comparison of values would show less
// plainly.
TEST(ToolResult, EnvelopeBytes) {
  EXPECT_EQ(
      json_policy::canonical(tool_result::cancelled_result("view_frames")),
      R"({"error":{"classification":"recoverable","code":"CANCELLED_NOT_STARTED","details":{"candidates":[],)"
      R"("example":null,"expected":null,"issues":[],"received":null},"hint":"Nothing changed. Start a new )"
      R"(request if the user wants to continue.","message":"The run was cancelled; this tool did not run."},)"
      R"("ok":false,"summary":"The run was cancelled; this tool did not run.","toolName":"view_frames"})");
  tool_result::CoreToolError error = tool_result::CoreToolError::make("X", "m").with_hint("");
  error.details = Json{{"issues", {"x"}}};
  // An empty tool name is kept as an empty string, and the summary repeats the error's message.
  const Json answer = tool_result::core_error_result("", error);
  EXPECT_EQ(answer["error"]["details"], (Json{{"issues", {"x"}}})) << "details replace the default whole";
  EXPECT_EQ(answer["error"]["hint"], "") << "an empty hint is kept";
  EXPECT_EQ(answer["toolName"], "");
  EXPECT_EQ(answer["summary"], answer["error"]["message"]);
}

// The second member of each pair is a part of the expected error, with an empty text meaning that
// the record is accepted. Unknown fields are ignored at both levels, but a wrong type inside
// "context" refuses the whole record. The repeated field needs a check of its own, since an
// ordinary JSON parse would keep just one of the two values.
TEST(CoreToolsRequest, ReaderRefusesTheWholeRecord) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"toolName":" view_frames ","context":null,"extra":1})", ""},
      {R"({"toolName":"x","context":{"other":1}})", ""},
      {R"({})", "missing field `toolName`"},
      {R"({"toolName":3})", "invalid type"},
      {R"({"toolName":"a","toolName":"b"})", "duplicate field `toolName`"},
      {R"({"toolName":"a","context":{"aeProjectDirectory":1}})", "invalid type"},
  };
  for (const auto& [text, expected] : cases) {
    const auto read = core_tools_request::parse_request(text);
    if (expected.empty()) {
      EXPECT_TRUE(read) << text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << text;
      EXPECT_THAT(read.error(), ::testing::HasSubstr(expected)) << text;
    }
  }
  // The reader does not limit "arguments" to objects; an array gets through and is left to the
  // tool to judge.
  const auto request = core_tools_request::parse_request(R"({"toolName":"a","arguments":[1]})");
  EXPECT_EQ(request->arguments, Json::array({1}));
  EXPECT_FALSE(request->context);
}

// Covers the small readers that the tools share: a required text argument, JSON packed inside
// text, and the search for a field at any depth.
TEST(CoreToolsRequest, ArgumentAndResultReaders) {
  using core_tools_request::embedded_json_value;
  using core_tools_request::find_string_field;
  // The value comes back with its blanks, yet a value made of blanks alone counts as missing.
  // Absent, null, wrongly typed and blank arguments share one message.
  EXPECT_EQ(*core_tools_request::required_string_arg(Json{{"path", " a.png "}}, "path"), " a.png ");
  for (const Json& args : {Json::object(), Json{{"path", nullptr}}, Json{{"path", 1}}, Json{{"path", "  "}}})
    EXPECT_EQ(core_tools_request::required_string_arg(args, "path").error(),
              "Missing required argument: path");
  // Text that parses as JSON is replaced by its value and other text is kept as it is. The last
  // case is wrapped twice: the first parse gives the text {"a":1} and the second gives the object.
  EXPECT_EQ(embedded_json_value("42"), Json(42));
  EXPECT_EQ(embedded_json_value("abc"), Json("abc"));
  EXPECT_EQ(embedded_json_value(Json(R"("{\"a\":1}")")), (Json{{"a", 1}}));

  // A value under the wanted key that is not text is searched in its turn, which finds "Inner",
  // and a number is not converted. Objects are walked in key order, so "a" comes before "b"
  // although "b" was written first; arrays are walked in their own order.
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json{{"result", R"({"compName":"Main"})"}}, "Main"},
      {Json{{"compName", {{"compName", "Inner"}}}}, "Inner"},
      {Json{{"b", {{"compName", "B"}}}, {"a", {{"compName", "A"}}}}, "A"},
      {Json::array({1, Json{{"compName", "first"}}}), "first"},
      {Json{{"compName", 3}}, std::nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(find_string_field(value, "compName"), expected) << value;
}

// Gives the image tests a policy with two admitted folders, "workspace" and "pictures". Their
// parent is not admitted, so a file placed directly in root_ serves as a path outside the roots.
class ImageTest : public ::testing::Test {
 protected:
  // libvips must be started before any image is made, and once for the whole suite is enough.
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("core_tools_test"), 0); }

  void SetUp() override {
    fs::create_directories(root_ / "workspace");
    fs::create_directories(root_ / "pictures");
    policy_.emplace(*PathPolicy::create({root_ / "workspace", root_ / "pictures"}, {}, root_ / "workspace"));
  }

  // The name may contain a subfolder, which is created first, and its extension chooses the format
  // that libvips writes.
  fs::path save(const vips::VImage& image, const std::string& name) {
    fs::create_directories(root_ / "pictures" / fs::path(name).parent_path());
    const fs::path path = root_ / "pictures" / name;
    image.write_to_file(path.c_str());
    return path;
  }

  // Makes a picture of one colour, with as many bands as the colour has values: 1 for grey, 2 for
  // grey with alpha, 3 for RGB and 4 for RGBA. The interpretation is set by hand because the
  // picture otherwise keeps that of the one-band black image it starts from.
  static vips::VImage flat(int width, int height, std::vector<double> colour) {
    return vips::VImage::black(width, height)
        .new_from_image(colour)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set(
            "interpretation", colour.size() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
  }

  // Checks the data URL's type and decodes the picture behind it. libvips neither copies the
  // buffer nor decodes it at once, so copy_memory() has to produce the pixels before the bytes are
  // freed.
  static vips::VImage decode(const std::string& url, std::string_view mime) {
    const std::string prefix = fmt::format("data:{};base64,", mime);
    EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    gsize length = 0;
    guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &length);
    vips::VImage image = vips::VImage::new_from_buffer(bytes, length, "").copy_memory();
    g_free(bytes);
    return image;
  }

  tool_result::CoreResult<Json> view(Json args) { return view_image::view_image(*policy_, args); }

  test_support::TempDir root_{"core-tools-image"};
  std::optional<PathPolicy> policy_;
};

// Low detail limits the long side to 768 and sends JPEG: 4000 x 1000 is scaled by 0.192 to 768 x
// 192. High detail limits it to 2048 and sends PNG: the same picture is scaled by 0.512 to 2048 x
// 512.
TEST_F(ImageTest, SizesEncodingsAndTransparency) {
  const fs::path wide = save(flat(4000, 1000, {200, 10, 10}), "wide.png");
  auto low = view({{"path", wide.string()}, {"verbose", true}});
  ASSERT_TRUE(low) << low.error().message;
  EXPECT_EQ((*low)["ok"], true);
  EXPECT_EQ(((*low)["width"]), 4000);
  EXPECT_EQ(decode((*low)["image_url"], "image/jpeg").width(), 768);
  EXPECT_EQ(decode((*low)["image_url"], "image/jpeg").height(), 192);
  // The 5 in "paths" is not text and is skipped, so one picture remains and the answer has the
  // form for a single image.
  auto high = view({{"paths", {wide.string(), 5}}, {"detail", "high"}});
  ASSERT_TRUE(high) << high.error().message;
  EXPECT_EQ((*high)["sentWidth"], nullptr) << "sizes sent only when verbose";
  const vips::VImage png = decode((*high)["image_url"], "image/png");
  EXPECT_EQ(png.width(), 2048);
  EXPECT_EQ(png.height(), 512);
  auto upper = view({{"paths", {wide.string()}}, {"detail", "HIGH"}});
  EXPECT_EQ((*upper)["detail"], "HIGH");
  EXPECT_TRUE(std::string((*upper)["image_url"]).starts_with("data:image/jpeg;"))
      << "only exact high is high";

  // At 500 pixels this picture is already below the limit and keeps its width, since pictures are
  // not enlarged. With two pictures the answer changes to a count and a list whose entries carry
  // no "ok" of their own.
  const fs::path small = save(flat(500, 300, {1, 2, 3}), "small.png");
  auto two = view({{"paths", {small.string(), wide.string()}}});
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["count"], 2);
  EXPECT_EQ(decode((*two)["images"][0]["image_url"], "image/jpeg").width(), 500);
  EXPECT_FALSE((*two)["images"][0].contains("ok"));

  // JPEG has no alpha, so transparent pixels are laid over a dark grey of 32. The pure red with
  // alpha 0 must therefore vanish and leave about 32 in the red and green bands alike; the
  // tolerance allows for JPEG loss.
  const fs::path clear = save(flat(4, 4, {255, 0, 0, 0}), "clear.png");
  const vips::VImage grey = decode((*view({{"path", clear.string()}}))["image_url"], "image/jpeg");
  EXPECT_NEAR(grey.getpoint(1, 1)[0], 32, 2);
  EXPECT_NEAR(grey.getpoint(1, 1)[1], 32, 2);
}

// A grey picture must not be turned into RGB on the way. PNG keeps its alpha as a second band,
// while JPEG flattens it to one band, which makes the fully transparent 200 come out as 32.
TEST_F(ImageTest, GreyPicturesStayGrey) {
  // The cast and the interpretation together make this a 16-bit grey picture when it is saved. It
  // must arrive with 8 bits: 65535 / 255 is 257, so 40000 becomes about 155.6.
  const vips::VImage grey16 =
      (vips::VImage::black(3000, 40) + 40000)
          .cast(VIPS_FORMAT_USHORT)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  struct Case {
    fs::path path;
    const char* detail;
    std::string_view mime;
    int bands;
    double value;
  };
  // The 3000-pixel rows are also scaled down, while the 8 x 8 ones keep their size, so both paths
  // are checked for the number of bands and the value.
  const Case cases[] = {
      {save(flat(3000, 40, {90}), "grey.png"), "high", "image/png", 1, 90},
      {save(flat(3000, 40, {90}), "grey.jpg"), "low", "image/jpeg", 1, 90},
      {save(flat(8, 8, {200, 0}), "clear-grey.png"), "low", "image/jpeg", 1, 32},
      {save(flat(8, 8, {200, 255}), "opaque-grey.png"), "high", "image/png", 2, 200},
      {save(grey16, "grey16.png"), "high", "image/png", 1, 40000.0 / 257},
  };
  for (const Case& c : cases) {
    auto answer = view({{"path", c.path.string()}, {"detail", c.detail}});
    ASSERT_TRUE(answer) << c.path << ": " << answer.error().message;
    const vips::VImage sent = decode((*answer)["image_url"], c.mime);
    EXPECT_EQ(sent.bands(), c.bands) << c.path;
    EXPECT_EQ(sent.format(), VIPS_FORMAT_UCHAR) << c.path;
    EXPECT_NEAR(sent.getpoint(1, 1)[0], c.value, 2) << c.path;
  }
}

// Each refusal has its own code, and the order of the checks shows in which code wins when several
// would apply.
TEST_F(ImageTest, RefusalsAndLimits) {
  // The file is a well-formed SVG inside an admitted folder, so it is refused for its format and
  // not for its place or its content.
  const fs::path svg = root_ / "pictures" / "a.svg";
  fs::create_directories(svg.parent_path());
  test_support::write_file(svg, "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>");
  EXPECT_EQ(view({{"path", svg.string()}}).error().code, "INVALID_ARGUMENT");
  EXPECT_THAT(view({{"path", svg.string()}}).error().message, ::testing::StartsWith("Cannot decode image: "));

  // This file is never created. Getting the code for a path outside the roots, and not one for a
  // missing file, shows that the place is judged before the disk is asked.
  const fs::path outside = root_ / "elsewhere.png";
  const auto refused = view({{"paths", {outside.string()}}});
  EXPECT_EQ(refused.error().code, "PATH_OUTSIDE_ALLOWED_ROOTS");
  EXPECT_EQ(refused.error().hint, std::string(tool_result::kPathHint));
  // None of these five names exists, so the number of pictures is checked before any of the paths.
  EXPECT_EQ(view({{"paths", {"a", "b", "c", "d", "e"}}}).error().code, "TOO_MANY_IMAGES");
  EXPECT_EQ(view(Json::object()).error().message, "Missing required argument: path");

  // Sparse files: the size is checked before anything is read.
  for (const auto& [size, code] :
       {std::pair{20971520, "INVALID_ARGUMENT"}, std::pair{20971521, "FILE_TOO_LARGE"}}) {
    // The limit is 20 x 1024 x 1024 = 20971520 bytes, itself included. A file of exactly that size
    // passes the size check and then fails to decode, as it holds nothing but zeros; one byte more
    // is refused as too large.
    const fs::path big = root_ / "pictures" / fmt::format("big{}.png", size);
    test_support::write_file(big, "");
    fs::resize_file(big, size);
    EXPECT_EQ(view({{"path", big.string()}}).error().code, code) << size;
  }
}

// A snapshot that is gone may be replaced by another one of the same frame, but only if the choice
// is clear.
TEST_F(ImageTest, MissingSnapshotIsFoundByFrameOrSuggested) {
  save(flat(8, 8, {9, 9, 9}), "corvi-snapshots/shot_f12_a.png");
  const std::string asked = (root_ / "pictures" / "corvi-snapshots" / "shot_f12_b.png").string();
  // The folder holds one other picture of shot_f12, so that one is used, and "resolvedFrom" tells
  // the caller which path was asked for.
  auto found = view({{"path", asked}});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ((*found)["resolvedFrom"], asked);

  // Now two files match the frame. Guessing between them could show the wrong picture, so the call
  // fails and names the candidates, leaving out the long unrelated name.
  save(flat(8, 8, {9, 9, 9}), "corvi-snapshots/shot_f12_c.png");
  save(flat(8, 8, {9, 9, 9}), "corvi-snapshots/other.png");
  save(flat(8, 8, {9, 9, 9}), "corvi-snapshots/zzzzzzzzzzzzzzzzzzz.png");
  const auto suggested = view({{"path", asked}});
  EXPECT_EQ(suggested.error().code, "FILE_NOT_FOUND");
  EXPECT_THAT(
      suggested.error().message,
      ::testing::EndsWith("Closest snapshots in that folder: shot_f12_a.png, shot_f12_c.png, other.png."));

  // The folder name matters: the same pair of names outside corvi-snapshots gets neither a
  // replacement nor suggestions.
  save(flat(8, 8, {9, 9, 9}), "elsewhere/shot_f12_a.png");
  EXPECT_EQ(view({{"path", (root_ / "pictures" / "elsewhere" / "shot_f12_b.png").string()}}).error().code,
            "TOOL_FAILED");
}

// view_frames keeps a record for each frame next to the pictures, and it checks its arguments more
// strictly than view_image does.
TEST_F(ImageTest, FramesChecksAndPairing) {
  const fs::path a = save(flat(8, 8, {1, 1, 1}), "a.png");
  const auto frames = [&](Json args) { return view_frames::view_frames(*policy_, args); };
  // A null "time" or "range" counts as absent. It is dropped from the returned frame, as the exact
  // text below shows.
  auto one =
      frames({{"frames", {{{"image", a.string()}, {"label", "L"}, {"time", nullptr}}}}, {"range", nullptr}});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(json_policy::canonical((*one)["frames"]),
            fmt::format(R"([{{"index":0,"label":"L","source":{{"image":"{}"}}}}])", a.string()));
  EXPECT_EQ((*one)["images"][0]["ok"], true);
  // Indexes count from 0 in the order of the request. A label that is not text is left out and
  // does not fail the call.
  auto two = frames({{"frames", {{{"image", a.string()}, {"label", 3}}, {{"image", a.string()}}}}});
  EXPECT_EQ((*two)["frames"][1]["index"], 1);
  EXPECT_FALSE((*two)["frames"][0].contains("label"));

  const Json image{{"image", a.string()}};
  // A time of 0 and an empty range are values, unlike null, and are refused. So is a detail other
  // than the known ones, where view_image accepts such a word. Two limits answer differently: 13
  // frames are an invalid argument, while 5 are too many images.
  const std::pair<Json, std::string_view> refused[] = {
      {Json{{"frames", Json::array()}}, "INVALID_ARGUMENT"},
      {Json{{"frames", {image}}, {"range", Json::object()}}, "INVALID_ARGUMENT"},
      {Json{{"frames", {{{"image", a.string()}, {"time", 0}}}}}, "INVALID_ARGUMENT"},
      {Json{{"frames", {image}}, {"detail", "medium"}}, "INVALID_ARGUMENT"},
      {Json{{"frames", Json(std::vector<Json>(13, image))}}, "INVALID_ARGUMENT"},
      {Json{{"frames", Json(std::vector<Json>(5, image))}}, "TOO_MANY_IMAGES"},
  };
  for (const auto& [args, code] : refused)
    EXPECT_EQ(frames(args).error().code, code) << args;
}

// Lays out a home with a hidden folder, a project with its .corvi-files folder as the destination,
// and a media folder as the source. The configuration points the home and the system root into
// this tree, so the rules are tested against it and not against the machine's real folders.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home" / ".ssh");
    fs::create_directories(root_ / "project" / ".corvi-files");
    fs::create_directories(root_ / "media" / "tree" / "deep");
    test_support::write_file(root_ / "media" / "a.mov", "aaaa");
    test_support::write_file(root_ / "media" / "tree" / "x", "12");
    test_support::write_file(root_ / "media" / "tree" / "deep" / "y", "345");
    test_support::write_file(root_ / "home" / ".ssh" / "id_rsa", "secret");
    config_.system_root = root_ / "system";
    config_.home = root_ / "home";
  }

  // The call as a whole must succeed here; an item that fails is reported inside the answer. Tests
  // that expect the whole call to be refused use copy_files::copy_files() directly.
  Json copy(Json items, bool overwrite = false) {
    auto answer = copy_files::copy_files(Json{{"items", items}, {"overwrite", overwrite}}, token_, config_);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : Json();
  }
  // An empty tail leaves a trailing slash, which asks for a copy into the folder under the
  // source's own name.
  std::string dest(std::string_view tail) const {
    return (root_ / "project" / ".corvi-files").string() + "/" + std::string(tail);
  }
  // Meant for items that failed, since it reads the error without first asking whether there is
  // one.
  static std::string code(const Json& item) { return item["error"]["code"]; }

  test_support::TempDir root_{"core-tools-copy"};
  // Tests change this between calls to set limits, batch sizes and the hook that runs after each
  // copied chunk.
  copy_files::Config config_;
  CancelToken token_;
};

// The items are handled one after another, and a failure does not stop those behind it: the first
// two are copied and the other three fail, each for a different reason. The last one collides with
// the file that the first item has just placed.
TEST_F(CopyTest, MixedBatch) {
  const Json answer =
      copy({{{"from", (root_ / "media" / "a.mov").string()}, {"to", dest("")}},
            {{"from", (root_ / "media" / "tree").string()}, {"to", dest("tree")}},
            {{"from", (root_ / "media" / "a.mov").string()}, {"to", (root_ / "media" / "b").string()}},
            {{"from", (root_ / "home" / ".ssh" / "id_rsa").string()}, {"to", dest("key")}},
            {{"from", (root_ / "media" / "a.mov").string()}, {"to", dest("a.mov")}}});
  EXPECT_EQ(answer["ok"], false);
  // The summary gives both counts, 2 copied and 3 not completed, and one failed item is enough to
  // make "ok" false.
  EXPECT_EQ(answer["summary"], "已复制 2 项，3 项未完成。");
  EXPECT_EQ(answer["error"]["code"], "COPY_FILES_FAILED");
  const Json& items = answer["data"]["items"];
  EXPECT_EQ(items[0]["to"], dest("a.mov"));
  // A folder's size is the sum of its files: "12" and "345" give 2 + 3 = 5 bytes.
  EXPECT_EQ(items[1]["bytes"], 5);
  EXPECT_EQ(code(items[2]), "PATH_OUTSIDE_ALLOWED_ROOTS");
  EXPECT_EQ(items[3]["error"]["message"],
            "Copy sources inside hidden folders of the home folder are not allowed.");
  EXPECT_EQ(code(items[4]), "ALREADY_EXISTS");
  EXPECT_EQ(test_support::read_file(root_ / "project" / ".corvi-files" / "tree" / "deep" / "y"), "345");
  EXPECT_FALSE(fs::exists(root_ / "project" / ".corvi-files" / "key"));
}

// The whole source and destination are examined before copying starts, so an obstacle deep in the
// tree leaves nothing half done.
TEST_F(CopyTest, LinksOverlapAndLimitsFailBeforeAnyByte) {
  // The link lies two levels down in the source. The destination folder must not even be created,
  // which shows that the tree was walked first.
  fs::create_directory_symlink(root_ / "home", root_ / "media" / "tree" / "deep" / "link");
  const Json linked = copy({{{"from", (root_ / "media" / "tree").string()}, {"to", dest("tree")}}});
  EXPECT_THAT(std::string(linked["data"]["items"][0]["error"]["message"]),
              ::testing::StartsWith("Refusing linked path"));
  EXPECT_FALSE(fs::exists(root_ / "project" / ".corvi-files" / "tree"));
  fs::remove(root_ / "media" / "tree" / "deep" / "link");

  // A link waiting below the destination is refused too, even where overwriting is allowed.
  fs::create_directories(root_ / "project" / ".corvi-files" / "tree");
  // Following this link would write "y" into the home folder. The refusal names the linked path
  // itself, and neither "y" in the home nor the harmless "x" beside the link may appear.
  fs::create_directory_symlink(root_ / "home", root_ / "project" / ".corvi-files" / "tree" / "deep");
  const Json landing = copy({{{"from", (root_ / "media" / "tree").string()}, {"to", dest("tree")}}}, true);
  const Json& refusal = landing["data"]["items"][0]["error"];
  EXPECT_EQ(refusal["code"], "INVALID_PATH");
  EXPECT_EQ(refusal["message"], "Refusing linked path: " + dest("tree/deep"));
  EXPECT_EQ(refusal["hint"], std::string(tool_result::kPathHint));
  EXPECT_FALSE(fs::exists(root_ / "home" / "y"));
  EXPECT_FALSE(fs::exists(root_ / "project" / ".corvi-files" / "tree" / "x")) << "refused before any byte";
  // Removing the tree deletes the link and not what it points to, so the home folder stays for the
  // rest of the test.
  fs::remove_all(root_ / "project" / ".corvi-files" / "tree");

  // The destination lies inside the source, so the copy would run into its own output.
  fs::create_directories(root_ / "src" / ".corvi-files");
  const Json overlap =
      copy({{{"from", (root_ / "src").string()}, {"to", (root_ / "src" / ".corvi-files" / "in").string()}}});
  EXPECT_EQ(overlap["data"]["items"][0]["error"]["message"], "Source and destination must not overlap.");

  // The limit includes its own value: 1001 bytes are refused and 1000 are copied. Changing the
  // size with resize_file avoids writing any content.
  config_.max_file_bytes = 1000;
  const fs::path sparse = root_ / "media" / "sparse";
  test_support::write_file(sparse, "");
  fs::resize_file(sparse, 1001);
  EXPECT_EQ(code(copy({{{"from", sparse.string()}, {"to", dest("s")}}})["data"]["items"][0]),
            "COPY_LIMIT_EXCEEDED");
  fs::resize_file(sparse, 1000);
  EXPECT_EQ(copy({{{"from", sparse.string()}, {"to", dest("s")}}})["ok"], true);

  // Too many items, or a field the reader does not know, refuse the call as a whole, so these are
  // errors of the call and not of an item.
  auto too_many =
      copy_files::copy_files(Json{{"items", Json(std::vector<Json>(201, Json::object()))}}, token_, config_);
  EXPECT_EQ(too_many.error().code, "INVALID_ARGUMENT");
  auto unknown =
      copy_files::copy_files(Json{{"items", {{{"from", "/a"}, {"to", "/b"}, {"x", 1}}}}}, token_, config_);
  EXPECT_THAT(unknown.error().message, ::testing::HasSubstr("unknown field `x`"));
}

// Files are written under a temporary name and moved into place once complete, so an interrupted
// copy must leave neither the final name nor the temporary one.
TEST_F(CopyTest, GrowingSourceAndCancelLeaveNoTemporaryFile) {
  const fs::path big = root_ / "media" / "big";
  test_support::write_file(big, std::string(200000, 'x'));
  // The source gets longer after each chunk while it is being read, so it no longer matches the
  // size it had at the start. The copy gives up, as it might otherwise follow the file without
  // end.
  config_.after_chunk = [&] { std::ofstream(big, std::ios::app) << "more"; };
  const Json grew = copy({{{"from", big.string()}, {"to", dest("big")}}});
  EXPECT_EQ(grew["data"]["items"][0]["error"]["message"], "Copy source grew; retry after it stops changing.");
  EXPECT_TRUE(fs::is_empty(root_ / "project" / ".corvi-files"));

  // Each item is 4 bytes long and takes one chunk. The first chunk completes "a", the second
  // belongs to "b" and cancels the token, so "b" is dropped although its bytes were read, and "c"
  // is not started.
  int chunks = 0;
  config_.after_chunk = [&] {
    if (++chunks == 2) token_.cancel();
  };
  const Json stopped = copy({{{"from", (root_ / "media" / "a.mov").string()}, {"to", dest("a")}},
                             {{"from", (root_ / "media" / "a.mov").string()}, {"to", dest("b")}},
                             {{"from", (root_ / "media" / "a.mov").string()}, {"to", dest("c")}}});
  EXPECT_EQ(stopped["data"]["items"][0]["ok"], true) << "the finished item stays";
  EXPECT_EQ(code(stopped["data"]["items"][1]), "CANCELLED");
  EXPECT_EQ(code(stopped["data"]["items"][2]), "CANCELLED");
  EXPECT_FALSE(fs::exists(root_ / "project" / ".corvi-files" / "b"));
  // One entry in the folder means that "a" is there and that no temporary file of "b" remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "project" / ".corvi-files"), {}), 1)
      << "no temporary file";
  EXPECT_TRUE(fs::exists(root_ / "project" / ".corvi-files" / "a"));
}

// The files of an item are flushed and moved into place in batches (one flush
// of the file system for many files, a flush per file for a few), in the
// item's order: whatever stops an item (a source that changed, a final name
// taken meanwhile) leaves the files before it in place, counted in `bytes`,
// and no temporary file behind.
TEST_F(CopyTest, BatchesCommitInOrderUpToTheFirstFailure) {
  // Source and destination are folders of twelve files. Each case spoils one of them during the
  // copy and then compares the destination with the place where the copy had to stop.
  const fs::path source = root_ / "media" / "seq";
  const fs::path target = root_ / "project" / ".corvi-files" / "seq";
  fs::create_directories(source);
  // More files than are flushed one by one.
  constexpr int kFiles = 12;
  // f0 holds 1 byte and f11 holds 12. As the sizes all differ, the byte count shows which files
  // were placed; a full copy makes 78.
  for (int n = 0; n < kFiles; ++n)
    test_support::write_file(source / ("f" + std::to_string(n)),
                             std::string(static_cast<std::size_t>(n + 1), 'x'));
  // The order the copy takes: the folder's listing.
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(source))
    order.push_back(entry.path().filename().string());
  const std::string changed = "Copy source changed; retry after it stops changing.";
  const std::string taken = "failed to persist temporary file: File exists";
  // A batch of 4096 takes all twelve files at once, while a batch of 2 needs six. With a batch of
  // 2 and a failure at place 3, the first batch places files 0 and 1, and the second must still
  // place file 2 before it stops at its other file.
  const struct {
    std::size_t batch_files;
    int failing;  // the place in `order` of the file changed after the first chunk, or -1
    bool source;  // the source grows, or the destination's name is taken
    const std::string* message;
  } cases[] = {
      {4096, -1, true, nullptr}, {2, -1, true, nullptr},   {4096, 10, true, &changed},
      {2, 3, true, &changed},    {4096, 1, false, &taken}, {2, 3, false, &taken},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(::testing::Message() << "batch " << item.batch_files << ", failing " << item.failing
                                      << (item.source ? " source" : " destination"));
    std::error_code ignored;
    // Each case starts without a destination, and the loop below cuts a source that grew in the
    // case before back to its n + 1 bytes.
    fs::remove_all(target, ignored);
    for (int n = 0; n < kFiles; ++n)
      fs::resize_file(source / ("f" + std::to_string(n)), static_cast<std::uintmax_t>(n + 1));
    config_.batch_files = item.batch_files;
    // The hook runs after every chunk but may act just once; std::exchange sets the flag and tells
    // whether it was already set.
    bool done = false;
    config_.after_chunk = [&] {
      if (item.failing < 0 || std::exchange(done, true)) return;
      // The file is named by its place in the listing, so `failing` equals the number of files
      // that must be in place when the copy stops.
      const std::string& name = order[static_cast<std::size_t>(item.failing)];
      if (item.source)
        std::ofstream(source / name, std::ios::app) << "more";
      else
        test_support::write_file(target / name, "theirs");
    };
    const Json result = copy({{{"from", source.string()}, {"to", dest("seq")}}})["data"]["items"][0];
    EXPECT_EQ(result["ok"], item.message == nullptr);
    if (item.message) EXPECT_EQ(result["error"]["message"], *item.message);
    // Files before this place must be present and equal to their source, and those after it must
    // be absent. The file at this place is absent if its source changed, or still holds "theirs"
    // if its name was taken.
    const std::size_t placed = item.failing < 0 ? order.size() : static_cast<std::size_t>(item.failing);
    std::uint64_t bytes = 0;
    for (std::size_t n = 0; n < order.size(); ++n) {
      const fs::path copied = target / order[n];
      if (n < placed) {
        bytes += fs::file_size(source / order[n]);
        EXPECT_EQ(test_support::read_file(copied), test_support::read_file(source / order[n])) << order[n];
      } else if (n == placed && !item.source) {
        EXPECT_EQ(test_support::read_file(copied), "theirs") << "never replaced";
      } else {
        EXPECT_FALSE(fs::exists(copied)) << order[n] << " follows the failure";
      }
    }
    // The bytes of the files already in place are reported even when the item failed.
    EXPECT_EQ(result["bytes"], bytes);
    // A taken name adds one entry to the folder, the other writer's file. Any further entry would
    // be a temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(target), {}), item.source ? placed : placed + 1)
        << "no temporary file";
  }
}

// Whatever folder a copy starts from, the hidden folders right below home stay
// out of it; of the application's data folder only the media folders the
// agent reads may be copied, wherever that folder lies; of ~/.corvi-files only
// what the agent reads there anyway (never the plugin registry, which holds
// connection values, nor settings or account state); nothing of /proc.
TEST_F(CopyTest, SecretsStayOutWhereverTheCopyStarts) {
  // The refusals are compared word for word, which tells the rules apart where a path could fall
  // under more than one.
  const std::string hidden = "Copy sources inside hidden folders of the home folder are not allowed.";
  const std::string app_data =
      "The application's own data cannot be copied or attached, only its attachments and generated media.";
  const std::string corvi =
      "Only the Skills, built-ins and caches of ~/.corvi-files can be copied or attached.";
  const std::string system = "Files of the system folders /proc, /sys and /dev cannot be copied or attached.";
  int index = 0;
  // In the first layout the data folder lies inside a hidden folder of the home, in the second
  // inside a plain one. Its attachments must be copied in both, so the rule for hidden folders has
  // to give way to them.
  for (const char* layout : {".local/share/corvi", "data/corvi"}) {
    SCOPED_TRACE(layout);
    const fs::path home = root_ / "users" / "me";
    const fs::path data = home / layout;
    const fs::path files = home / ".corvi-files";
    fs::create_directories(home / ".ssh");
    fs::create_directories(data / "attachments");
    fs::create_directories(data / "workspace");
    fs::create_directories(files / "skills" / "fox");
    fs::create_directories(files / "accounts" / "u1");
    fs::create_directories(files / "cache");
    // Each file that must stay out holds the word "secret", and the files that may be copied hold
    // something else, so the search at the end can recognise a leak by its content.
    test_support::write_file(home / ".ssh" / "id_rsa", "secret");
    test_support::write_file(home / "notes.txt", "notes");
    test_support::write_file(data / "session.json", "secret");
    test_support::write_file(data / "workspace" / "conversations.sqlite", "secret");
    test_support::write_file(data / "attachments" / "a.png", "png");
    test_support::write_file(files / "plugins.json", "secret");
    test_support::write_file(files / "settings.json", "secret");
    test_support::write_file(files / "accounts" / "u1" / "sync-state.json", "secret");
    test_support::write_file(files / "skills" / "fox" / "SKILL.md", "skill");
    test_support::write_file(files / "cache" / "c.txt", "cache");
    config_.home = home;
    config_.app_data = data;
    // "any" stands on the folders that contain several protected places at once, where the refusal
    // depends on which is met first. The rows that name a protected place directly must get the
    // message of its own rule.
    const struct {
      fs::path from;
      std::string refusal;  // empty: copied; "any": refused by one rule or another
    } cases[] = {
        {root_ / "users", "any"},
        {home, "any"},
        {home / ".ssh" / "id_rsa", hidden},
        {data, app_data},
        {data.parent_path(), "any"},
        {data / "session.json", app_data},
        {data / "workspace", app_data},
        {data / "attachments", ""},
        {data / "attachments" / "a.png", ""},
        {home / "notes.txt", ""},
        {files, corvi},
        {files / "plugins.json", corvi},
        {files / "settings.json", corvi},
        {files / "accounts" / "u1" / "sync-state.json", corvi},
        {files / "skills" / "fox", ""},
        {files / "cache" / "c.txt", ""},
        {"/proc/version", system},
    };
    for (const auto& item : cases) {
      // The index runs on across both layouts, so each copy has a fresh destination and cannot
      // fail merely because the name is taken.
      const Json answer = copy({{{"from", item.from.string()}, {"to", dest(std::to_string(index++))}}});
      EXPECT_EQ(answer["ok"], item.refusal.empty()) << item.from;
      // A copied item has no error, so the defaults give an empty message, which equals the empty
      // refusal in its row.
      const std::string message =
          answer["data"]["items"][0].value("error", Json::object()).value("message", "");
      if (item.refusal == "any")
        EXPECT_THAT(message, ::testing::AnyOf(hidden, app_data, corvi)) << item.from;
      else
        EXPECT_EQ(message, item.refusal) << item.from;
    }
    // Looks through everything that did arrive, so a secret is also found if it was copied before
    // its folder was refused.
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "project" / ".corvi-files")) {
      if (entry.is_regular_file()) EXPECT_NE(test_support::read_file(entry.path()), "secret") << entry.path();
    }
    // The second layout starts from an empty home; otherwise the data folder of the first would
    // still lie in it.
    fs::remove_all(root_ / "users");
  }
}

// A folder of the source or of the destination swapped for a link while copies
// run never carries a byte out of the .corvi-files folder, nor a secret in.
TEST_F(CopyTest, FoldersSwappedForLinksNeverLeadOutside) {
  // A second thread keeps swapping folders while the copies run. "outside" shows whether a byte
  // was written through a link, and "secrets" whether one was read through a link.
  const fs::path outside = root_ / "outside";
  const fs::path secrets = root_ / "secrets";
  const fs::path source = root_ / "media" / "race";
  const fs::path files = root_ / "project" / ".corvi-files";
  const fs::path target = files / "race";
  fs::create_directories(outside);
  fs::create_directories(secrets);
  fs::create_directories(source / "sub");
  test_support::write_file(secrets / "f", "secret");
  test_support::write_file(source / "sub" / "f", "media");
  test_support::write_file(source / "sub" / "g", "media");
  // Moves `folder` aside, puts a link to `to` in its place, and back.
  const auto swap = [](const fs::path& folder, const fs::path& to) {
    // The rename fails while the folder does not exist, as happens to the destination between
    // rounds, and the swap is then skipped. Otherwise the link stands in the folder's place for a
    // moment before the folder returns.
    const fs::path aside = folder.string() + ".real";
    if (::rename(folder.c_str(), aside.c_str()) != 0) return;
    (void)::symlink(to.c_str(), folder.c_str());
    (void)::unlink(folder.c_str());
    (void)::rename(aside.c_str(), folder.c_str());
  };
  std::atomic<bool> stop{false};
  // Both sides are swapped in turn: the source's "sub" leads to the secrets and the destination's
  // "sub" to the outside folder.
  std::thread swapper([&] {
    while (!stop.load()) {
      swap(source / "sub", secrets);
      swap(target / "sub", outside);
    }
  });
  // A swap has to fall between two steps of a copy to matter, so the copy is repeated many times
  // to give it the chance.
  constexpr int kRounds = 10000;
  int escapes = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ignored;
    // The copy's result is ignored, because a round may rightly be refused or only partly copied.
    // What counts is where the bytes ended up.
    fs::remove_all(target, ignored);
    (void)copy_files::copy_files(Json{{"items", {{{"from", source.string()}, {"to", target.string()}}}}},
                                 token_, config_);
    // The folder is emptied and made again after an escape, so that one escape is not counted in
    // later rounds too.
    if (!fs::is_empty(outside)) {
      ++escapes;
      fs::remove_all(outside, ignored);
      fs::create_directories(outside);
    }
    // The tree changes during the walk, so errors go into `ignored` and do not end the test with
    // an exception.
    for (auto it = fs::recursive_directory_iterator(files, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      // is_regular_file() follows links, so links are excluded separately. A swapped "sub" that
      // points to the secrets is not itself a copied secret.
      if (it->is_regular_file(ignored) && !it->is_symlink(ignored) &&
          test_support::read_file(it->path()) == "secret")
        ++escapes;
    }
  }
  // The thread must be joined before it is destroyed, which would otherwise end the program, and
  // before the temporary folder is removed under it.
  stop = true;
  swapper.join();
  EXPECT_EQ(escapes, 0) << "of " << kRounds << " rounds";
}

// Preparing a script checks the manifest and the parameters, then puts the parameters in front of
// the script's text as a JavaScript variable.
TEST(SkillScript, Preparation) {
  const test_support::TempDir dir{"core-tools-skill"};
  fs::create_directories(dir / "scripts");
  test_support::write_file(dir / "scripts" / "run.jsx", "main();\n");
  skill_manifest::LocalSkillManifest manifest;
  manifest.name = "demo";
  manifest.dir = dir.path();
  manifest.execution_type = "script";
  // The leading "./" is accepted and removed: the prepared path reads "scripts/run.jsx".
  manifest.scripts = {"./scripts/run.jsx"};

  EXPECT_EQ(skill_script::prepare_skill_script(manifest, Json::array()).error(),
            "Skill parameters must be a JSON object.");
  // The keys come out sorted, so "a" precedes "b" whatever order the caller used. U+2028 is
  // written as an escape because older JavaScript takes the raw character as a line end, which
  // would break the string literal.
  auto prepared = skill_script::prepare_skill_script(manifest, Json{{"b", 1}, {"a", "\u2028"}});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->script, "var CORVI_PARAMS = {\"a\":\"\\u2028\",\"b\":1};\nmain();\n");
  EXPECT_EQ(prepared->path, "scripts/run.jsx");
  const auto empty = skill_script::prepare_skill_script(manifest, Json::object());
  EXPECT_EQ(empty->sha256, prepared->sha256) << "the digest does not depend on the parameters";
  EXPECT_TRUE(empty->script.starts_with("var CORVI_PARAMS = {};\n"));

  // The path stays inside the Skill's folder but not under scripts/, and that alone is enough to
  // refuse it.
  manifest.scripts = {"other/run.jsx"};
  EXPECT_EQ(skill_script::prepare_skill_script(manifest, Json::object()).error(),
            "Skill execution scripts must be stored under scripts/");
  // The parameters are an array here, which is wrong as well, so the message shows which check
  // runs first.
  manifest.execution_type = "prompt";
  EXPECT_EQ(skill_script::prepare_skill_script(manifest, Json::array()).error(),
            "Skill 'demo' is not a script-executed Skill.")
      << "type is checked before parameters";
  // A manifest without a version reports null in its identity, not an empty text.
  EXPECT_EQ(skill_script::skill_execution_identity(manifest)["version"], nullptr);
}

}  // namespace
