/*
 * Keeps an account's dock.json and the copy in the bridge folder in step, with the later updatedAt
 * winning. An owner record says which account the bridge copy belongs to; reconcile reads it,
 * hands the bridge over when the account changes, and lets pair move the text one way or the
 * other. Each copy is read and validated before its text is passed on, and replace refuses a file
 * that has changed since it was read. The mirror remembers its account and last pass without
 * locking, so callers must serialise it, as the store's lock does. DockPoll supplies the thread
 * that repeats the work.
 */
#include "files/dock_mirror.h"

#include <cerrno>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <date/date.h>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "files/account_paths.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "files/private_files.h"

namespace fs = std::filesystem;

namespace dock_mirror {
namespace {

constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
constexpr std::string_view kOversized = "Invalid or oversized Dock file";
using corvi_files::kLocalAccount;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

bool non_blank_text(const Json& value) {
  return value.is_string() && !text::trim(value.get_ref<const std::string&>()).empty();
}

// Null stands for both a missing key and a value that is not an object, so validators can test one
// pointer. The pointer is valid only while the object lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool valid_icon(const Json* icon) {
  if (icon == nullptr || !icon->is_object()) return false;
  const Json* type = member(*icon, "type");
  if (type == nullptr || !type->is_string()) return false;
  if (*type == "text") {
    const Json* glyph = member(*icon, "text");
    // The glyph is limited in characters, the svg below in bytes.
    return glyph != nullptr && non_blank_text(*glyph) &&
           text::char_count(glyph->get_ref<const std::string&>()) <= 2;
  }
  if (*type == "svg") {
    const Json* svg = member(*icon, "svg");
    return svg != nullptr && non_blank_text(*svg) && svg->get_ref<const std::string&>().size() <= 4096;
  }
  return false;
}

bool valid_action(const Json* action) {
  if (action == nullptr || !action->is_object()) return false;
  const Json* type = member(*action, "type");
  const Json* code = member(*action, "code");
  return type != nullptr && (*type == "jsx" || *type == "expression") && code != nullptr &&
         non_blank_text(*code) && code->get_ref<const std::string&>().size() <= 65536;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm), letters in either case.
bool rfc3339_shape(std::string_view text) {
  const auto digits = [&](std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  // The order matters: the length test comes before the fixed positions are indexed. The shortest
  // accepted form, 2024-01-01T00:00:00Z, has exactly 20 characters, so index 19 exists as well.
  if (!digits(0, 4) || text.size() < 20 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
      !digits(8, 2) || (text[10] != 'T' && text[10] != 't') || !digits(11, 2) || text[13] != ':' ||
      !digits(14, 2) || text[16] != ':' || !digits(17, 2))
    return false;
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
      ++at;
    if (at == start) return false;
  }
  const std::string_view offset = text.substr(at);
  if (offset == "Z" || offset == "z") return true;
  // The offset must be complete, as in +02:00; its digits are checked at their positions in the
  // whole text.
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(at + 1, 2) &&
         offset[3] == ':' && digits(at + 4, 2);
}

}  // namespace

// The shape is checked first, so the stream parser sees only one layout. It reads numeric offsets,
// hence Z becomes +00:00. The result is in UTC: 2024-05-01T12:00:00+02:00 gives 10:00:00.
Result<Instant> timestamp(const Json& value) {
  const auto invalid = [] { return fail("Invalid Dock timestamp"); };
  if (!value.is_string()) return invalid();
  std::string text = value.get<std::string>();
  if (!rfc3339_shape(text)) return invalid();
  text[10] = 'T';
  if (text.back() == 'Z' || text.back() == 'z') text.replace(text.size() - 1, 1, "+00:00");
  std::istringstream in(text);
  Instant instant;
  in >> date::parse("%FT%T%Ez", instant);
  // Catches values with the right shape but no meaning, such as month 13, and any text left over.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return invalid();
  return instant;
}

