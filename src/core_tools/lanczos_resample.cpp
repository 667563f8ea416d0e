/*
 * Resizes an image of four bytes per pixel with a Lanczos filter, one axis at a time. For each
 * axis taps_for works out which source samples feed each destination sample and with what weights,
 * and pass applies that table to every line. resize runs the rows first and then the columns, with
 * an intermediate image of whole bytes between them.
 */
#include "core_tools/lanczos_resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace lanczos_resample {
namespace {

constexpr float kRadius = 3.0F;

float sinc(float t) {
  // The limit at zero; the division below would give 0/0.
  if (t == 0.0F) return 1.0F;
  const float a = t * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3(float x) {
  return std::abs(x) < kRadius ? sinc(x) * sinc(x / kRadius) : 0.0F;
}

// The source span and normalised weights of every destination sample.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  // Sample n starts at n * width; places beyond its count stay zero and are not read.
  std::vector<float> weights;  // `width` weights per sample
  int width = 0;
};

// Both lengths must be at least 1, or the division and the clamp bounds below break down.
Taps taps_for(int from, int to) {
  const float ratio = static_cast<float>(from) / static_cast<float>(to);
  // Reduction widens the kernel so every source sample contributes.
  const float stretch = std::max(ratio, 1.0F);
  const float support = kRadius * stretch;
  Taps taps;
  // From 100 to 50 the ratio is 2, the support 6 and the width 13; from 50 to 100 the support
  // stays 3 and the width is 7.
  taps.width = static_cast<int>(std::ceil(support)) * 2 + 1;
  taps.first.resize(to);
  taps.count.resize(to);
  taps.weights.assign(static_cast<std::size_t>(to) * taps.width, 0.0F);
  for (int out = 0; out < to; ++out) {
    const float centre = (static_cast<float>(out) + 0.5F) * ratio;
    const int left = std::clamp(static_cast<int>(std::floor(centre - support)), 0, from - 1);
    // `right` is exclusive and at least left + 1, so each sample has a source. With ratio 2,
    // sample 0 has centre 1 and reads 0 up to 7.
    const int right = std::clamp(static_cast<int>(std::ceil(centre + support)), left + 1, from);
    const int count = std::min(right - left, taps.width);
    float* weights = &taps.weights[static_cast<std::size_t>(out) * taps.width];
    float sum = 0.0F;
    for (int i = 0; i < count; ++i) {
      // The half turns the centre back into an index. In that example it is 0.5, so sources 0 and
      // 1 both lie 0.25 away and weigh the same.
      weights[i] = lanczos3((static_cast<float>(left + i) - (centre - 0.5F)) / stretch);
      sum += weights[i];
    }
    // Weights that add up to 1 keep a flat colour flat, also at the borders where part of the
    // kernel is cut off.
    if (sum != 0.0F) {
      for (int i = 0; i < count; ++i)
        weights[i] /= sum;
    }
    taps.first[out] = left;
    taps.count[out] = count;
  }
  return taps;
}

std::uint8_t to_byte(float value) {
  // The kernel has negative parts, so sums can leave the byte range: -3.2 becomes 0 and 260
  // becomes 255. Clamping must come before the cast, which is undefined outside that range.
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0F, 255.0F));
}

// One pass along one axis: `lines` lines of `from` samples, `step` bytes
// apart inside a line and `line_step` bytes between lines.
void pass(const std::uint8_t* in, std::uint8_t* out, int lines, const Taps& taps, std::size_t in_step,
          std::size_t in_line, std::size_t out_step, std::size_t out_line) {
  const int to = static_cast<int>(taps.first.size());
  for (int line = 0; line < lines; ++line) {
    const std::uint8_t* source = in + line * in_line;
    std::uint8_t* target = out + line * out_line;
    for (int sample = 0; sample < to; ++sample) {
      const float* weights = &taps.weights[static_cast<std::size_t>(sample) * taps.width];
      float acc[4] = {0, 0, 0, 0};
      for (int i = 0; i < taps.count[sample]; ++i) {
        const std::uint8_t* pixel = source + (taps.first[sample] + i) * in_step;
        for (int c = 0; c < 4; ++c)
          acc[c] += weights[i] * static_cast<float>(pixel[c]);
      }
      std::uint8_t* written = target + sample * out_step;
      for (int c = 0; c < 4; ++c)
        written[c] = to_byte(acc[c]);
    }
  }
}

}  // namespace

image_layer::Rgba resize(const image_layer::Rgba& image, image_layer::Size to) {
  const image_layer::Size from = image.size;
  if (from == to) return image;
  // Horizontal pass into a to.width × from.height buffer, then vertical.
  image_layer::Rgba wide{{to.width, from.height}, {}};
  // Widening the first factor makes the whole product std::size_t, so it cannot overflow int.
  wide.pixels.resize(static_cast<std::size_t>(to.width) * from.height * 4);
  pass(image.pixels.data(), wide.pixels.data(), from.height, taps_for(from.width, to.width), 4,
       static_cast<std::size_t>(from.width) * 4, 4, static_cast<std::size_t>(to.width) * 4);
  image_layer::Rgba out{to, {}};
  out.pixels.resize(static_cast<std::size_t>(to.width) * to.height * 4);
  // The steps trade places: a line is now a column, its samples a whole row apart and its
  // neighbour 4 bytes away. At width 10 the step is 40.
  pass(wide.pixels.data(), out.pixels.data(), to.width, taps_for(from.height, to.height),
       static_cast<std::size_t>(to.width) * 4, 4, static_cast<std::size_t>(to.width) * 4, 4);
  return out;
}

}  // namespace lanczos_resample
