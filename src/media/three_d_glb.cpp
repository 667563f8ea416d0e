/*
 * Computes a GLB's face count and bounding box from its JSON chunk, without reading vertex data.
 * glb_metadata checks the header, parses the chunk and calls visit for each root of the chosen
 * scene; visit multiplies the matrices down the tree and hands each primitive to add_primitive.
 * One Walk is shared by all roots, so faces, bounds and the work allowance accumulate over the
 * whole scene. The first failure ends the check, and whatever the Walk holds by then is discarded.
 */
#include "media/three_d_glb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "backend/backend_error.h"

namespace three_d {

std::string invalid_glb(std::string_view message) {
  return backend_error::backend_command_error("invalid_glb", message, std::nullopt, false);
}

namespace {

constexpr std::uint32_t kMagic = 0x46546C67;      // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
// Limits the recursion of visit, and so the stack it uses.
constexpr std::size_t kMaxDepth = 128;
constexpr std::uint64_t kTriangles = 4;
// Lookups in a missing accessor, mesh or scene are pointed at this null, so one test of the final
// member covers a missing parent as well.
const Json kNull;

std::string unverified() {
  return invalid_glb("The model could not be verified.");
}
std::string invalid_bounds() {
  return invalid_glb("Invalid model bounds.");
}

// Little-endian, put together byte by byte so that neither alignment nor the host's byte order
// matters: 67 6C 54 46 gives 0x46546C67. Input that is too short gives no value.
std::optional<std::uint32_t> u32_at(std::string_view bytes, std::size_t offset) {
  if (bytes.size() < offset + 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Accepts non-negative integers in signed or unsigned storage; a floating-point 3.0 is not an
// index.
std::optional<std::size_t> index_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::size_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::size_t>();
  return std::nullopt;
}

// The pointer leads into `gltf` and is valid only as long as that document is.
const Json* element(const Json& gltf, const char* list, std::size_t index) {
  const Json& items = json_policy::member_or_null(gltf, list);
  return items.is_array() && index < items.size() ? &items[index] : nullptr;
}

// Exactly `N` finite numbers.
template <std::size_t N>
std::optional<std::array<double, N>> numbers(const Json& value) {
  if (!value.is_array() || value.size() != N) return std::nullopt;
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!value[i].is_number()) return std::nullopt;
    out[i] = value[i].get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

bool spend(Walk& walk) {
  // Tested before the decrement, because an unsigned zero would wrap to a huge allowance.
  if (walk.work_left == 0) return false;
  --walk.work_left;
  return true;
}

// Gives a·b, with element (row, col) stored at col * 4 + row. `b` acts first: if `a` moves x by 5
// and `b` doubles it, x = 1 becomes 7.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) {
      double sum = 0;
      for (int k = 0; k < 4; ++k)
        sum += a[k * 4 + row] * b[col * 4 + k];
      out[col * 4 + row] = sum;
    }
  return out;
}

constexpr Matrix kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

Result<Matrix> local_matrix(const Json& node) {
  const Json& matrix = json_policy::member_or_null(node, "matrix");
  // A matrix array takes precedence, and translation, rotation and scale are then not looked at.
  if (matrix.is_array()) {
    const auto values = numbers<16>(matrix);
    if (!values) return fail(unverified());
    return *values;
  }
  CORVI_TRY(t, vector(json_policy::member_or_null(node, "translation"), {0, 0, 0}));
  CORVI_TRY(s, vector(json_policy::member_or_null(node, "scale"), {1, 1, 1}));
  // Stored as x, y, z, w, with no rotation as the default.
  std::array<double, 4> q{0, 0, 0, 1};
  if (const Json& rotation = json_policy::member_or_null(node, "rotation"); rotation.is_array()) {
    const auto values = numbers<4>(rotation);
    if (!values) return fail(unverified());
    q = *values;
  }
  const auto [x, y, z, w] = q;
  // Scale, then rotation, then translation, written out column by column. For a quarter turn about
  // z, z and w are both about 0.707, so the first column is (0, 1, 0) times s[0]: the x axis lands
  // on y.
  return Matrix{(1 - 2 * (y * y + z * z)) * s[0],
                (2 * (x * y + z * w)) * s[0],
                (2 * (x * z - w * y)) * s[0],
                0,
                (2 * (x * y - z * w)) * s[1],
                (1 - 2 * (x * x + z * z)) * s[1],
                (2 * (y * z + w * x)) * s[1],
                0,
                (2 * (x * z + w * y)) * s[2],
                (2 * (y * z - w * x)) * s[2],
                (1 - 2 * (x * x + y * y)) * s[2],
                0,
                t[0],
                t[1],
                t[2],
                1};
}

Status add_primitive(const Json& gltf, const Json& primitive, const Matrix& world, Walk& walk) {
  // An absent mode passes, because glTF then means triangles.
  if (const auto mode = index_of(json_policy::member_or_null(primitive, "mode")); mode && *mode != kTriangles)
    return fail(unverified());
  const auto position =
      index_of(json_policy::member_or_null(json_policy::member_or_null(primitive, "attributes"), "POSITION"));
  if (!position) return fail(unverified());
  const Json* found = element(gltf, "accessors", *position);
  const Json& accessor = found ? *found : kNull;
  const Json* counted = found;
  // With indices, the faces come from the index accessor's count: 24 positions with 36 indices
  // make 12 faces. An index that names no accessor leaves `counted` null and is refused; it does
  // not fall back to the positions.
  if (const auto indices = index_of(json_policy::member_or_null(primitive, "indices")))
    counted = element(gltf, "accessors", *indices);
  const auto count = index_of(json_policy::member_or_null(counted ? *counted : kNull, "count"));
  if (!count || *count % 3 != 0) return fail(unverified());
  const Json& min = json_policy::member_or_null(accessor, "min");
  const Json& max = json_policy::member_or_null(accessor, "max");
  if (min.is_null() || max.is_null()) return fail(unverified());
  // Checked by subtraction before adding, since the sum itself could wrap.
  if (walk.faces > std::numeric_limits<std::uint64_t>::max() - *count / 3) return fail(unverified());
  walk.faces += *count / 3;
  // Null was ruled out above, so the fallbacks here are not used.
  CORVI_TRY(lo, vector(min, {0, 0, 0}));
  CORVI_TRY(hi, vector(max, {0, 0, 0}));
  for (int axis = 0; axis < 3; ++axis)
    if (lo[axis] > hi[axis]) return fail(unverified());
  // Bits 0, 1 and 2 of `corner` choose high or low for x, y and z: 5 is high, low, high. All eight
  // corners are transformed because, after a rotation or a negative scale, any of them may become
  // the extreme one.
  for (int corner = 0; corner < 8; ++corner) {
    const Vec3 p{corner & 1 ? hi[0] : lo[0], corner & 2 ? hi[1] : lo[1], corner & 4 ? hi[2] : lo[2]};
    for (int row = 0; row < 3; ++row) {
      const double v = world[row] * p[0] + world[4 + row] * p[1] + world[8 + row] * p[2] + world[12 + row];
      // NaN compares false and leaves the running value as it was.
      if (v < walk.min[row]) walk.min[row] = v;
      if (v > walk.max[row]) walk.max[row] = v;
    }
  }
  return {};
}

}  // namespace

