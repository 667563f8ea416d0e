// How SKILL.md files become catalogue records, which folders are scanned, and
// how a Skill is found by name.
#include "core_tools_cli/cli_runner.h"

namespace cli_test {
namespace {

using SkillCatalogueTest = CliTest;

// The defaults of a Skill named "s" whose metadata block says nothing.
Json default_summary() {
  // The source is bundled because the test stores the Skill under resourceDir. Texts and lists
  // that are not given come back empty, while activationSummary, version and the execution type
  // come back as null.
  return Json{{"id", "s"},
              {"name", "s"},
              {"displayName", "s"},
              {"description", ""},
              {"summary", ""},
              {"category", "local"},
              {"domains", Json::array()},
              {"useWhen", Json::array()},
              {"toolGroups", Json::array()},
              {"activationSummary", nullptr},
              {"executionType", nullptr},
              {"execution", Json{{"type", nullptr}, {"scripts", Json::array()}, {"runners", Json::array()}}},
              {"version", nullptr},
              {"source", "bundled"}};
}

TEST_F(SkillCatalogueTest, SkillMdIsReadIntoTheSummary) {
  // Each case is one SKILL.md, stored in a folder named s and read back by that name. Cases
  // without a name in their frontmatter are thus found through the folder's name, and so is the
  // one whose first name line is empty: the second name line is not used.
  struct Case {
    std::string_view name;
    std::string_view text;
    Json changes;  // members that differ from default_summary(); null: not a Skill
  };
  // In the first case the heading above the frontmatter does no harm, displayName counts only in
  // the corvi block and name only in the frontmatter. The domains list loses its quotes and its
  // empty item and needs no closing bracket. In toolGroups a blank line is skipped, a lone dash
  // gives an empty string, and the next key ends the list, so late is not taken. The activation
  // lines are joined by spaces, the blank one included, which leaves two spaces in the middle.
  const Case cases[] = {
      {"everything",
       "# Title first\n---\nname: s\ndescription: Does things: well\nversion: 1.2\ndisplayName: "
       "ignored\n---\n"
       "```corvi\nname: ignored\ndisplayName: Shiny S\nsummary: short\ncategory: motion\n"
       "domains: [a, \"b\", , c\nuseWhen: []\ntoolGroups:\n  - one\n\n  -   two  \n  -\nnext: x\n  - late\n"
       "activationSummary: |\n  first\n\n  second\nexecution:\n  type: script\n  scripts:\n    - run.jsx\n"
       "  runners: [corvi_run_skill]\n```\nscripts: [outside]\n",
       Json{{"description", "Does things: well"},
            {"version", "1.2"},
            {"displayName", "Shiny S"},
            {"summary", "short"},
            {"category", "motion"},
            {"domains", {"a", "b", "c"}},
            {"toolGroups", {"one", "two", ""}},
            {"activationSummary", "first  second"},
            {"executionType", "script"},
            {"execution",
             Json{{"type", "script"}, {"scripts", {"run.jsx"}}, {"runners", {"corvi_run_skill"}}}}}},
      {"empty block", "---\nname: s\n---\n```corvi\n```\n", Json::object()},
      {"no frontmatter: the folder names it", "```corvi\n```", Json::object()},
      {"an empty name ends the search", "---\nname:\nname: other\n---\n```corvi\n```\n", Json::object()},
      {"quotes and block markers stay", "---\nname: s\ndescription: \"q\"\n---\n```corvi\nsummary: |\n```\n",
       Json{{"description", "\"q\""}, {"summary", "|"}}},
      {"activation block without indented lines gives nothing",
       "```corvi\nactivationSummary: |\nnot indented\nactivationSummary: scalar\n```\n", Json::object()},
      {"scalar activation", "```corvi\n  activationSummary: plain words \n```\n",
       Json{{"activationSummary", "plain words"}}},
      {"type must follow execution directly",
       "```corvi\nexecution:\n\n  type: script\n  scripts: [a.jsx]\n```\n",
       Json{{"execution", Json{{"type", nullptr}, {"scripts", {"a.jsx"}}, {"runners", Json::array()}}}}},
      {"an empty type is a type", "```corvi\nexecution:\n  type:\n```\n",
       Json{{"executionType", ""},
            {"execution", Json{{"type", ""}, {"scripts", Json::array()}, {"runners", Json::array()}}}}},
      {"scripts before the execution line are not read",
       "```corvi\nscripts: [a]\nexecution:\n  type: x\n```\n",
       Json{{"executionType", "x"},
            {"execution", Json{{"type", "x"}, {"scripts", Json::array()}, {"runners", Json::array()}}}}},
      {"no metadata block", "---\nname: s\n---\nbody\n", nullptr},
      {"unclosed fence", "---\nname: s\n---\n```corvi\nsummary: x\n", nullptr},
      {"CRLF fence", "---\r\nname: s\r\n---\r\n```corvi\r\nsummary: x\r\n```\r\n", nullptr},
      {"other fence", "```json\n{}\n```\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = temp / "res/CorviSkills";
    // Clears the Skill of the previous case, so a file that should not count as a Skill cannot be
    // answered from an older one.
    fs::remove_all(root);
    write_text(root / "s/SKILL.md", c.text);
    const Json result = run(request("corvi_read_skill", Json{{"name", "s"}}));
    // A file without a corvi block that is closed and has plain line endings is no Skill at all,
    // so the lookup fails as if nothing were installed.
    if (c.changes.is_null()) {
      EXPECT_JSON_EQ(result, failure("SKILL_NOT_FOUND", "Skill 's' is not installed or enabled."));
      continue;
    }
    Json expected = default_summary();
    // Members are replaced whole, not merged, so a case that changes execution must list its type,
    // scripts and runners.
    for (const auto& [key, value] : c.changes.items())
      expected[key] = value;
    Json actual = result["skill"];
    // default_summary() has no value for this member, so it is taken out before the comparison.
    actual.erase("contentHash");
    EXPECT_JSON_EQ(actual, expected);
  }
}

TEST_F(SkillCatalogueTest, NamesMatchIgnoringCaseOnly) {
  // The display name differs from the name, so the queries with accented letters can only match
  // through the display name.
  write_text(temp / "res/CorviSkills/one/SKILL.md",
             "---\nname: first-skill\n---\n```corvi\ndisplayName: Ünïcode Ökö\n```");
  write_text(temp / "res/CorviSkills/two/SKILL.md", "---\nname: ΟΔΟΣ\n---\n```corvi\n```");
  struct Case {
    std::string_view query;
    std::string_view found;  // empty: no Skill
  };
  // The small Greek query ends in the final sigma ς, while lowering ΟΔΟΣ letter by letter gives σ,
  // so a plain lowercase comparison would miss it. Spaces are not trimmed, a part of a name is not
  // enough, and an empty name finds nothing.
  const Case cases[] = {
      {"FIRST-SKILL", "first-skill"},
      {"ünïcode ökö", "first-skill"},
      {"ÜNÏCODE ÖKÖ", "first-skill"},
      {"οδος", "ΟΔΟΣ"},
      {"ΟΔΟΣ", "ΟΔΟΣ"},
      {" first-skill", ""},
      {"first", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Json result = run(request("corvi_read_skill", Json{{"name", c.query}}));
    if (c.found.empty()) {
      EXPECT_JSON_EQ(result, failure("SKILL_NOT_FOUND",
                                     fmt::format("Skill '{}' is not installed or enabled.", c.query)));
    } else {
      // The answer gives the name as the file spells it, whatever the case of the query, and also
      // when the display name was the one that matched.
      EXPECT_EQ(result["skill"]["name"], c.found);
    }
  }
}

TEST_F(SkillCatalogueTest, RootsAreScannedInOrderAndLabelledByWhatTheyHold) {
  // The same Skill name goes into several roots, and the summary tells which copy won.
  const auto skill = [](std::string_view summary) {
    return fmt::format("---\nname: dup\n---\n```corvi\nsummary: {}\n```\n", summary);
  };
  const fs::path app_data = home() / ".local/share/app.corvi.desktop";
  write_text(home() / ".corvi-files/skills/dup/SKILL.md", skill("installed"));
  write_text(home() / ".corvi-files/builtin/skills/dup/SKILL.md", skill("built in"));
  // The only- Skills exist in one root each, so finding one proves that its root was scanned. They
  // have no frontmatter and take their folder's name, and their summary is empty.
  write_text(home() / ".corvi-files/builtin/skills/only-builtin/SKILL.md", "```corvi\n```");
  write_text(temp / "bundle/Resources/CorviSkills/dup/SKILL.md", skill("resources"));
  write_text(temp / "bundle/Resources/CorviSkills/only-resources/SKILL.md", "```corvi\n```");
  write_text(temp / "bundle/CorviSkills/only-parent/SKILL.md", "```corvi\n```");
  write_text(app_data / "CorviSkills/only-app-data/SKILL.md", "```corvi\n```");

  // Builds the request by hand because request() would fix both folders to the temporary ones, and
  // here they are what varies.
  const auto read = [&](std::string_view name, const fs::path& app_data_dir, const fs::path& resource_dir) {
    return run(Json{{"tool", "corvi_read_skill"},
                    {"args", Json{{"name", name}}},
                    {"appDataDir", app_data_dir.string()},
                    {"resourceDir", resource_dir.string()}});
  };
  // Holds a CorviSkills folder of its own, so the one beside it in bundle must stay unread while
  // this is the resource folder.
  const fs::path resources = temp / "bundle/Resources";
  struct Case {
    std::string_view name;
    fs::path app_data_dir;
    fs::path resource_dir;
    std::string_view summary;  // empty: not found
    std::string_view source;
  };
  // With the default folder, the installed dup wins over the built-in one and the one in the
  // resources. The label follows the root: skills and app data are installed, builtin and
  // resources are bundled. The folder bundle/Other does not exist, yet its parent is searched.
  // With a trailing slash, parent_path() alone would give bundle/Other again, so that spelling has
  // its own case.
  const Case cases[] = {
      // The default folder, however it is spelled, brings in ~/.corvi-files first.
      {"dup", app_data, resources, "installed", "installed"},
      {"dup", app_data.string() + "/", resources, "installed", "installed"},
      {"only-builtin", app_data, resources, "", "bundled"},
      {"only-app-data", app_data, resources, "", "installed"},
      // Another folder: no home roots, though they exist.
      {"dup", temp / "elsewhere", resources, "resources", "bundled"},
      {"only-builtin", temp / "elsewhere", resources, "not found", ""},
      // The folder above the resources only when the resources hold no CorviSkills.
      {"only-parent", temp / "elsewhere", resources, "not found", ""},
      {"only-parent", temp / "elsewhere", temp / "bundle/Other", "", "bundled"},
      {"only-parent", temp / "elsewhere", temp / "bundle/Other/", "", "bundled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.app_data_dir << " " << c.resource_dir);
    const Json result = read(c.name, c.app_data_dir, c.resource_dir);
    // The words "not found" mark a Skill that must be missing. An empty summary in the table means
    // that the Skill is found and its summary is empty.
    if (c.summary == "not found") {
      EXPECT_EQ(result["error"]["code"], "SKILL_NOT_FOUND");
      continue;
    }
    EXPECT_EQ(result["skill"]["summary"], c.summary);
    EXPECT_EQ(result["skill"]["source"], c.source);
  }
}

}  // namespace
}  // namespace cli_test
