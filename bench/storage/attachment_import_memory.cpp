// Resident memory of the composer attachment import: 8 items of 25 MiB, the
// arguments read with their byte arrays decoded in place, against the same
// arguments read as JSON values (the peer, at one item, since each byte then
// costs a JSON value). Each side runs in a child process that holds the
// request text first; the figure is the peak growth beyond that text, against
// the payload.
//
//   attachment_import_memory [items]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/json_policy.h"
#include "storage/attachment_import.h"
#include "support/temp_dir.h"

namespace {

// The locks the application keeps in the storage's state.
store_lock::Locks store_locks;

namespace fs = std::filesystem;
constexpr std::size_t kItemBytes = attachment_import::kMaxBytes;

// A field of /proc/self/status in bytes.
std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

std::string request_text(std::size_t items) {
  std::string text = R"({"attachments":[)";
  text.reserve(items * kItemBytes * 4);
  for (std::size_t item = 0; item < items; ++item) {
    text += fmt::format(R"({}{{"id":"a{}","name":"clip.bin","size":{},"bytes":[)", item ? "," : "", item,
                        kItemBytes);
    for (std::size_t i = 0; i < kItemBytes; ++i) {
      fmt::format_to(std::back_inserter(text), "{}{}", i ? "," : "", (i * 7 + i / 251) & 0xFF);
    }
    text += "]}";
  }
  text += "]}";
  text.shrink_to_fit();
  return text;
}

// In a child: the peak growth in bytes beyond the request text, or 0 on failure.
std::size_t measure(std::size_t items, bool streamed, const fs::path& app_data) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string text = request_text(items);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to what is resident now
    const std::size_t before = status_bytes("VmRSS:");
    static constexpr std::string_view kPaths[] = {attachment_import::kByteArrays};
    auto args = streamed ? json_policy::parse_with_byte_arrays(text, kPaths) : json_policy::parse(text);
    std::size_t growth = 0;
    if (args) {
      auto requests = attachment_import::read_requests(args->at("attachments"));
      if (requests && attachment_import::import(store_locks, app_data, *requests))
        growth = status_bytes("VmHWM:") - before;
    }
    (void)::write(pipe_fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::size_t growth = 0;
  if (::read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = 0;
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return growth;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t items = argc > 1 ? std::stoul(argv[1]) : 8;
  test_support::TempDir dir{"corvi-import-memory"};
  const double mib = 1024.0 * 1024.0;
  const std::size_t ours = measure(items, true, dir.path());
  const std::size_t peer = measure(1, false, dir.path());
  const double ours_ratio = static_cast<double>(ours) / static_cast<double>(items * kItemBytes);
  const double peer_ratio = static_cast<double>(peer) / static_cast<double>(kItemBytes);
  fmt::print("import {} x 25 MiB, bytes decoded in place: peak growth {:.0f} MiB = {:.2f} x payload\n", items,
             static_cast<double>(ours) / mib, ours_ratio);
  fmt::print("peer, 1 x 25 MiB read as JSON values: peak growth {:.0f} MiB = {:.2f} x payload\n",
             static_cast<double>(peer) / mib, peer_ratio);
  fmt::print("import memory per payload byte: ours/peer = {:.3f}\n", ours_ratio / peer_ratio);
  return ours == 0 || peer == 0 ? 1 : 0;
}
