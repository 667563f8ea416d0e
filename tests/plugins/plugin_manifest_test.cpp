// The plugin manifest reader over the three layouts: which file decides, what
// is dropped and listed, the checks of components, MCP servers and hooks, and
// the exact bytes of the normalised manifest.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "plugin_fixture.h"
#include "plugins/plugin_manifest.h"

namespace {

namespace fs = std::filesystem;
using plugins_test::put;

using Files = std::vector<std::pair<std::string, std::string>>;

// Held as a std::string so that it can be joined with `+` to the raw literals of a manifest.
const std::string kSchema = std::string(plugin_manager::kPortableSchemaUrl);

class PluginManifestTest : public ::testing::Test {
 protected:
  // Writes the files into a new folder, numbered from 1, and returns it. Reading a manifest can
  // write a normalised one into the plugin, so a shared folder would let one case change the next.
  // An empty list still gives an existing folder.
  fs::path plugin(const Files& files) {
    const fs::path folder = dir_ / std::to_string(++count_);
    fs::create_directories(folder);
    for (const auto& [path, bytes] : files)
      put(folder / path, bytes);
    return folder;
  }
  test_support::TempDir dir_{"corvi-plugin-manifest"};
  int count_ = 0;
};

TEST_F(PluginManifestTest, PortableLayoutIsNormalisedToTheClaudeManifest) {
  // A root `plugin.json` with the known schema, one unknown member, and side files of which only
  // `mcp.json` is supported.
  const fs::path folder = plugin({
      {"plugin.json",
       R"({"$schema": ")" + kSchema +
           R"(", "zeta": 1, "name": "demo", "version": "1.0.0", "author": {"name": "A", "email": "e"}})"},
      {"settings.json", "{}"},
      {".lsp.json", "{}"},
      {"hooks.json", "{}"},
      {"mcp.json", R"({"mcpServers": {"fs": {"command": "npx"}}})"},
  });
  const auto read = plugin_manager::manifest(folder);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->format, "codex");
  // The order is part of the check: dropped manifest members come first, then unsupported files.
  // `mcp.json` is not listed, because it is taken over into the manifest.
  EXPECT_EQ(read->skipped,
            (std::vector<std::string>{"$schema", "zeta", ".lsp.json", "settings.json", "hooks.json"}));
  // Compared byte for byte: sorted keys, two spaces of indent and no newline at the end.
  // `mcpServers` was not in the source; it is added to point at the `mcp.json` found beside it.
  EXPECT_EQ(test_support::read_file(folder / ".claude-plugin" / "plugin.json"),
            "{\n"
            "  \"author\": {\n"
            "    \"email\": \"e\",\n"
            "    \"name\": \"A\"\n"
            "  },\n"
            "  \"mcpServers\": \"./mcp.json\",\n"
            "  \"name\": \"demo\",\n"
            "  \"version\": \"1.0.0\"\n"
            "}");
}

