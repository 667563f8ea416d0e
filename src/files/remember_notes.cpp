// The agent's notes: one short line appended to, replaced in or deleted from
// the account's memory files or the open project's CORVI.md, answered as
// {ok, data} or {ok: false, error {code, message}} and never as a failure.
#include "common/json_policy.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/memory_text.h"
#include "files/private_files.h"
#include "files/project_path.h"

namespace fs = std::filesystem;
using memory_text::kMaxFileBytes;
using memory_text::kTooLarge;

namespace corvi_files {
namespace {

constexpr std::string_view kInvalidInput =
    "Provide a single-line conclusion of at most 200 characters, or an existing entry to delete.";
constexpr std::string_view kChanged = "Memory changed; reload before saving";
constexpr std::string_view kReadbackMismatch = "Memory readback mismatch";

// Members of `extra` land inside "error" beside code and message, and one named like either would
// replace it. MEMORY_NOT_FOUND, for example, carries its "entries" there.
Json refusal(std::string_view code, std::string_view message, Json extra = Json::object()) {
  Json error{{"code", code}, {"message", message}};
  for (auto& [key, value] : extra.items())
    error[key] = std::move(value);
  return Json{{"ok", false}, {"error", std::move(error)}};
}

// The limit counts characters, not bytes. Refusing control characters and U+2028/U+2029 keeps a
// note on one line, which the line-by-line matching in remember_v2 relies on. An empty note passes
// here; remember_v2 decides whether it means a deletion.
bool valid_note(std::string_view note) {
  return text::char_count(note) <= 200 && !memory_text::has_control(note, true);
}

// The text is the content as first read. It stays unchanged so that remember_v2 can compare it
// with the file again just before writing.
struct NoteFile {
  fs::path path;
  std::string text;
};

struct Entry {
  std::size_t file;
  std::size_t line;
  std::string text;
};

// The line's entry text: trimmed, without a leading "- ".
std::string_view entry_text(std::string_view line) {
  line = text::trim(line);
  // "  - foo " gives "foo", so a caller can name an entry with no bullet. A bare "- " is trimmed
  // to "-" first and so stays the entry "-".
  if (line.starts_with("- ")) line = text::trim(line.substr(2));
  return line;
}

// The text cut after each line feed; the last piece may lack one.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The terminator stays with its piece, so joining all pieces gives the text back byte for
    // byte: "a\r\nb" becomes "a\r\n" and "b". An empty text has no pieces.
    const std::size_t cut = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return out;
}

std::string_view without_terminator(std::string_view segment) {
  // Tested before the lone line feed, which would otherwise match and leave the carriage return
  // behind.
  if (segment.ends_with("\r\n")) return segment.substr(0, segment.size() - 2);
  if (segment.ends_with('\n')) return segment.substr(0, segment.size() - 1);
  return segment;
}

// A notes file as text; a missing one is empty.
Result<std::string> read_note_file(const fs::path& path) {
  // The read itself refuses only a final link, so the ancestors are checked here.
  CORVI_TRY_STATUS(reject_links(path));
  CORVI_TRY(bytes, file_reads::read_if_exists(path, kMaxFileBytes, kTooLarge));
  if (!bytes) return std::string();
  if (!text::is_valid_utf8(*bytes)) return fail(memory_text::set_aside_not_text(path));
  return std::move(*bytes);
}

Json project_name(const std::optional<Json>& project) {
  if (project && project->is_object()) {
    const auto found = project->find("projectName");
    if (found != project->end() && found->is_string()) return *found;
  }
  return nullptr;
}

// An absent project, a missing or non-string path and an empty one all give none, so callers treat
// a project without a path as one case.
std::optional<std::string> project_path_text(const std::optional<Json>& project) {
  if (!project || !project->is_object()) return std::nullopt;
  const auto found = project->find("projectPath");
  if (found == project->end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

// The error text of a failed remember as the answer the caller sees.
Json failure_answer(const std::string& error) {
  // Failures are told apart by their exact text, so these strings must stay equal to the ones
  // remember_v2 and project_path fail with. Any other error, such as the 1 MiB refusal, becomes
  // MEMORY_WRITE_FAILED and its own text is dropped.
  if (error == kReadbackMismatch)
    return refusal("MEMORY_OUTCOME_UNKNOWN", "Memory write could not be verified; reload before retrying.");
  if (error == "Expected an absolute .aep or .aepx path without traversal")
    return refusal("INVALID_PROJECT_PATH",
                   "The current project path is invalid; reopen the project and retry.");
  if (error == kChanged) return refusal("MEMORY_CONFLICT", "Memory changed while saving; reload and retry.");
  return refusal("MEMORY_WRITE_FAILED", "Memory write failed; reload before retrying.");
}

}  // namespace

// One pass from left to right over the five references the agent may write.
std::string decode_references(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool matched = false;
    for (const auto& [reference, character] : kReferences) {
      // What has been decoded is never looked at again: in "&amp;lt;" the first five bytes give
      // "&", then "lt;" is copied, and the result is "&lt;", not "<".
      if (text.substr(at).starts_with(reference)) {
        out += character;
        at += reference.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[at++];
  }
  return out;
}

// Answers the caller can act on come back as values with ok false; file errors and conflicts come
// back as failures, which failure_answer turns into answers. Nothing is written until all checks
// on the request, the match and the size have passed.
Result<Json> CorviFiles::remember_v2(const RememberRequest& request) {
  const std::string note(text::trim(request.text));
  std::optional<std::string> replaces;
  // A blank `replaces` counts as absent, so the request becomes an append.
  if (request.replaces && !text::trim(*request.replaces).empty())
    replaces = std::string(text::trim(*request.replaces));
  // An empty note is allowed only together with `replaces`, where it means deletion.
  if (!valid_note(note) || (replaces && !valid_note(*replaces)) || (!replaces && note.empty()))
    return refusal("INVALID_MEMORY_INPUT", kInvalidInput);
  const std::string& scope = request.scope;
  if (scope != "account" && scope != "project")
    return refusal("INVALID_MEMORY_INPUT", "Memory scope must be account or project.");
  const bool account = scope == "account";

  std::vector<NoteFile> files;
  std::vector<std::string> names;
  if (account) {
    CORVI_TRY(listed, list_memory(request.account_id));
    for (std::string& name : listed) {
      // Conflict copies are neither searched nor counted towards the limit.
      if (name.starts_with("conflicts/")) continue;
      CORVI_TRY(path, memory_path(request.account_id, name));
      CORVI_TRY(content, read_memory(request.account_id, name));
      files.push_back({std::move(path), std::move(content)});
      names.push_back(std::move(name));
    }
  } else {
    if (!request.project) return fail("No active AE project");
    CORVI_TRY(layout, paths(project_path_text(request.project)));
    fs::path path = layout.project_root / "CORVI.md";
    CORVI_TRY(content, read_note_file(path));
    files.push_back({std::move(path), std::move(content)});
  }

  std::vector<Entry> entries;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const auto pieces = segments(files[f].text);
    for (std::size_t l = 0; l < pieces.size(); ++l) {
      const std::string_view entry = entry_text(without_terminator(pieces[l]));
      if (!entry.empty()) entries.push_back({f, l, std::string(entry)});
    }
  }

  std::size_t target = 0;
  std::string updated;
  std::string action;
  std::string answer_text = note;
  if (replaces) {
    // The pointers lead into `entries`, which must not grow or shrink while a match is in use.
    const auto matching = [&](const std::string& wanted) {
      std::vector<const Entry*> found;
      for (const Entry& entry : entries)
        if (entry.text == wanted) found.push_back(&entry);
      return found;
    };
    auto matches = matching(*replaces);
    if (matches.empty()) {
      // The literal text is tried first, so an entry that really contains "&amp;" can still be
      // named; the decoded form is only a fallback.
      const std::string decoded = decode_references(*replaces);
      if (decoded != *replaces) matches = matching(decoded);
    }
    if (matches.empty()) {
      Json listed = Json::array();
      for (std::size_t i = 0; i < entries.size() && i < 20; ++i)
        listed.push_back(entries[i].text);
      return refusal("MEMORY_NOT_FOUND", "Memory not found; use an existing entry.",
                     {{"entries", std::move(listed)}});
    }
    // The same text twice, in one file or across two, is refused because nothing tells which line
    // is meant.
    if (matches.size() > 1)
      return refusal("MEMORY_AMBIGUOUS", "Multiple entries match; choose a unique entry.");
    const Entry& match = *matches.front();
    target = match.file;
    const auto pieces = segments(files[target].text);
    for (std::size_t l = 0; l < pieces.size(); ++l) {
      if (l != match.line) {
        updated += pieces[l];
        continue;
      }
      // Skipping the piece removes its terminator too, so no blank line is left behind.
      if (note.empty()) continue;
      const std::string_view piece = pieces[l];
      const std::string_view trimmed = text::trim(piece);
      // The offset is the length of the indentation, which requires trim to return a view into
      // `piece`. With the note "new", "  - old\r\n" becomes "- new\r\n": bullet and line ending
      // are kept, the indentation is not.
      const std::string_view unindented = piece.substr(
          trimmed.empty() ? piece.size() : static_cast<std::size_t>(trimmed.data() - piece.data()));
      if (unindented.starts_with("- ")) updated += "- ";
      updated += note;
      updated += piece.ends_with("\r\n") ? "\r\n" : piece.ends_with('\n') ? "\n" : "";
    }
    action = note.empty() ? "delete" : "replace";
    // The note is empty on a deletion, so the answer names the entry that was removed.
    if (note.empty()) answer_text = match.text;
  } else {
    // A note already present in one of the files read is answered as "noop" without writing, so
    // repeating an append adds no duplicate.
    for (const Entry& entry : entries) {
      if (entry.text == note)
        return Json{{"ok", true},
                    {"data",
                     {{"action", "noop"},
                      {"text", note},
                      {"scope", scope},
                      {"projectName", project_name(request.project)}}}};
    }
    // MEMORY.md lists first; an account without one gets it at the front.
    if (account && (names.empty() || names.front() != "MEMORY.md")) {
      CORVI_TRY(path, memory_path(request.account_id, "MEMORY.md"));
      // The insertion shifts the other files by one, so the indexes in `entries` no longer fit;
      // the append branch does not use them after this point.
      files.insert(files.begin(), {std::move(path), std::string()});
    }
    target = 0;
    updated = files[target].text;
    // Without this a last line lacking its line feed would run into the note: "a" plus "b" must
    // give "a\nb\n".
    if (!updated.empty() && !updated.ends_with('\n')) updated += '\n';
    updated += note + '\n';
    action = "append";
  }

  std::size_t current = 0;
  for (const NoteFile& file : files)
    current += text::char_count(file.text);
  // The limit covers all files together. The target's old count is part of `current`, so the
  // unsigned subtraction cannot wrap.
  const std::size_t proposed = current - text::char_count(files[target].text) + text::char_count(updated);
  const std::size_t limit = account ? 8000 : 4000;
  // Only growth is refused. At 7900 characters, a 150-character note plus its line feed gives 8051
  // and is refused for an account; shrinking from 9000 to 8900 passes, with a warning, so an
  // overfull memory can still be reduced.
  if (proposed > current && proposed > limit)
    return refusal("MEMORY_LIMIT_EXCEEDED",
                   "Memory is full; consolidate or delete outdated entries before adding more.",
                   {{"scope", scope},
                    {"limit", limit},
                    {"currentCharacters", current},
                    {"proposedCharacters", proposed}});
  if (updated.size() > kMaxFileBytes) return fail(std::string(kTooLarge));

  const fs::path& path = files[target].path;
  CORVI_TRY_STATUS(reject_links(path));
  // A missing file reads as empty, so a new MEMORY.md passes the comparison unless another program
  // has put text there meanwhile.
  CORVI_TRY(now, read_note_file(path));
  // Another program may have edited the file since it was read above.
  if (now != files[target].text) return fail(std::string(kChanged));
  const fs::path parent = path.parent_path();
  if (parent.empty()) return fail("Missing memory directory");
  CORVI_TRY_STATUS(mkdir(parent));
  CORVI_TRY_STATUS(private_files::atomic_write_private_file(path, updated));
  // The answer reports "verified" only because the file is read back and compared here; a mismatch
  // reaches the caller as MEMORY_OUTCOME_UNKNOWN.
  CORVI_TRY(written, file_reads::read_text(path));
  if (written != updated) return fail(std::string(kReadbackMismatch));
  return Json{
      {"ok", true},
      {"data",
       {{"action", action},
        {"text", answer_text},
        {"scope", scope},
        {"projectName", project_name(request.project)},
        {"warning", proposed > limit
                        ? Json("Memory exceeds its context limit; consolidate or delete outdated entries.")
                        : Json(nullptr)}}},
      {"evidence", {{"verified", true}}}};
}

// The reported path is checked before the selection changes, so an invalid one fails with the
// selected project and the notes untouched. A project without a path selects none.
Result<Json> CorviFiles::remember_in_project(const RememberRequest& request) {
  if (request.project) {
    std::optional<std::string> project;
    if (const auto reported = project_path_text(request.project)) {
      CORVI_TRY(normal, project_path(*reported));
      project = std::move(normal);
    }
    select_project(std::move(project));
  }
  return remember_v2(request);
}

Json remember_memory(const framework::AppHandle& app, RememberRequest request) {
  if (request.scope == "project") {
    auto project = current_memory_project(app);
    if (!project)
      return refusal("NO_ACTIVE_PROJECT",
                     "Connect After Effects and open a project before saving project memory.");
    // For project scope the current project replaces whatever the caller put in the request.
    request.project = std::move(*project);
  }
  auto answer = with_files(app, &CorviFiles::remember_in_project, request);
  if (!answer) return failure_answer(answer.error());
  const Json& data = answer->value("data", Json::object());
  // Listeners are told only after a real change: refusals have ok false, and a "noop" wrote
  // nothing.
  if (answer->value("ok", false) && data.value("action", "") != "noop")
    emit_memory_changed(app, Json{{"accountId", request.account_id}});
  return std::move(*answer);
}

}  // namespace corvi_files
