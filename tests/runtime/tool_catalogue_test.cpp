/*
 * Pins down how a tool described in the runtime's JSON becomes a catalogue entry: which product
 * metadata counts, which tools are internal, and what the flattened object holds. Literal JSON
 * goes through one parsing helper into the functions under test, and results are compared as JSON
 * values or as canonical text. The rule for internal tools, settled in the first test, decides in
 * the last one which tools drop out of the public list. The tests share no state.
 */
#include <gtest/gtest.h>

#include "common/json_policy.h"
#include "runtime/tool_catalogue.h"

namespace {

using tool_catalogue::collect_public_tools;
using tool_catalogue::corvi_meta;
using tool_catalogue::flatten_tool;
using tool_catalogue::is_internal_tool;

// The result is dereferenced unchecked, so callers must pass valid JSON.
Json parse(std::string_view text) {
  return *json_policy::parse(text);
}

TEST(ToolCatalogue, ProductMetadataAndInternalTools) {
  struct Case {
    std::string_view tool;
    std::string_view meta;
    bool internal;
  };
  const Case cases[] = {
      // The object under "corvi" wins over prefixed keys, even for keys it lacks.
      {R"({"name":"a","_meta":{"corvi":{"displayName":"A"},"corvi/internal":true}})",
       R"({"displayName":"A"})", false},
      // A "corvi" that is no object gives way to the prefixed keys; unprefixed keys play no part.
      {R"({"name":"a","_meta":{"corvi":"x","corvi/internal":true,"internal":true}})", R"({"internal":true})",
       true},
      {R"({"_meta":{"corvi/":1,"corvi/b":2,"other/c":3}})", R"({"":1,"b":2})", false},
      {R"({"name":"a","_meta":[1]})", "{}", false},
      {R"({"name":"a"})", "{}", false},
      // The four names are internal whatever the metadata says, in exactly this case.
      {R"({"name":"corvi_runtime_status","_meta":{"corvi":{"internal":false}}})", R"({"internal":false})",
       true},
      {R"({"name":"corvi_reference_layers"})", "{}", true},
      {R"({"name":"corvi_reference_snapshot"})", "{}", true},
      {R"({"name":"corvi_reference_resolve"})", "{}", true},
      {R"({"name":"Corvi_Runtime_Status"})", "{}", false},
      {R"({"name":"a","_meta":{"corvi":{"internal":"true"}}})", R"({"internal":"true"})", false},
      {R"({"name":"a","_meta":{"corvi":{"internal":1}}})", R"({"internal":1})", false},
      {R"("text")", "{}", false},
      {"7", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_TRUE(json_policy::same(corvi_meta(parse(c.tool)), parse(c.meta)));
    // Only a JSON true makes the metadata mark a tool internal. The text "true" and the number 1
    // leave it public, although corvi_meta hands both values back unchanged.
    EXPECT_EQ(is_internal_tool(parse(c.tool)), c.internal);
  }
}

TEST(ToolCatalogue, FlattensToFifteenKeysInByteOrder) {
  // The input carries more than the result may keep: title, annotations, and the metadata's
  // internal and version are missing from the expected text, so flattening picks a fixed set of
  // keys.
  const Json tool = parse(R"({
    "name": "find_layer", "description": "Finds a layer.", "title": "dropped", "annotations": {},
    "inputSchema": {"type": "object", "properties": {"name": {"type": "string"}}},
    "_meta": {"corvi": {"displayName": "Find layer", "category": "read", "resident": true, "brief": "b",
                        "area": "layers", "catalogOrder": 3, "tier": 1, "group": "g", "affects": ["layer"],
                        "changesProject": true, "summaryTemplate": "s", "risk": "low", "internal": false,
                        "version": 2}}})");
  EXPECT_EQ(json_policy::canonical(flatten_tool(tool)),
            R"({"affects":["layer"],"area":"layers","brief":"b","catalogOrder":3,"category":"read",)"
            R"("changesProject":true,"description":"Finds a layer.","displayName":"Find layer","group":"g",)"
            R"("inputSchema":{"properties":{"name":{"type":"string"}},"type":"object"},"name":"find_layer",)"
            R"("resident":true,"risk":"low","summaryTemplate":"s","tier":1})");
  // The object itself is in that order too, whoever writes it.
  std::vector<std::string> keys;
  // items() refers to the object it is called on, so the flattened tool needs a name that outlives
  // the loop.
  const Json flat = flatten_tool(tool);
  for (const auto& [key, value] : flat.items())
    keys.push_back(key);
  // Strings compare byte by byte: catalogOrder precedes category because they first differ at the
  // fourth letter, a before e.
  EXPECT_TRUE(std::ranges::is_sorted(keys));

  // Absent fields become null, with two exceptions: changesProject falls back to false and
  // inputSchema to an empty object schema. A tool that is no object gives the same entry as an
  // empty one.
  const std::string bare =
      R"({"affects":null,"area":null,"brief":null,"catalogOrder":null,"category":null,"changesProject":false,)"
      R"("description":null,"displayName":null,"group":null,"inputSchema":{"type":"object"},"name":null,)"
      R"("resident":null,"risk":null,"summaryTemplate":null,"tier":null})";
  EXPECT_EQ(json_policy::canonical(flatten_tool(parse("\"text\""))), bare);
  EXPECT_EQ(json_policy::canonical(flatten_tool(parse("{}"))), bare);

  struct Case {
    std::string_view tool;
    std::string_view key;
    std::string_view value;
  };
  // changesProject is true only for a JSON true, wherever the metadata keeps it. The default
  // schema replaces a missing inputSchema, not one that is explicitly null.
  const Case cases[] = {
      {R"({"_meta":{"corvi":{"changesProject":"true"}}})", "changesProject", "false"},
      {R"({"_meta":{"corvi":{"changesProject":1}}})", "changesProject", "false"},
      {R"({"_meta":{"corvi/changesProject":true}})", "changesProject", "true"},
      {R"({"inputSchema":null})", "inputSchema", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(json_policy::canonical(flatten_tool(parse(c.tool)).at(std::string(c.key))), c.value);
  }
}

TEST(ToolCatalogue, PublicToolsKeepTheRuntimesOrder) {
  // The public names are given as b, then a, so sorting by name would fail the test. One internal
  // tool is recognised by its name, the other by its metadata.
  const std::vector<Json> tools = {parse(R"({"name":"b"})"), parse(R"({"name":"corvi_runtime_status"})"),
                                   parse(R"({"name":"a"})"),
                                   parse(R"({"name":"hidden","_meta":{"corvi/internal":true}})")};
  const auto flat = collect_public_tools(tools);
  // Asserted, since the lines below index both entries.
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0].at("name"), "b");
  EXPECT_EQ(flat[1].at("name"), "a");
  EXPECT_TRUE(collect_public_tools({tools[1], tools[3]}).empty());
}

}  // namespace
