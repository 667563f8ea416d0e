// Reading a Skill, one of its files, and the listing of its folders.
#include "common/crypto.h"
#include "core_tools_cli/cli_runner.h"

namespace cli_test {
namespace {

// Each test starts with a demo Skill already on disk, adds files or links beside it, sends one
// tool request through the CLI and compares the JSON answer. Nothing is cached in the fixture, so
// a test may rewrite SKILL.md between two requests.
class SkillToolsTest : public CliTest {
 protected:
  SkillToolsTest() { write_skill("---\nname: demo\n---\n```corvi\n```\n"); }

  fs::path skill_dir() const { return temp / "res/CorviSkills/demo"; }
  void write_skill(std::string_view text) const { write_text(skill_dir() / "SKILL.md", text); }
  void write(std::string_view relative, std::string_view text = "x") const {
    write_text(skill_dir() / relative, text);
  }
  // The parent folders come first because creating a symlink does not make them. The target need
  // not exist, but the link's own name must be free, or the call throws.
  void link(std::string_view relative, const fs::path& target) const {
    fs::create_directories((skill_dir() / relative).parent_path());
    fs::create_symlink(target, skill_dir() / relative);
  }

  Json read_file(std::string_view path) {
    return run(request("corvi_read_skill_file", Json{{"name", "demo"}, {"path", path}}));
  }
  // A null kind leaves the argument out of the request altogether; other values go as they are,
  // wrong types included.
  Json list(Json kind) {
    Json args{{"name", "demo"}};
    if (!kind.is_null()) args["kind"] = kind;
    return run(request("corvi_list_skill_files", args));
  }
};

// Counts units, not bytes: repeat("€", 5000) is 5000 characters but 15000 bytes in UTF-8.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out.append(unit);
  return out;
}

// The order of checks matters here: "nobody" without a path gets the argument error although no
// such Skill exists, and the same name gets SKILL_NOT_FOUND once the path is there. Arguments that
// are an array read as having no name.
TEST_F(SkillToolsTest, ArgumentsAreCheckedBeforeTheLookup) {
  struct Case {
    std::string_view tool;
    Json args;
    Json expected;
  };
  const Case cases[] = {
      {"corvi_read_skill", Json::object(), failure("INVALID_TOOL_ARGUMENTS", "name is required")},
      {"corvi_read_skill", Json{{"name", 3}}, failure("INVALID_TOOL_ARGUMENTS", "name is required")},
      {"corvi_list_skill_files", Json::array({"demo"}),
       failure("INVALID_TOOL_ARGUMENTS", "name is required")},
      {"corvi_read_skill_file", Json{{"path", "SKILL.md"}},
       failure("INVALID_TOOL_ARGUMENTS", "name is required")},
      {"corvi_read_skill_file", Json{{"name", "nobody"}},
       failure("INVALID_TOOL_ARGUMENTS", "path is required")},
      {"corvi_read_skill_file", Json{{"name", "nobody"}, {"path", "SKILL.md"}},
       failure("SKILL_NOT_FOUND", "Skill 'nobody' is not installed or enabled.")},
      {"corvi_list_skill_files", Json{{"name", ""}},
       failure("SKILL_NOT_FOUND", "Skill '' is not installed or enabled.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tool << " " << c.args);
    EXPECT_JSON_EQ(run(request(c.tool, c.args)), c.expected);
  }
}

// The header is 32 ASCII bytes, so its size is also its length in characters and 15968 of the
// 17000 two-byte letters fit under the limit of 16000. A cut by bytes would keep about half of
// them. The hash must cover the uncut text.
TEST_F(SkillToolsTest, ReadSkillHashesTheWholeFileAndCutsTheMarkdownByCharacters) {
  const std::string header = "---\nname: demo\n---\n```corvi\n```\n";
  const std::string text = header + repeat("é", 17000);
  write_skill(text);
  // The name is sent in capitals to show that the lookup ignores case.
  const Json result = run(request("corvi_read_skill", Json{{"name", "DEMO"}}));
  EXPECT_EQ(result["skill"]["contentHash"], crypto::sha256_hex(text));
  const std::string markdown = result["markdown"];
  EXPECT_EQ(markdown, header + repeat("é", 16000 - header.size()));
  EXPECT_EQ(result["skillDir"], skill_dir().string());
  EXPECT_EQ(result["isTaskCompletion"], false);
  for (const char* flag : {"referencesAvailable", "scriptsAvailable", "assetsAvailable"})
    EXPECT_EQ(result[flag], false) << flag;
  EXPECT_EQ(result["referenceFiles"], Json::array());
}

// The runner is expected only when the type is exactly "script" and there is a first script to
// run. "Script" still reports its type and main.jsx but gets no runner, and a script type without
// a list has neither. With two scripts, the first is the primary one.
TEST_F(SkillToolsTest, ReadSkillSendsTheAgentToTheRunnerOnlyForScripts) {
  struct Case {
    std::string_view execution;
    Json type, primary, runner;
  };
  const Case cases[] = {
      {"execution:\n  type: script\n  scripts: [main.jsx, other.jsx]\n", "script", "main.jsx",
       "corvi_run_skill"},
      {"execution:\n  type: Script\n  scripts: [main.jsx]\n", "Script", "main.jsx", nullptr},
      {"execution:\n  type: script\n", "script", nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.execution);
    // The two-space indent puts `runners` inside `execution` when the case supplies one. In the
    // last case it stands alone, so the block has no execution. The declared r1 must not show up
    // as the preferred runner.
    write_skill(fmt::format("---\nname: demo\n---\n```corvi\n{}  runners: [r1]\n```\n", c.execution));
    const Json result = run(request("corvi_read_skill", Json{{"name", "demo"}}));
    const Json& execution = result["execution"];
    EXPECT_EQ(execution["type"], c.type);
    EXPECT_EQ(execution["primaryScript"], c.primary);
    EXPECT_EQ(execution["preferredRunner"], c.runner);
    EXPECT_EQ(result["nextRequiredTool"], c.runner);
    EXPECT_EQ(execution["scripts"], result["skill"]["execution"]["scripts"]);
  }
}

// References are offered at any depth and assets only through files named README.md. Hidden files,
// hidden folders and linked folders are left out, and the sorted list stops at 50.
TEST_F(SkillToolsTest, ReadSkillOffersReferencesAndAssetReadmes) {
  for (int i = 0; i < 60; ++i)
    write(fmt::format("references/r{:02}.md", i));
  write("references/.hidden.md");
  write("references/.git/config");
  write("references/deep/nested.md");
  write("assets/README.md");
  write("assets/logo/README.md");
  write("assets/logo/readme.md");
  write("assets/logo.png");
  write("scripts");
  link("references/linked-dir", skill_dir() / "assets");

  const Json result = run(request("corvi_read_skill", Json{{"name", "demo"}}));
  std::vector<std::string> expected = {"assets/README.md", "assets/logo/README.md",
                                       "references/deep/nested.md"};
  // Three paths sort ahead of the numbered ones, so 47 of those fit: r00 to r46. The files r47 to
  // r59 fall off the end.
  for (int i = 0; expected.size() < 50; ++i)
    expected.push_back(fmt::format("references/r{:02}.md", i));
  EXPECT_EQ(result["referenceFiles"], Json(expected));
  EXPECT_EQ(result["scriptsAvailable"], true) << "a plain file counts";

  // A references folder that is a link lists nothing.
  fs::rename(skill_dir() / "references", temp / "moved");
  // The rename above frees the name; without it the link could not be made. The folder still
  // counts as available through the link, while its files are no longer offered.
  link("references", temp / "moved");
  const Json linked = run(request("corvi_read_skill", Json{{"name", "demo"}}));
  EXPECT_EQ(linked["referencesAvailable"], true);
  EXPECT_EQ(linked["referenceFiles"], Json({"assets/README.md", "assets/logo/README.md"}));
}

// What counts is where a path ends up, not how it is spelled: dot segments and a link that stay
// within the folder work, while a link leading out is refused. Refusals share one code, so the
// caller cannot tell an outside file from a missing one.
TEST_F(SkillToolsTest, ReadSkillFileStaysInsideTheSkillFolder) {
  write("docs/guide.md", "guide text");
  // A lone 0xE9 byte is not valid UTF-8, so this file exists and still cannot be returned as text.
  write("docs/latin1.txt", "caf\xE9");
  // Both outside files really exist, so a refusal below cannot come from there being nothing to
  // read.
  write_text(temp / "res/CorviSkills/secret.md", "secret");
  write_text(temp / "outside.md", "secret");
  link("docs/escape.md", temp / "outside.md");
  link("docs/inside.md", skill_dir() / "docs/guide.md");

  for (std::string_view path :
       {"docs/guide.md", "./docs/guide.md", "././docs/guide.md", "docs/../docs/guide.md", "docs/inside.md"}) {
    SCOPED_TRACE(path);
    const Json result = read_file(path);
    EXPECT_EQ(result["ok"], true);
    // The answer repeats the path as it was asked for, not in a normalised form.
    EXPECT_EQ(result["path"], path);
    EXPECT_EQ(result["content"], "guide text");
    EXPECT_EQ(result["truncated"], false);
    EXPECT_EQ(result["skill"]["name"], "demo");
    EXPECT_FALSE(result["skill"].contains("contentHash"));
  }
  // An absolute path is refused even when it points at a file that the relative path may read.
  const std::string absolute = (skill_dir() / "docs/guide.md").string();
  for (std::string_view path :
       {std::string_view("../secret.md"), std::string_view("docs/escape.md"), std::string_view(absolute),
        std::string_view("docs/missing.md"), std::string_view("docs"), std::string_view(""),
        std::string_view("docs/latin1.txt")}) {
    SCOPED_TRACE(path);
    const Json result = read_file(path);
    EXPECT_EQ(result["error"]["code"], "FILE_NOT_FOUND");
    EXPECT_TRUE(std::string(result["error"]["message"])
                    .starts_with(fmt::format("Could not read skill file '{}': ", path)))
        << result;
    // The closing quote is part of the search because the error message repeats "../secret.md". A
    // search for the bare word would match that path instead of leaked content.
    EXPECT_EQ(result.dump().find("secret\""), std::string::npos);
  }
}

// Cut at the NUL, each path or name would answer for another file or Skill.
TEST_F(SkillToolsTest, ANulByteIsRefusedNotCut) {
  // These files make a cut visible: "./scripts/main.jsx" would then be readable, and a kind cut to
  // "scripts" would list one file instead of two.
  write("scripts/main.jsx");
  write("references/a.md");
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal, so the bytes after the NUL reach the tool.
  for (const std::string& path :
       {"SKILL.md\0/../../etc/passwd"s, "SKILL.md\0"s, "./scripts/main.jsx\0.md"s}) {
    SCOPED_TRACE(Json(path).dump());
    EXPECT_JSON_EQ(read_file(path),
                   failure("FILE_NOT_FOUND",
                           fmt::format("Could not read skill file '{}': the path holds a NUL byte", path)));
  }
  const std::string name = "demo\0/../other"s;
  EXPECT_JSON_EQ(run(request("corvi_list_skill_files", Json{{"name", name}})),
                 failure("SKILL_NOT_FOUND", fmt::format("Skill '{}' is not installed or enabled.", name)));
  // A kind is a folder only when it is one of the three names whole.
  const Json listed = list("scripts\0/../references"s);
  EXPECT_EQ(listed["kind"], "scripts\0/../references"s);
  EXPECT_EQ(listed["files"].size(), 2u) << listed;
}

// Exactly 12000 characters is still whole; one more is truncated. 5000 euro signs take 15000 bytes
// and stay whole, and 12001 of them keep 12000 characters, which is 36000 bytes.
TEST_F(SkillToolsTest, ReadSkillFileCutsByCharactersAndSaysWhenItDid) {
  struct Case {
    // In bytes, because substr below cuts bytes while the tool's limit counts characters.
    std::string content;
    std::size_t kept_bytes;
    bool truncated;
  };
  const Case cases[] = {
      {repeat("a", 11999), 11999, false}, {repeat("a", 12000), 12000, false},
      {repeat("€", 5000), 15000, false},  {repeat("a", 13000), 12000, true},
      {repeat("€", 12001), 36000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    write("notes.txt", c.content);
    const Json result = read_file("notes.txt");
    EXPECT_EQ(result["content"], c.content.substr(0, c.kept_bytes));
    EXPECT_EQ(result["truncated"], c.truncated);
  }
}

// Only the exact lower-case folder names narrow the listing. "Assets" is echoed back but lists
// everything, and a kind that is not text is answered as "all". Unlike the offered references, a
// listing includes dot files; SKILL.md lies outside the three folders and is absent.
TEST_F(SkillToolsTest, ListSkillFilesWalksTheChosenFolders) {
  write("scripts/main.jsx", "12345");
  write("scripts/.env", "");
  write("scripts/lib/util.jsx", "1");
  write("references/a.md");
  write("assets/pic.png", "123");
  // Sorted so that the comparison does not depend on the order in which the tool walks the
  // folders.
  const auto paths = [](const Json& files) {
    std::vector<std::string> out;
    for (const Json& file : files)
      out.push_back(file["path"]);
    std::ranges::sort(out);
    return out;
  };
  struct Case {
    Json kind;
    std::string_view answered;
    std::vector<std::string> files;
  };
  const std::vector<std::string> all = {"assets/pic.png", "references/a.md", "scripts/.env",
                                        "scripts/lib/util.jsx", "scripts/main.jsx"};
  const Case cases[] = {
      {nullptr, "all", all},
      {5, "all", all},
      {"Assets", "Assets", all},
      {"assets", "assets", {"assets/pic.png"}},
      {"scripts", "scripts", {"scripts/.env", "scripts/lib/util.jsx", "scripts/main.jsx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.dump());
    const Json result = list(c.kind);
    EXPECT_EQ(result["kind"], c.answered);
    EXPECT_EQ(result["skillDir"], skill_dir().string());
    EXPECT_EQ(paths(result["files"]), c.files);
  }
  // Copied out of the temporary answer, so that the iterator found next points into a value that
  // is still alive.
  const Json files = list("scripts")["files"];
  const auto main =
      std::ranges::find_if(files, [](const Json& file) { return file["path"] == "scripts/main.jsx"; });
  ASSERT_NE(main, files.end());
  EXPECT_JSON_EQ(*main, (Json{{"path", "scripts/main.jsx"},
                              {"absolutePath", (skill_dir() / "scripts/main.jsx").string()},
                              {"kind", "scripts"},
                              {"size", 5}}));
}

// A link is followed unless it leads outside the Skill or back into a folder being walked. So
// scripts/loop gives nothing, while scripts/up lists the root without entering scripts again.
// table.md is expected under three paths, so remembering each real folder and listing it once
// would be wrong.
TEST_F(SkillToolsTest, ListSkillFilesFollowsLinksOnlyInsideTheSkillAndNeverRoundACycle) {
  write("scripts/main.jsx");
  write("references/shared/table.md", "1234");
  write_text(temp / "private/key.pem", "secret");
  link("scripts/shared", skill_dir() / "references/shared");
  link("scripts/loop", skill_dir() / "scripts");
  link("scripts/up", skill_dir());
  link("scripts/private", temp / "private");
  link("scripts/key.pem", temp / "private/key.pem");
  link("scripts/dangling", skill_dir() / "missing");
  // Here one of the three listed folders is itself a link leading out, so it contributes no files.
  link("assets", temp / "private");

  std::map<std::string, Json> files;
  const Json result = list(nullptr);
  for (const Json& file : result["files"])
    files[file["path"]] = file["size"];
  const std::map<std::string, Json> expected = {
      {"scripts/main.jsx", 1},
      {"scripts/shared/table.md", 4},
      {"scripts/dangling", 0},
      {"scripts/up/references/shared/table.md", 4},
      {"scripts/up/SKILL.md", fs::file_size(skill_dir() / "SKILL.md")},
      {"references/shared/table.md", 4},
  };
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace cli_test
