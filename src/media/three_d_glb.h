#pragma once
// The GLB check of a downloaded model: faces and bounds from the JSON chunk
// alone, walking the default scene's node tree. Pure, on its input only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"

namespace three_d {

using Vec3 = std::array<double, 3>;
using Matrix = std::array<double, 16>;  // column-major

// Far beyond any real scene, whose nodes each have one parent; a shared
// subtree past it is refused rather than walked for ever.
inline constexpr std::uint64_t kMaxWalkWork = 100'000;

// What the walk gathers.
struct Walk {
  std::uint64_t faces = 0;
  Vec3 min;
  Vec3 max;
  std::vector<std::size_t> path;  // the nodes from the root to the one visited
  // Node visits and primitive reads left, over every root: a node may be
  // reached through many parents, so depth alone does not bound the walk.
  std::uint64_t work_left = kMaxWalkWork;
};

// An optional three-component vector: `fallback` for null or absent, else
// exactly three finite numbers, else "Invalid model bounds.".
Result<Vec3> vector(const Json& value, const Vec3& fallback);

// Visits node `node` and its children under the parent's world matrix.
Status visit(const Json& gltf, std::size_t node, const Matrix& parent, Walk& walk);

// {"faces", "bounds": {"min", "max", "size"}} of a GLB, or an "invalid_glb"
// error.
Result<Json> glb_metadata(std::string_view bytes);

// The "invalid_glb" backend command error with `message`.
std::string invalid_glb(std::string_view message);

}  // namespace three_d