Result<Document> parse(std::string_view text) {
  auto parsed = json_policy::parse(text);
  if (!parsed) return fail("Invalid Dock JSON");
  Json& doc = *parsed;
  // An empty object is a valid Dock dated at the epoch, so any copy dated after 1970 is newer than
  // it.
  if (doc.is_object() && doc.empty()) return Document{std::move(doc), Instant{}};
  const Json* version = member(doc, "version");
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return fail("Invalid Dock version");
  const Json* updated = member(doc, "updatedAt");
  // A missing updatedAt is passed as null, which timestamp refuses; the buttons' dates below work
  // the same way.
  CORVI_TRY(time, timestamp(updated ? *updated : Json()));
  const Json* buttons = member(doc, "buttons");
  if (buttons == nullptr || !buttons->is_array()) return fail("Invalid Dock buttons");
  std::set<std::string> ids;
  for (const Json& button : *buttons) {
    const Json* id = member(button, "id");
    if (id == nullptr || !non_blank_text(*id)) return fail("Invalid Dock id");
    // Ids must be unique within the document and are compared as exact text.
    if (!ids.insert(id->get<std::string>()).second) return fail("Invalid Dock button");
    const Json* name = member(button, "name");
    if (name == nullptr || !non_blank_text(*name) ||
        text::char_count(name->get_ref<const std::string&>()) > 12)
      return fail("Invalid Dock button");
    for (const char* key : {"createdAt", "updatedAt"}) {
      const Json* when = member(button, key);
      CORVI_TRY_STATUS(timestamp(when ? *when : Json()));
    }
    if (!valid_icon(member(button, "icon"))) return fail("Invalid Dock icon");
    if (!valid_action(member(button, "action"))) return fail("Invalid Dock action");
  }
  return Document{std::move(doc), time};
}

// No value means the file is absent, which differs from an empty file, whose text parse would
// refuse. Callers pass the result back to replace as the expected state.
Result<std::optional<std::string>> read(const fs::path& path) {
  CORVI_TRY_STATUS(corvi_files::reject_links(path));
  // Non-blocking, so a FIFO put in a copy's place cannot hang the pass.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text());
  }
  struct stat status {};
  // Checks the opened descriptor, not the path, so the answer is about the very file that is read
  // next.
  if (::fstat(fd.get(), &status) != 0) return fail(errno_text());
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kMaxBytes)
    return fail(std::string(kOversized));
  // Asks for one byte more than the limit, so a file that grew after the size check is noticed
  // instead of being cut short.
  auto bytes = fd_io::read_all(fd.get(), kMaxBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxBytes) return fail("Dock exceeds 1 MiB");
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(file_reads::kInvalidUtf8));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<Signature>> signature(const fs::path& path) {
  CORVI_TRY_STATUS(corvi_files::reject_links(path));
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<Signature>();
    return fail(errno_text());
  }
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kMaxBytes)
    return fail(std::string(kOversized));
  return std::optional<Signature>(Signature{
      .size = static_cast<std::uint64_t>(status.st_size),
      .mtime_ns = std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
      .inode = static_cast<std::uint64_t>(status.st_ino),
  });
}

// An absent file matches only an absent record. Any other lstat failure counts as a change, which
// leads to the full pass, where the error is reported.
bool still(const fs::path& path, const std::optional<Signature>& seen) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT && !seen;
  return seen && S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == seen->size &&
         std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec == seen->mtime_ns &&
         static_cast<std::uint64_t>(status.st_ino) == seen->inode;
}

// An expected value of nothing requires the file to be absent. Otherwise the whole text must
// match, byte for byte.
Status replace(const fs::path& path, const std::optional<std::string>& expected, std::string_view text) {
  CORVI_TRY(current, read(path));
  if (current != expected) return fail(std::string(kChanged));
  CORVI_TRY_STATUS(corvi_files::reject_links(path));
  return private_files::atomic_write_private_file(path, text);
}

