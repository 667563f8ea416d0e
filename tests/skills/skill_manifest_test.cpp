// How SKILL.md text becomes a manifest: the two regions, the scalar and list
// readers, the nested values and the defaults.
#include <gtest/gtest.h>

#include "common/skill_manifest.h"

namespace {

using skill_manifest::LocalSkillManifest;
using skill_manifest::parse_local_skill_text;
using Items = std::vector<std::string>;

// Cases without a usable name fall back to the last part of the folder path, so the default folder
// makes that fallback visible as "folder-name".
LocalSkillManifest parse(std::string_view text, std::string_view folder = "/skills/folder-name") {
  return parse_local_skill_text(text, folder);
}

// The frontmatter uses CRLF line ends and the fenced block plain LF, so one parse covers both.
// Both regions also carry a version key, and the two values must land in separate fields.
TEST(SkillManifestTest, ReadsEveryValueOfAFullFile) {
  const LocalSkillManifest m = parse(
      "---\r\nname: \"glow\"\r\ndescription: Adds glow\r\nversion: 1.2\r\n---\r\n"
      "```corvi\n"
      "displayName: Glow Pass\nsummary: Soft glow\ncategory: look\ncover: assets/cover.png\nversion: 3\n"
      "domains:\n  - light\n  - \"colour\"\n  -\nuseWhen:\n  - dim shots\n"
      "requires:\n  tools:\n    - run_extendscript\n    - read_frame\n"
      "execution:\n  runners:\n    - corvi_run_skill\n  scripts:\n    - path: scripts/a.jsx\n"
      "    - name: b\n      path: \"scripts/b.jsx\"\n  type: script\n"
      "toolGroups: [a, \"b\", , c]\nassets:\n  - assets/x.png\n"
      "preview:\n  examples:\n    - assets/e1.gif\n"
      "activationSummary: |\n    first line\n\n    second line\n```\n");
  EXPECT_EQ(m.id, "glow");
  EXPECT_EQ(m.name, "glow");
  EXPECT_EQ(m.description, "Adds glow");
  EXPECT_EQ(m.display_name, "Glow Pass");
  EXPECT_EQ(m.summary, "Soft glow");
  EXPECT_EQ(m.category, "look");
  // The list has three dashes but two items: quotes around "colour" are stripped and the bare dash
  // adds nothing. The inline toolGroups list treats the gap between its commas the same way.
  EXPECT_EQ(m.domains, (Items{"light", "colour"}));
  EXPECT_EQ(m.use_when, (Items{"dim shots"}));
  EXPECT_EQ(m.required_tools, (Items{"run_extendscript", "read_frame"}));
  EXPECT_EQ(m.tool_count, 2U);
  EXPECT_EQ(m.execution_type, "script");
  // A path counts whether it stands on the dash line or below another key of the same item; the
  // name "b" is not collected.
  EXPECT_EQ(m.scripts, (Items{"scripts/a.jsx", "scripts/b.jsx"}));
  EXPECT_EQ(m.runners, (Items{"corvi_run_skill"}));
  EXPECT_EQ(m.tool_groups, (Items{"a", "b", "c"}));
  EXPECT_EQ(m.assets, (Items{"assets/x.png"}));
  EXPECT_EQ(m.preview_examples, (Items{"assets/e1.gif"}));
  EXPECT_EQ(m.cover, "assets/cover.png");
  // The indentation of the block is removed and the blank line inside it kept, while the text ends
  // without a trailing newline.
  EXPECT_EQ(m.activation_summary, "first line\n\nsecond line");
  // The frontmatter's 1.2 wins this field even though the fenced block has its own version, 3,
  // which goes to manifest_version.
  EXPECT_EQ(m.version, "1.2");
  EXPECT_EQ(m.manifest_version, "3");
  EXPECT_EQ(m.skill_md_path, "/skills/folder-name/SKILL.md");
  EXPECT_EQ(m.source, "local");
  EXPECT_TRUE(m.enabled);
}

// No text here is an error: parse hands back a manifest directly, so malformed input shows up as a
// default or an absent value. Note the contrast between two cases: an empty description ends the
// search for that key, but an empty execution type lets the search go on to the later "deep".
TEST(SkillManifestTest, LenientRulesAndDefaults) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::function<void(const LocalSkillManifest&)> check;
  };
  const Case cases[] = {
      {"no frontmatter", "just text",
       [](const auto& m) {
         // With neither region present, name and display name both come from the folder, and the
         // category becomes "local".
         EXPECT_EQ(m.name, "folder-name");
         EXPECT_EQ(m.description, "");
         EXPECT_EQ(m.summary, "");
         EXPECT_EQ(m.category, "local");
         EXPECT_EQ(m.display_name, "folder-name");
       }},
      {"horizontal rules in the body act as frontmatter", "body\n---\nname: ruled\n---\n",
       [](const auto& m) { EXPECT_EQ(m.name, "ruled"); }},
      {"single quotes stay", "---\nname: 'q'\n---\n", [](const auto& m) { EXPECT_EQ(m.name, "'q'"); }},
      {"an empty first value ends the search", "---\ndescription:\ndescription: later\n---\n",
       [](const auto& m) { EXPECT_EQ(m.description, ""); }},
      {"summary defaults to the description", "---\ndescription: d\n---\n",
       [](const auto& m) { EXPECT_EQ(m.summary, "d"); }},
      {"unclosed metadata fence is no metadata", "```corvi\nsummary: s\ncategory: c\n",
       [](const auto& m) { EXPECT_EQ(m.category, "local"); }},
      {"block list stops at a line at the key's depth", "```corvi\ndomains:\n  - a\nnext: x\n  - b\n```",
       [](const auto& m) { EXPECT_EQ(m.domains, (Items{"a"})); }},
      {"scalar preview is the cover", "```corvi\npreview: p.png\n```",
       [](const auto& m) { EXPECT_EQ(m.cover, "p.png"); }},
      {"a preview list is no cover", "```corvi\npreview:\n  examples:\n    - e.png\n```",
       [](const auto& m) {
         // A nested preview leaves the cover absent rather than empty; its list goes to
         // preview_examples instead.
         EXPECT_EQ(m.cover, std::nullopt);
         EXPECT_EQ(m.preview_examples, (Items{"e.png"}));
       }},
      {"activation key without value or indicator gives none", "```corvi\nactivationSummary:\n  text\n```",
       [](const auto& m) { EXPECT_EQ(m.activation_summary, std::nullopt); }},
      {"a non-bracket toolGroups value reads the block list", "```corvi\ntoolGroups: a, b\n```",
       [](const auto& m) { EXPECT_TRUE(m.tool_groups.empty()); }},
      {"an empty type does not end the search", "```corvi\nexecution:\n  type:\n  - x\n    type: deep\n```",
       [](const auto& m) { EXPECT_EQ(m.execution_type, "deep"); }},
      {"type outside the execution section is not read", "```corvi\nexecution:\n  runners: []\ntype: x\n```",
       [](const auto& m) { EXPECT_EQ(m.execution_type, std::nullopt); }},
  };
  for (const Case& c : cases) {
    // The checks run inside lambdas, so the trace ties a failure to its row in the table.
    SCOPED_TRACE(c.name);
    c.check(parse(c.text));
  }
}

// The value is cut at 3000 of its 5000 characters, with no marker added to show the cut.
TEST(SkillManifestTest, BoundsTheActivationSummaryByCharacters) {
  const std::string long_text(5000, 'x');
  const auto m = parse("```corvi\nactivationSummary: " + long_text + "\n```");
  EXPECT_EQ(m.activation_summary, std::string(3000, 'x'));
}

TEST(SkillManifestTest, FolderNameThatIsNotUtf8FallsBack) {
  // The fallbacks run in turn: the name is empty, the folder's last part is the bytes ff fe, which
  // are not UTF-8, and so the fixed name is used.
  EXPECT_EQ(parse("---\nname:\n---\n", std::string("/s/\xff\xfe")).name, "local-skill");
}

}  // namespace
