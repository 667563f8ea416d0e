/*
 * Checks the grammar of a media type and reads attachments from one folder. The take_ helpers
 * share a view of the unread text: each removes what it accepted from the front, so they must be
 * called in grammar order, and a failure leaves the view where reading stopped. read_attachment
 * settles whether the file exists, then where it lies, and only then opens it.
 */
#include "backend/uploads.h"

#include <fmt/format.h>

#include "common/fd_io.h"
#include "files/path_safety.h"

namespace uploads {
namespace {

namespace fs = std::filesystem;

// An RFC 9110 token character.
bool is_token_char(char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kSymbols.find(c) != std::string_view::npos;
}

// The token at the front of `rest`, removed from it; empty when there is none.
std::string_view take_token(std::string_view& rest) {
  std::size_t length = 0;
  while (length < rest.size() && is_token_char(rest[length]))
    ++length;
  const std::string_view token = rest.substr(0, length);
  rest.remove_prefix(length);
  return token;
}

void skip_blanks(std::string_view& rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
    rest.remove_prefix(1);
}

// A quoted value at the front of `rest`, removed from it.
Status take_quoted(std::string_view& rest) {
  // Drops the opening quote, which the caller must already have seen at the front.
  rest.remove_prefix(1);
  while (!rest.empty() && rest.front() != '"') {
    // Only the backslash goes here; the character after it goes with the last step, even when it
    // is a quote. In "a\"b" the loop therefore passes the inner quote and stops at the final one.
    if (rest.front() == '\\') rest.remove_prefix(1);
    // A control byte, tab included, stops the loop short of a closing quote and so ends in the
    // failure below.
    if (!rest.empty() && static_cast<unsigned char>(rest.front()) < 0x20) break;
    if (!rest.empty()) rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() != '"') return fail("unterminated quoted parameter value");
  rest.remove_prefix(1);
  return {};
}

Status take_parameter(std::string_view& rest) {
  // Blanks are allowed before the name but not around the equals sign: "; a=b" passes and "; a =b"
  // fails.
  skip_blanks(rest);
  if (take_token(rest).empty()) return fail("missing a parameter name");
  if (rest.empty() || rest.front() != '=') return fail("missing \"=\" after a parameter name");
  rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '"') return take_quoted(rest);
  if (take_token(rest).empty()) return fail("missing a parameter value");
  return {};
}

}  // namespace

Status check_media_type(std::string_view value) {
  std::string_view rest = value;
  if (take_token(rest).empty()) return fail("missing a type");
  if (rest.empty() || rest.front() != '/') return fail("missing \"/\" between type and subtype");
  rest.remove_prefix(1);
  if (take_token(rest).empty()) return fail("missing a subtype");
  while (true) {
    // A parameter is needed after each semicolon, so "text/plain;" fails, while trailing blanks
    // alone are accepted.
    skip_blanks(rest);
    if (rest.empty()) return {};
    if (rest.front() != ';')
      return fail(fmt::format("unexpected character at position {}", value.size() - rest.size()));
    rest.remove_prefix(1);
    CORVI_TRY_STATUS(take_parameter(rest));
  }
}

Result<std::optional<std::string>> read_attachment(const fs::path& attachments,
                                                   const std::string& local_path) {
  std::error_code error;
  // With an error code, exists returns false instead of throwing, so a path that cannot be
  // examined also gives none.
  const bool present = !local_path.empty() && fs::exists(attachments, error) && fs::exists(local_path, error);
  if (!present) return std::optional<std::string>();
  CORVI_TRY(inside, path_safety::canonical_descendant(attachments, local_path, "attachment"));
  const auto unreadable = [&](std::string_view cause) {
    return failf("failed to read attachment {}: {}", path_safety::display_path(inside), cause);
  };
  auto fd = path_safety::open_descendant(attachments, inside, "attachment");
  // The file was there a moment ago, so failing to open it now is an error and not none.
  if (!fd) return unreadable(fd.error());
  auto bytes = fd_io::read_all(fd->get());
  if (!bytes) return unreadable(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace uploads