// The name is a hash of the bridge folder's path, so each bridge folder has its own owner.
fs::path owner_record_path(const fs::path& system_root, const fs::path& bridge_dir) {
  return system_root / "dock-mirrors" / (crypto::sha256_hex(path_safety::display_path(bridge_dir)) + ".json");
}

}  // namespace dock_mirror

namespace {

using dock_mirror::kChanged;

// A copy's document, the empty one when it is absent.
Result<dock_mirror::Document> parse_or_empty(const std::optional<std::string>& text) {
  return dock_mirror::parse(text ? std::string_view(*text) : std::string_view("{}"));
}

// The owner of the bridge folder: the record's accountId, "__local__" without one.
Result<std::string> owner_of(const std::optional<std::string>& record) {
  if (!record) return std::string(dock_mirror::kLocalAccount);
  const auto parsed = json_policy::parse(*record);
  // A damaged record is an error and does not fall back to the local account, which would credit
  // the bridge's buttons to the wrong owner.
  if (!parsed || !parsed->is_object() || !parsed->contains("accountId") ||
      !(*parsed)["accountId"].is_string())
    return fail("Invalid Dock mirror owner");
  return (*parsed)["accountId"].get<std::string>();
}

}  // namespace

Result<fs::path> DockMirror::account_path(const fs::path& system_root, std::string_view account_id) {
  return corvi_files::account_path(system_root, account_id, "dock.json");
}

// Returns true only when the account's copy took over the bridge's text. Bridge 10:05 against
// account 10:00 is copied in; with equal times the account's copy wins and, if push is set, goes
// out. Without push the bridge file is never written.
Result<bool> DockMirror::pair(const fs::path& bridge_dir, const fs::path& system_root,
                              const std::string& account_id, bool push) {
  CORVI_TRY(a_path, account_path(system_root, account_id));
  const fs::path b_path = bridge_dir / "dock.json";
  CORVI_TRY(a_text, dock_mirror::read(a_path));
  CORVI_TRY(b_text, dock_mirror::read(b_path));
  CORVI_TRY(a_doc, parse_or_empty(a_text));
  bool push_a = push && !b_text;
  if (b_text) {
    CORVI_TRY(b_doc, dock_mirror::parse(*b_text));
    if (b_doc.time > a_doc.time) {
      // The panel's newer edit comes in, provided it still stands.
      CORVI_TRY(again, dock_mirror::read(b_path));
      if (again != b_text) return fail(std::string(kChanged));
      CORVI_TRY_STATUS(dock_mirror::replace(a_path, a_text, *b_text));
      return true;
    }
    // Compares parsed values, so a copy that differs only in layout is not rewritten.
    push_a = push && !json_policy::same(a_doc.value, b_doc.value);
  }
  if (push_a) {
    CORVI_TRY(again, dock_mirror::read(a_path));
    if (again != a_text) return fail(std::string(kChanged));
    CORVI_TRY_STATUS(dock_mirror::replace(b_path, b_text, a_text ? std::string_view(*a_text) : "{}"));
  }
  // Creates the account's missing copy even without push. The answer stays false, because an empty
  // Dock means the same as an absent one.
  if (!a_text) CORVI_TRY_STATUS(dock_mirror::replace(a_path, std::nullopt, "{}"));
  return false;
}