// Serves node translation and scale as well as accessor limits, so a malformed translation is also
// reported as invalid bounds.
Result<Vec3> vector(const Json& value, const Vec3& fallback) {
  if (value.is_null()) return fallback;
  const auto values = numbers<3>(value);
  if (!values) return fail(invalid_bounds());
  return *values;
}

Status visit(const Json& gltf, std::size_t node_index, const Matrix& parent, Walk& walk) {
  // A node already on the path would be its own ancestor, a cycle. The same node under two
  // different parents is allowed, and its faces count each time.
  if (std::ranges::find(walk.path, node_index) != walk.path.end() || walk.path.size() >= kMaxDepth ||
      !spend(walk))
    return fail(unverified());
  // Error returns below leave the entry in place, which is harmless because an error ends the
  // whole walk.
  walk.path.push_back(node_index);
  const Json* node = element(gltf, "nodes", node_index);
  if (node == nullptr || !node->is_object()) return fail(unverified());
  CORVI_TRY(local, local_matrix(*node));
  // The parent goes on the left, so the node's own transform applies first.
  const Matrix world = multiply(parent, local);
  if (const auto mesh = index_of(json_policy::member_or_null(*node, "mesh"))) {
    const Json* found = element(gltf, "meshes", *mesh);
    const Json& primitives = json_policy::member_or_null(found ? *found : kNull, "primitives");
    if (!primitives.is_array()) return fail(unverified());
    for (const Json& primitive : primitives) {
      // Primitives draw on the same allowance as nodes, so a mesh reused by many nodes is bounded
      // too.
      if (!spend(walk)) return fail(unverified());
      CORVI_TRY_STATUS(add_primitive(gltf, primitive, world, walk));
    }
  }
  if (const Json& children = json_policy::member_or_null(*node, "children"); children.is_array()) {
    for (const Json& child : children) {
      const auto index = index_of(child);
      if (!index) return fail(unverified());
      CORVI_TRY_STATUS(visit(gltf, *index, world, walk));
    }
  }
  // Leaves only ancestors on the path, so a sibling may reach this node again.
  walk.path.pop_back();
  return {};
}

