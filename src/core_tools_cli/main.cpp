// corvi-core-tools-cli: answers one tool request per run. The request is one
// JSON value on stdin; the answer is one JSON line on stdout, failures included.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/subprocess.h"
#include "core_tools_cli/cli_files.h"
#include "core_tools_cli/cli_protocol.h"

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  subprocess::ignore_sigpipe();
  Result<std::string> input = cli_files::read_to_end(STDIN_FILENO);
  if (!input) {
    write_all(STDERR_FILENO, fmt::format("corvi-core-tools-cli: failed to read stdin: {}\n", input.error()));
    return 1;
  }
  std::string invalid_json;
  const cli_protocol::Request request = cli_protocol::parse_request(*input, &invalid_json);
  if (!invalid_json.empty()) {
    write_all(STDERR_FILENO, fmt::format("corvi-core-tools-cli: invalid JSON on stdin: {}\n", invalid_json));
  }
  return write_all(STDOUT_FILENO, cli_protocol::result_line(cli_protocol::dispatch(request))) ? 0 : 1;
}
