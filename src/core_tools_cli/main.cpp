// corvi-core-tools-cli: answers one tool request per run. The request is one
// JSON value on stdin; the answer is one JSON line on stdout, failures included.
#include <unistd.h>

#include <string>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/subprocess.h"
#include "core_tools_cli/cli_protocol.h"

// A request names tools, paths and short texts; anything near this size is
// not one, and reading it whole would grow the program many times over.
constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 20;

int main() {
  subprocess::ignore_sigpipe();
  Result<std::string> input = fd_io::read_all(STDIN_FILENO, kMaxRequestBytes);
  if (!input) {
    logging::linef("corvi-core-tools-cli: failed to read stdin: {}", input.error());
    return 1;
  }
  std::string invalid_json;
  const cli_protocol::Request request = cli_protocol::parse_request(*input, &invalid_json);
  if (!invalid_json.empty()) logging::linef("corvi-core-tools-cli: invalid JSON on stdin: {}", invalid_json);
  return fd_io::write_all(STDOUT_FILENO, cli_protocol::result_line(cli_protocol::dispatch(request))) ? 0 : 1;
}
