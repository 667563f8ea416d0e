// Names from outside: a validated path segment and a sanitised file name are
// never ".", "..", a separator or a NUL; a segment is never empty (a sanitised
// name may be, and its callers refuse that).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "files/path_safety.h"
#include "support/fuzz_check.h"

namespace {

bool names_no_other_place(std::string_view name) {
  return name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Result<std::string> segment = path_safety::validated_path_segment(input, "Fuzz id");
  if (segment) {
    FUZZ_CHECK(!segment->empty() && names_no_other_place(*segment), "`{}` passes as a segment", *segment);
    FUZZ_CHECK(*segment == text::trim(input), "`{}` is not the trimmed input", *segment);
  } else {
    FUZZ_CHECK(segment.error() == "Fuzz id contains an unsafe path segment.", "{}", segment.error());
  }

  const std::string name = path_safety::sanitize_file_name(input);
  FUZZ_CHECK(names_no_other_place(name) && name.find(':') == std::string::npos, "`{}` is no plain name",
             name);
  FUZZ_CHECK(name.size() <= 160 && text::is_valid_utf8(name), "`{}` is too long or not UTF-8", name);
  FUZZ_CHECK(!name.starts_with('.') && path_safety::sanitize_file_name(name).size() <= name.size(),
             "`{}` starts with a dot or grows when sanitised again", name);
  return 0;
}