TEST_F(PluginManifestTest, LayoutTable) {
  struct Case {
    const char* label;
    Files files;
    std::string expected;  // format and skipped joined by ",", or the error
  };
  const std::string claude = ".claude-plugin/plugin.json";
  const std::string codex = ".codex-plugin/plugin.json";
  // The first rows fix the order of search: `.claude-plugin`, then the root `plugin.json`, then
  // `.codex-plugin`. The first file found decides even when it is wrong, so a bad schema in the
  // root file is an error and the valid file after it is not tried.
  const Case cases[] = {
      {"claude wins over a portable file",
       {{claude, R"({"name": "a"})"}, {"plugin.json", R"({"$schema": "wrong"})"}},
       "claude"},
      {"a wrong portable schema is not passed over",
       {{"plugin.json", R"({"$schema": "https://x/schemas/1.0.0/plugin.schema.json", "name": "a"})"},
        {codex, R"({"name": "a"})"}},
       "Unsupported portable plugin schema"},
      {"no manifest at all", {{"README.md", ""}}, "No such file or directory"},
      {"codex drops hooks", {{codex, R"({"name": "a", "hooks": {}})"}}, "codex,hooks"},
      {"claude keeps and checks hooks", {{claude, R"({"name": "a", "hooks": 3})"}}, "Invalid plugin hooks"},
      {"codex lists its unsupported files once",
       {{codex, R"({"name": "a", ".app.json": 1})"},
        {".app.json", "{}"},
        {"hooks/hooks.json", "{}"},
        {"monitors/monitors.json", "{}"}},
       "codex,.app.json,monitors/monitors.json,hooks/hooks.json"},
      {"claude validates hooks/hooks.json",
       {{claude, R"({"name": "a"})"}, {"hooks/hooks.json", "[]"}},
       "Invalid plugin hooks file"},
      {"codex mcp.json beside mcpServers",
       {{codex, R"({"name": "a", "mcpServers": {}})"}, {"mcp.json", "{}"}},
       "Conflicting portable MCP configuration"},
      {".mcp.json is validated",
       {{claude, R"({"name": "a"})"}, {".mcp.json", "[1]"}},
       "Invalid MCP configuration file"},
      {"top level not an object", {{claude, "[]"}}, "Invalid plugin manifest"},
      {"name missing", {{claude, R"({"version": "1"})"}}, "Missing plugin name"},
      {"name reserved", {{claude, R"({"name": "corvi"})"}}, "Invalid or reserved plugin name"},
      {"version not text", {{claude, R"({"name": "a", "version": 1})"}}, "Invalid plugin version"},
      {"description not text",
       {{claude, R"({"name": "a", "description": null})"}},
       "Invalid plugin description"},
      {"author without name",
       {{claude, R"({"name": "a", "author": {"email": "e"}})"}},
       "Invalid plugin author"},
      {"skills must be folders",
       {{claude, R"({"name": "a", "skills": "./x.md"})"}, {"x.md", ""}},
       "Expected plugin skill directory"},
      {"agents path missing",
       {{claude, R"({"name": "a", "agents": ["./agents"]})"}},
       "Missing plugin component: ./agents"},
      {"command with both",
       {{claude, R"({"name": "a", "commands": {"c": {"source": "./c.md", "content": "x"}}})"}},
       "Expected one plugin command source or content"},
      {"command content not text",
       {{claude, R"({"name": "a", "commands": {"c": {"content": 3}}})"}},
       "Invalid plugin command"},
      {"commands not a path",
       {{claude, R"({"name": "a", "commands": 3})"}},
       "Expected plugin component path(s)"},
      {"commands list of non-text",
       {{claude, R"({"name": "a", "commands": [3]})"}},
       "Expected plugin component path"},
  };
  // Success and failure are folded into one text, so one column can hold either. Format "codex"
  // with "hooks" skipped becomes "codex,hooks", and a failed read gives its error message.
  for (const Case& c : cases) {
    const auto read = plugin_manager::manifest(plugin(c.files));
    std::string got;
    if (read) {
      got = read->format;
      for (const std::string& skipped : read->skipped)
        got += "," + skipped;
    } else {
      got = read.error();
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

TEST_F(PluginManifestTest, ComponentPathRule) {
  const fs::path folder = plugin({{"skills/a/SKILL.md", ""}});
  // A lone "." means the plugin folder itself, and a slash at the end is dropped from the result.
  EXPECT_EQ(*plugin_manager::component(folder, "."), folder);
  EXPECT_EQ(*plugin_manager::component(folder, "./skills/a/"), folder / "skills" / "a");
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length of each literal, which matters for the last one: as a plain C
  // string, "./a\0b" would end at the zero and be tested as "./a". "skills" is refused although
  // the folder exists, because a component path has to begin with "./".
  for (const std::string_view escaping :
       {""sv, "x"sv, "./skills/../.."sv, "../x"sv, "skills"sv, "/etc"sv, "./a:b"sv, "./a\\b"sv, "./a\0b"sv})
    EXPECT_EQ(plugin_manager::component(folder, escaping).error(), "Plugin component escapes its root")
        << escaping;
  // A well-formed path to nothing gets its own message, which repeats the path as it was written.
  EXPECT_EQ(plugin_manager::component(folder, "./none").error(), "Missing plugin component: ./none");
  // The link points at a folder inside the same plugin and is still refused. The error names the
  // link, not the full path asked for.
  fs::create_symlink(folder / "skills", folder / "linked");
  EXPECT_EQ(plugin_manager::component(folder, "./linked/a").error(),
            "Refusing linked path: " + (folder / "linked").string());
}

TEST_F(PluginManifestTest, McpAndHookDeclarations) {
  // Targets for the path form of a declaration: a valid server file, a file whose top level is a
  // list, and a valid hooks file.
  const fs::path folder = plugin({{"servers.json", R"({"mcpServers": {"a": {"command": "x"}}})"},
                                  {"list.json", "[]"},
                                  {"hooks.json", R"({"hooks": {"Stop": []}})"}});
  struct Case {
    const char* json;
    std::string mcp;    // "" when accepted
    std::string hooks;  // "" when accepted
  };
  // Each value goes to both checkers, so most rows suit at most one. A transport name is matched
  // by exact case: "HTTP" fails where "http" with a real URL passes. A `type` that is not text
  // does not stop a server that has a command. Without an `mcpServers` wrapper each key counts as
  // a server name, so `{"hooks": {"Stop": []}}` is read as a server called "hooks" with no
  // transport.
  const Case cases[] = {
      {R"({})", "", ""},
      {R"({"a": {"type": 7, "command": "x"}})", "", "Invalid plugin hook events"},
      {R"({"a": {"type": "HTTP", "url": "https://h"}})", "Unsupported or invalid MCP transport",
       "Invalid plugin hook events"},
      {R"({"a": {"type": "http", "url": "not a url"}})", "Unsupported or invalid MCP transport",
       "Invalid plugin hook events"},
      {R"({"a": {"type": "sse"}})", "Unsupported or invalid MCP transport", "Invalid plugin hook events"},
      {R"({"a": {"command": ""}})", "Unsupported or invalid MCP transport", "Invalid plugin hook events"},
      {R"({"a b": {"command": "x"}})", "Invalid MCP server name", "Invalid plugin hook events"},
      {R"({"a": 1})", "Invalid MCP server", "Invalid plugin hook events"},
      {R"({"a": {"command": "x", "args": [1]}})", "Invalid MCP arguments", "Invalid plugin hook events"},
      {R"({"a": {"command": "x", "env": {"K": 1}}})", "Invalid MCP env", "Invalid plugin hook events"},
      {R"({"a": {"command": "x", "headers": []}})", "Invalid MCP headers", "Invalid plugin hook events"},
      {R"({"mcpServers": []})", "Invalid MCP servers", ""},
      {R"(["./servers.json", {"b": {"url": "https://h", "type": "http"}}])", "", "Invalid plugin hooks file"},
      {R"("./list.json")", "Invalid MCP configuration file", "Invalid plugin hooks file"},
      {R"(3)", "Invalid MCP configuration", "Invalid plugin hooks"},
      {R"({"hooks": {"Stop": []}})", "Unsupported or invalid MCP transport", ""},
      {R"({"Stop": "x"})", "Invalid MCP server", "Invalid plugin hook events"},
      {R"({"Stop": ["x"]})", "Invalid MCP server", "Invalid plugin hook events"},
      {R"("./hooks.json")", "Unsupported or invalid MCP transport", ""},
      {R"({"hooks": 1})", "Invalid MCP server", "Invalid plugin hooks"},
  };
  for (const Case& c : cases) {
    const Json value = Json::parse(c.json);
    // Both calls use the same folder because the relative paths in the table, such as
    // "./servers.json", are resolved against it.
    const Status mcp = plugin_manager::mcp(folder, value);
    const Status hooks = plugin_manager::hooks(folder, value);
    // Success is turned into an empty text to match the table, so an unexpected error prints its
    // message beside the JSON that caused it.
    EXPECT_EQ(mcp ? "" : mcp.error(), c.mcp) << c.json;
    EXPECT_EQ(hooks ? "" : hooks.error(), c.hooks) << c.json;
  }
}

TEST(PluginNameRule, Boundaries) {
  // The shortest name, the longest at 128 characters, and one with a hyphen and a digit after the
  // first letter.
  for (const std::string& name : {std::string("a"), std::string(128, 'a'), std::string("a-1")})
    EXPECT_TRUE(plugin_manager::valid_plugin_name(name)) << name;
  // One character over the limit fails, as does an empty name. "corvi" is well formed but
  // reserved. The rest break one rule each: a name starts with a lowercase letter and holds no
  // capitals, underscores or blanks.
  for (const std::string& name :
       {std::string(""), std::string(129, 'a'), std::string("corvi"), std::string("1a"), std::string("-a"),
        std::string("aB"), std::string("a_b"), std::string("a b")})
    EXPECT_FALSE(plugin_manager::valid_plugin_name(name)) << name;
}

}  // namespace