Result<Json> glb_metadata(std::string_view bytes) {
  // The header is magic, version and total length, followed by the chunk's length at 12 and its
  // type at 16. An empty optional differs from any number, so input under 20 bytes fails here and
  // the dereference below always has a value.
  if (u32_at(bytes, 0) != kMagic || u32_at(bytes, 4) != 2u || u32_at(bytes, 8) != bytes.size() ||
      u32_at(bytes, 16) != kJsonChunk) {
    return fail(unverified());
  }
  const std::uint64_t chunk_length = *u32_at(bytes, 12);
  // The sum is 64-bit, so even the largest 32-bit length cannot wrap. A 100-byte file can hold a
  // chunk of at most 80 bytes.
  if (chunk_length + 20 > bytes.size()) return fail(unverified());
  // The whole chunk is one JSON value; white space after it (the padding is
  // spaces) is allowed, anything else, a NUL byte too, is not.
  const Result<Json> parsed = json_policy::parse(bytes.substr(20, chunk_length));
  if (!parsed) return fail(unverified());
  const Json& gltf = *parsed;

  // Scene 0 is used when "scene" is absent or is not an index.
  const std::size_t scene_index = index_of(json_policy::member_or_null(gltf, "scene")).value_or(0);
  const Json* scene = element(gltf, "scenes", scene_index);
  const Json& roots = json_policy::member_or_null(scene ? *scene : kNull, "nodes");
  if (!roots.is_array()) return fail(unverified());

  constexpr double kInf = std::numeric_limits<double>::infinity();
  // With inverted infinities the first finite corner replaces both limits. If no primitive is met
  // they stay infinite and the final check refuses the model.
  Walk walk{.min = {kInf, kInf, kInf}, .max = {-kInf, -kInf, -kInf}};
  for (const Json& root : roots) {
    const auto index = index_of(root);
    if (!index) return fail(unverified());
    walk.path.clear();
    CORVI_TRY_STATUS(visit(gltf, *index, kIdentity, walk));
  }
  const Vec3 size{walk.max[0] - walk.min[0], walk.max[1] - walk.min[1], walk.max[2] - walk.min[2]};
  // Finite bounds can still be a size too large for a double, which JSON
  // would carry as null.
  const auto finite = [](const Vec3& v) {
    return std::ranges::all_of(v, [](double x) { return std::isfinite(x); });
  };
  // A primitive with a count of 0 passes add_primitive, so a model made of nothing else is caught
  // here. Limits of -1e308 and 1e308 are finite, but their difference overflows to infinity and is
  // refused.
  if (walk.faces == 0 || !finite(walk.min) || !finite(walk.max) || !finite(size)) return fail(unverified());
  Json bounds = Json::object();
  bounds["max"] = walk.max;
  bounds["min"] = walk.min;
  bounds["size"] = size;
  Json out = Json::object();
  out["bounds"] = std::move(bounds);
  out["faces"] = walk.faces;
  return out;
}

}  // namespace three_d
