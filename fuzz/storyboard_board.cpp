// The storyboard reader over a board whose page and shot drawing come from the
// input: it answers the one storyboard error or a board whose every image is a
// data URL of an allowed asset name, and a shot it lets through holds nothing
// the drawing check refuses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/storyboard_read.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string shot = input.ConsumeRandomLengthString(4096);
  const std::string requested = input.ConsumeRandomLengthString(64);
  const std::string page = input.ConsumeRemainingBytesAsString();
  temp_tree::write("p/.corvi-files/storyboard/storyboard.html", page);
  temp_tree::write("p/.corvi-files/storyboard/shots/a.svg", shot);
  const auto folder = temp_tree::root() / "p" / ".corvi-files" / "storyboard";
  const auto board = storyboard_read::read_storyboard_board(temp_tree::root() / "home", folder, {requested});
  if (!board) {
    FUZZ_CHECK(board.error() == storyboard_read::kStoryboardError, "{}", board.error());
    return 0;
  }
  FUZZ_CHECK((*board)["html"] == page, "the page changed");
  for (const auto& [name, url] : (*board)["images"].items()) {
    FUZZ_CHECK(name == "shots/a.svg", "{}", name);
    const std::string text = url.get<std::string>();
    FUZZ_CHECK(text.starts_with("data:image/svg+xml;base64,"), "{}", text);
    FUZZ_CHECK(shot.find("<script") == std::string::npos && shot.find("href=") == std::string::npos, "{}",
               shot);
  }
  return 0;
}
