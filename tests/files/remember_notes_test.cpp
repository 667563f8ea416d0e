/*
 * Drives the memory notes of CorviFiles against real files in a temporary folder: each test seeds
 * Markdown files, sends one request and compares both the answer and the exact bytes left on disk.
 * The request's two texts choose the action: text alone appends, text with a replaces value
 * rewrites the matching line, and an empty text with a replaces value deletes it. Matching looks
 * across the memory files, while new notes go to MEMORY.md, or to the project's CORVI.md in
 * project scope.
 */
#include <gtest/gtest.h>

#include "files/corvi_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;

namespace {

class RememberNotesTest : public ::testing::Test {
 protected:
  void put(const std::string& name, std::string_view bytes) const {
    fs::create_directories((memory_ / name).parent_path());
    test_support::write_file(memory_ / name, bytes);
  }
  // Folds both outcomes into one Json: the answer object when the call gave one, or a bare string
  // holding the error when the call itself failed.
  Json remember(std::string text, std::optional<std::string> replaces = std::nullopt,
                std::string scope = "account") {
    auto answer = files_.remember_v2({.account_id = "acc",
                                      .text = std::move(text),
                                      .scope = std::move(scope),
                                      .replaces = std::move(replaces)});
    return answer ? *answer : Json(answer.error());
  }
  // Reduces an answer to one word for the tables. A bare string is returned as it is, an ok answer
  // gives its action, and a refusal gives its error code.
  static std::string code(const Json& answer) {
    if (answer.is_string()) return answer.get<std::string>();
    return answer["ok"] == true ? answer["data"]["action"].get<std::string>()
                                : answer["error"]["code"].get<std::string>();
  }

