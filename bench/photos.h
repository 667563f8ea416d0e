#pragma once
// Photo-sized JPEGs for the picture benchmarks: 12 megapixels of smooth colour
// and grain, so the encoder and the shrinkers do real work.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vips/vips8>

namespace bench {

// Writes `folder`/photo<i>.jpg for i below `count` and gives their paths.
inline std::vector<std::string> write_photos(const std::filesystem::path& folder, int count) {
  if (VIPS_INIT("corvi-bench") != 0) std::abort();
  using vips::VImage;
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const VImage xy = VImage::xyz(4032, 3024);
    const VImage x = xy[0], y = xy[1];
    const VImage grain = VImage::gaussnoise(4032, 3024, VImage::option()->set("sigma", 6.0 + i));
    const VImage red = x * 0.05 + grain;
    const VImage green = y * 0.07 + 20 + grain;
    const VImage blue = (x + y) * 0.03 + 40 * i + grain;
    const std::string path = (folder / ("photo" + std::to_string(i) + ".jpg")).string();
    VImage::bandjoin({red, green, blue}).cast(VIPS_FORMAT_UCHAR).write_to_file((path + "[Q=90]").c_str());
    paths.push_back(path);
  }
  return paths;
}

}  // namespace bench