Result<bool> DockMirror::reconcile(const fs::path& system_root, const std::string& account_id,
                                   bool remember) {
  CORVI_TRY(a_path, account_path(system_root, account_id));
  // Set before the steps that can fail on file contents, so the poll retries this account after a
  // failure.
  if (remember) remembered_ = account_id;
  const fs::path record_path = dock_mirror::owner_record_path(system_root, bridge_dir_);
  // Taken before the reads: a file that changes in between differs next time.
  CORVI_TRY(record_sig, dock_mirror::signature(record_path));
  CORVI_TRY(record, dock_mirror::read(record_path));
  CORVI_TRY(owner, owner_of(record));
  const bool owned = owner == account_id;
  // Without remember, an account that does not own the bridge leaves it alone; only a remembered
  // account may take it over.
  if (!remember && !owned) return false;

  const fs::path b_path = bridge_dir_ / "dock.json";
  CORVI_TRY(a_sig, dock_mirror::signature(a_path));
  CORVI_TRY(b_sig, dock_mirror::signature(b_path));
  const LastPass pass{account_id, record_path, record_sig, a_path, a_sig, b_sig};
  if (owned && last_pass_ == pass) return false;
  // Cleared until the pass succeeds, so a failure on the way cannot cause the next pass to be
  // skipped.
  last_pass_.reset();

  bool changed = false;
  if (!owned) {
    // Takeover: the previous owner keeps the bridge's newer edits first.
    CORVI_TRY(a_text, dock_mirror::read(a_path));
    // The new account's copy is validated before anything is written, so a damaged one stops the
    // takeover with the bridge still intact.
    CORVI_TRY_STATUS(parse_or_empty(a_text));
    // Read before the previous owner is served, so that a panel edit arriving meanwhile makes the
    // replace below fail instead of being wiped.
    CORVI_TRY(b_text, dock_mirror::read(b_path));
    CORVI_TRY(previous, pair(bridge_dir_, system_root, owner, false));
    changed = previous;
    // Empties the bridge so the old owner's buttons cannot reach the new account. With the old
    // Dock at 10:05 and the new account's at 09:00, pair would otherwise copy the old one in; an
    // empty Dock is dated at the epoch and loses.
    CORVI_TRY_STATUS(dock_mirror::replace(b_path, b_text, "{}"));
  }
  // Written after the bridge is emptied and before the new account's Dock goes out. If the pass
  // stops before this point, the old owner is still on record and its saved copy can be pushed
  // back.
  if (!owned || !record) {
    CORVI_TRY_STATUS(
        dock_mirror::replace(record_path, record, json_policy::canonical(Json{{"accountId", account_id}})));
  }
  CORVI_TRY(pushed, pair(bridge_dir_, system_root, account_id, true));
  // Holds the signatures from before the writes, so a pass that wrote something is normally
  // followed by one more full pass, which then settles.
  last_pass_ = pass;
  // Also true when only the previous owner's copy changed during a takeover.
  return changed || pushed;
}

Result<bool> DockMirror::reconcile_remembered(const fs::path& system_root) {
  if (remembered_.empty()) return false;
  // An idle tick: the owner record and both copies are still the files the
  // last pass read, with no ancestor walk. A file reached through a link put
  // in an ancestor's place since is, by its inode, that same file; any other
  // file differs and takes the full pass, which refuses links.
  if (last_pass_ && last_pass_->account_id == remembered_ &&
      dock_mirror::still(last_pass_->record_path, last_pass_->record) &&
      dock_mirror::still(last_pass_->account_path, last_pass_->account) &&
      dock_mirror::still(bridge_dir_ / "dock.json", last_pass_->bridge))
    return false;
  // A copy, because reconcile takes the account by reference and assigns remembered_ itself.
  const std::string account = remembered_;
  return reconcile(system_root, account, true);
}

void DockPoll::start(std::chrono::milliseconds interval, std::function<void()> pass) {
  std::lock_guard lock(mutex_);
  // A second start does nothing, and neither does a start after stop, since stopping_ stays set.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this, interval, pass = std::move(pass)] {
    std::unique_lock lock(mutex_);
    // The first pass comes after one full interval, and the wait restarts when a pass ends, so
    // passes never overlap.
    while (!wake_.wait_for(lock, interval, [&] { return stopping_; })) {
      // Released during the pass, so stop can set its flag without waiting for the pass to finish.
      lock.unlock();
      pass();
      lock.lock();
    }
  });
}

void DockPoll::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Moved out so the join happens without the mutex, which the loop needs in order to see the
    // flag and leave. A second stop finds no thread to join.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  // Waits for a running pass to finish, so it must not be called from within the pass.
  if (thread.joinable()) thread.join();
}
