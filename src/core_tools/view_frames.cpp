/*
 * Checks a request for labelled frames, hands the image paths to view_image and pairs the pictures
 * that come back with their labels. Pairing is by position, so it relies on view_image answering
 * in the order of the paths it was given.
 */
#include "core_tools/view_frames.h"

#include "core_tools/view_image.h"

namespace view_frames {
namespace {

using json_policy::member_or_null;
using tool_result::CoreToolError;

// This bound is looser than view_image's own limit of 4: a request with 5 to 12 frames passes here
// and is refused there with TOO_MANY_IMAGES.
constexpr std::size_t kMaxFrames = 12;
constexpr std::string_view kLocalOnly =
    "Use only frames:[{image:absolute PNG/JPEG path,label?}] and detail low/high for local images; "
    "comp/video/reference sheets require Runtime and an AE connection.";

// A frame that also names a time, comp or video is refused even when its image is usable; explicit
// nulls count as absent.
bool usable_frame(const Json& frame) {
  const Json& image = member_or_null(frame, "image");
  if (!image.is_string() || image.get_ref<const std::string&>().empty()) return false;
  for (const char* key : {"time", "comp", "video"}) {
    if (!member_or_null(frame, key).is_null()) return false;
  }
  return true;
}

}  // namespace

tool_result::CoreResult<Json> view_frames(const core_tools_policy::PathPolicy& policy, const Json& args) {
  const Json& frames = member_or_null(args, "frames");
  if (!frames.is_array() || frames.empty())
    return std::unexpected(
        CoreToolError::make("INVALID_ARGUMENT", "frames must contain local image sources."));
  const Json& detail = member_or_null(args, "detail");
  if (!member_or_null(args, "range").is_null() || !member_or_null(args, "reference").is_null() ||
      frames.size() > kMaxFrames || !std::ranges::all_of(frames, usable_frame) ||
      (!detail.is_null() && detail != "low" && detail != "high")) {
    return std::unexpected(CoreToolError::make("INVALID_ARGUMENT", std::string(kLocalOnly)));
  }
  Json paths = Json::array();
  for (const Json& frame : frames)
    paths.push_back(frame["image"]);
  CORVI_TRY(viewed, view_image::view_image(policy, Json{{"paths", std::move(paths)},
                                                        {"detail", detail},
                                                        {"verbose", member_or_null(args, "verbose")}}));
  // For one picture view_image answers a flat object without "images", so it is wrapped here and
  // the code below sees a list either way.
  Json images = viewed.contains("images") ? std::move(viewed["images"]) : Json::array({std::move(viewed)});
  Json entries = Json::array();
  for (std::size_t index = 0; index < std::min(frames.size(), images.size()); ++index) {
    const Json& path = member_or_null(images[index], "path");
    Json entry{{"index", index}, {"source", {{"image", path}}}};
    // A label that is not a string is dropped without an error.
    if (const Json& label = member_or_null(frames[index], "label"); label.is_string()) entry["label"] = label;
    entries.push_back(std::move(entry));
  }
  return Json{{"ok", true}, {"frames", std::move(entries)}, {"images", std::move(images)}};
}

}  // namespace view_frames
