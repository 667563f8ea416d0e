#pragma once
// The database's write-ahead log read at the frame level, before SQLite opens
// it: SQLite replays the frames up to the last whole commit and silently drops
// everything after the first frame that fails its checksum, so a log damaged
// in the middle loses saves that were acknowledged. This tells such a log
// from one a crash left behind, which is normal: a trailing frame cut short or
// a transaction not committed, and frames of an earlier log generation (other
// salts) after the current ones.
//
// A damaged frame is told from a crash only when a transaction committed after
// it and a further frame follows that commit: a crash inside a transaction
// that rewrites one of its own frames leaves a bad frame with sound ones after
// it up to its commit frame. So damage near the end of the log, and a log cut
// short (at a frame boundary or inside a frame), read as a crash and are not
// reported.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wal_check {

struct Finding {
  std::size_t frames = 0;             // whole frames in the file, of any generation
  std::size_t committed = 0;          // the frames SQLite replays: up to the last sound commit frame
  std::optional<std::string> damage;  // why the log is damaged, when it is
};

// The log's bytes judged; pure, and linear in their length.
Finding check(std::string_view log);

}  // namespace wal_check