  // Declared first because the paths below and files_ are initialized from it, in declaration
  // order.
  const test_support::TempDir dir_{"corvi-remember"};
  const fs::path root_ = dir_ / ".corvi-files";
  const fs::path memory_ = root_ / "accounts" / "acc" / "memory";
  corvi_files::CorviFiles files_{root_, dir_ / "data", dir_ / "bridge", "unsaved-1-1"};
};

TEST_F(RememberNotesTest, InputIsOneShortLineInAKnownScope) {
  // The limit counts characters and not bytes: these 200 characters take three UTF-8 bytes each,
  // 600 in all, and are accepted, while 201 single-byte letters are refused.
  std::string wide;
  for (int i = 0; i < 200; ++i)
    wide += "界";
  const struct {
    std::string text;
    std::optional<std::string> replaces;
    std::string scope;
    // An action, an error code, or the plain error text of a call that failed outright, as with
    // project scope while no project is active.
    std::string expected;
  } cases[] = {
      {wide, std::nullopt, "account", "append"},
      {std::string(201, 'x'), std::nullopt, "account", "INVALID_MEMORY_INPUT"},
      {"a\tb", std::nullopt, "account", "INVALID_MEMORY_INPUT"},
      {"a\u0085b", std::nullopt, "account", "INVALID_MEMORY_INPUT"},
      {"a\u2028b", std::nullopt, "account", "INVALID_MEMORY_INPUT"},
      {"  ", std::nullopt, "account", "INVALID_MEMORY_INPUT"},
      {"x", "a\nb", "account", "INVALID_MEMORY_INPUT"},
      {"x", std::nullopt, "Account", "INVALID_MEMORY_INPUT"},
      {"x", std::nullopt, " account", "INVALID_MEMORY_INPUT"},
      {"blank replaces appends", "   ", "account", "append"},
      {"x", std::nullopt, "project", "No active AE project"},
  };
  for (const auto& c : cases) {
    const Json answer = remember(c.text, c.replaces, c.scope);
    EXPECT_EQ(code(answer), c.expected) << c.text << " / " << c.scope;
  }
  EXPECT_EQ(remember("x", std::nullopt, "Account")["error"]["message"],
            "Memory scope must be account or project.");
}

TEST_F(RememberNotesTest, AppendSkipsDuplicatesAcrossFilesAndIgnoresConflictCopies) {
  put("notes.md", "  - likes teal\n");
  put("conflicts/c.md", "in copy\n");
  // The indent and the "- " marker are not part of the entry, so the bare text matches the line in
  // notes.md.
  EXPECT_EQ(code(remember("likes teal")), "noop");
  EXPECT_FALSE(fs::exists(memory_ / "MEMORY.md")) << "a noop writes nothing";

  // The same words stand in conflicts/c.md, but that folder is not searched, so this is an append;
  // the outer spaces are trimmed first.
  const Json added = remember("  in copy ");
  EXPECT_EQ(added["data"], (Json{{"action", "append"},
                                 {"text", "in copy"},
                                 {"scope", "account"},
                                 {"projectName", nullptr},
                                 {"warning", nullptr}}));
  EXPECT_EQ(added["evidence"]["verified"], true);
  EXPECT_EQ(read_file(memory_ / "MEMORY.md"), "in copy\n");
  EXPECT_EQ(read_file(memory_ / "notes.md"), "  - likes teal\n");

  // With no line feed at the end of the file, one has to be added before the new entry, or the two
  // would run together as "no endnext".
  put("MEMORY.md", "no end");
  EXPECT_EQ(code(remember("next")), "append");
  EXPECT_EQ(read_file(memory_ / "MEMORY.md"), "no end\nnext\n");
}

TEST_F(RememberNotesTest, ReplaceAndDeleteTouchOnlyTheMatchedLine) {
  // Mixes CRLF, LF and an unterminated last line to show that each untouched line keeps its own
  // ending. The replaced line loses its indent but keeps its CRLF.
  put("MEMORY.md", "first\r\n   - old note\r\nkeep & mind\nlast");
  EXPECT_EQ(code(remember("new note", "old note")), "replace");
  EXPECT_EQ(read_file(memory_ / "MEMORY.md"), "first\r\n- new note\r\nkeep & mind\nlast");

  const Json deleted = remember("", "keep &amp; mind");
  EXPECT_EQ(code(deleted), "delete");
  EXPECT_EQ(deleted["data"]["text"], "keep & mind");
  EXPECT_EQ(read_file(memory_ / "MEMORY.md"), "first\r\n- new note\r\nlast");

  // Removing the unterminated last line leaves the CRLF of the line before it in place.
  EXPECT_EQ(code(remember("", "last")), "delete");
  EXPECT_EQ(read_file(memory_ / "MEMORY.md"), "first\r\n- new note\r\n");

  // The same entry now stands in two files, so a delete cannot tell which one is meant and changes
  // neither.
  put("other.md", "first\n");
  EXPECT_EQ(code(remember("", "first")), "MEMORY_AMBIGUOUS");
  const Json missing = remember("", "absent");
  EXPECT_EQ(code(missing), "MEMORY_NOT_FOUND");
  // The refusal lists the entries of both files without their markers, and the repeated "first" is
  // kept.
  EXPECT_EQ(missing["error"]["entries"], (Json{"first", "new note", "first"}));
}

TEST_F(RememberNotesTest, AReferenceMatchesItsPlainFormOnlyWithoutALiteralEntry) {
  put("MEMORY.md", "a & b\na &amp; b\n");
  // Both lines could match once decoded, but the literal spelling wins, so the plain "a & b" line
  // stays.
  EXPECT_EQ(code(remember("", "a &amp; b")), "delete");
  EXPECT_EQ(read_file(memory_ / "MEMORY.md"), "a & b\n");
  // Decoding is a single pass: &amp;lt; becomes &lt; and is not decoded again to a less-than sign,
  // and a lone ampersand stays.
  EXPECT_EQ(corvi_files::decode_references("&amp;lt; &#39;x&#39; &quot;&gt;&"), "&lt; 'x' \">&");
}

TEST_F(RememberNotesTest, TheCharacterLimitRefusesOnlyGrowth) {
  // The line feeds count too: 7989 + 1 = 7990 characters stand, and 20 more with their line feed
  // would make 8011, above 8000.
  put("MEMORY.md", std::string(7989, 'a') + "\n");
  const Json refused = remember(std::string(20, 'b'));
  EXPECT_EQ(refused["error"],
            (Json{{"code", "MEMORY_LIMIT_EXCEEDED"},
                  {"message", "Memory is full; consolidate or delete outdated entries before adding more."},
                  {"scope", "account"},
                  {"limit", 8000},
                  {"currentCharacters", 7990},
                  {"proposedCharacters", 8011}}));

  // The file holds 8050 + 1 + 49 + 1 = 8101 characters. Shortening the second line still leaves
  // more than 8000, but as the file shrinks the change goes through with a warning.
  put("MEMORY.md", std::string(8050, 'a') + "\n" + std::string(49, 'c') + "\n");
  const Json shorter = remember("c", std::string(49, 'c'));
  EXPECT_EQ(code(shorter), "replace");
  EXPECT_EQ(shorter["data"]["warning"],
            "Memory exceeds its context limit; consolidate or delete outdated entries.");
}

TEST_F(RememberNotesTest, AProjectNoteGoesToTheProjectsNotesFile) {
  const std::string aep = (dir_ / "work" / "Shot.aep").string();
  const Json project{{"projectPath", aep}, {"projectName", "Shot"}};
  // The account id is not used in project scope, so a value that could not name an account folder
  // does no harm here.
  auto answer = files_.remember_in_project(
      {.account_id = "../not-used", .text = "teal grade", .scope = "project", .project = project});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["data"]["projectName"], "Shot");
  EXPECT_EQ(read_file(dir_ / "work" / ".corvi-files" / "CORVI.md"), "teal grade\n");
  EXPECT_EQ(files_.current_project(), aep) << "the reported project becomes current";

  // A bad project path fails the call itself, with the text project_path gives, and not as a coded
  // answer.
  const auto bad = files_.remember_in_project(
      {.account_id = "a", .text = "x", .scope = "project", .project = Json{{"projectPath", "rel.aep"}}});
  EXPECT_EQ(bad.error(), "Expected an absolute .aep or .aepx path without traversal");
}

}  // namespace
