// The craft-candidate queue: validation and deduplication on append, the file
// as what holds the state, and the sync's batches, retries and acknowledgements.

#include "agent/craft_candidates.h"

#include <gtest/gtest.h>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using craft_tools::append_candidate;

// Sets the three required texts and leaves out the optional topicHint. Only userDoing varies, so
// two calls with the same argument give records that append treats as duplicates within one
// session.
Json candidate(std::string doing = "keying a shot") {
  return Json{{"userDoing", std::move(doing)}, {"corviDid", "added a matte"}, {"userExpects", "a clean key"}};
}

// Failed requests travel as JSON text inside the error string; permanent_error reads the status
// back out of it, so the tests build their errors in the same form.
std::string status_error(int status) {
  return Json{{"code", "http"}, {"message", "refused"}, {"retryable", false}, {"status", status}}.dump();
}

// Each test works on its own temporary root. The path in `file` is spelled out by hand and must
// match where append_candidate puts the queue of acc-1, because the tests read and damage that
// file directly.
class CraftCandidates : public ::testing::Test {
 protected:
  // Declared first: root is initialised from dir and file from root, in the order of declaration.
  test_support::TempDir dir{"corvi-craft"};
  fs::path root = dir.path();
  fs::path file = root / "accounts/acc-1/craft-candidates.jsonl";
  craft_tools::CandidateLocks locks;

  // Account, run and aeState are fixed, so only the texts and the session decide the outcome. True
  // means a line was stored, false a duplicate that was left out, and an error a value that was
  // refused.
  Result<bool> append(const Json& value, const std::string& session = "s1") {
    return append_candidate(locks, root, "acc-1", value, Json{{"aeState", {{"layerCount", 2}}}}, "run-1",
                            session);
  }
  std::vector<Json> records() { return *craft_tools::read_candidates(file); }
  // Pending records written at once: an append per record would sync the disk each time.
  void add(std::size_t count) {
    // write_candidates stores what it is given, so the id and the null syncedAt that append would
    // have supplied are set here. The ids run from id-0 upwards.
    std::vector<Json> pending;
    for (std::size_t i = 0; i < count; ++i) {
      Json record = candidate("shot " + std::to_string(i));
      record["id"] = "id-" + std::to_string(i);
      record["syncedAt"] = nullptr;
      pending.push_back(std::move(record));
    }
    ASSERT_TRUE(craft_tools::write_candidates(file, pending));
  }
  // Counts what a sync still has to send: neither accepted (syncedAt set) nor refused for good
  // (syncError present). is_object comes first because one test stores an array line, which cannot
  // be indexed by key.
  std::size_t pending() {
    return static_cast<std::size_t>(std::ranges::count_if(records(), [](const Json& record) {
      return record.is_object() && record["syncedAt"].is_null() && !record.contains("syncError");
    }));
  }
  // The default base suits tests that pass their own send function, which answers without using
  // the client. Tests against the fake server pass its base URL.
  backend_client::BackendCommandClient client(const std::string& base = "http://127.0.0.1:9") {
    backend_client::BackendCommandConfig config{
        .base_url = base, .authorization_token = "token", .installation_id = "i", .model_id = "m"};
    return *backend_client::BackendCommandClient::create(config);
  }
};

TEST_F(CraftCandidates, AppendValidatesStoresAndDeduplicatesWithinASession) {
  // A queue that has no file yet counts as empty and is not an error.
  EXPECT_EQ(*craft_tools::count_candidates(locks, root, "acc-1"), 0U);
  fs::create_directories(file.parent_path());
  // Lines of nothing but spaces, carriage returns or line feeds are not records and do not make
  // the file damaged.
  test_support::write_file(file, "\n  \r\n");
  EXPECT_TRUE(records().empty());

  // The session is part of what makes a duplicate: the same texts are refused a second time in s1
  // but stored again for s2.
  ASSERT_TRUE(*append(candidate()));
  EXPECT_FALSE(*append(candidate()));
  EXPECT_TRUE(*append(candidate(), "s2"));
  const std::string content = test_support::read_file(file);
  // Three appends leave two lines: the duplicate wrote nothing, and the blank lines the file began
  // with are gone.
  EXPECT_EQ(std::ranges::count(content, '\n'), 2);
  const Json first = records().at(0);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36U);
  // In the 36-character text form of a UUID, index 14 holds the version digit; 4 marks a random
  // one.
  EXPECT_EQ(first["id"].get<std::string>()[14], '4');
  EXPECT_EQ(first["turnId"], "run-1");
  EXPECT_EQ(first["aeState"], (Json{{"layerCount", 2}}));
  // A candidate without consultedRuleIds is stored with an empty list, whereas a missing topicHint
  // stays missing.
  EXPECT_EQ(first["consultedRuleIds"], Json::array());
  EXPECT_TRUE(first["syncedAt"].is_null());
  EXPECT_FALSE(first.contains("topicHint"));
  // The queue holds users' own words, so its owner alone may read and write it. The mask compares
  // just the nine permission bits.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The limit of 300 counts UTF-16 units. 150 of these characters make 300 units and pass, though
  // they take 600 bytes; one more makes 302 units and is refused.
  const std::string emoji150 = [] {
    std::string text;
    for (int i = 0; i < 150; ++i)
      text += "\xF0\x9F\x8E\xAC";  // one clapper board, two UTF-16 units
    return text;
  }();
  // An empty hint is accepted but a null one is refused, so a caller without a hint must send an
  // empty text or leave the field out.
  Json hint_empty = candidate("with a hint");
  hint_empty["topicHint"] = "";
  Json hint_null = candidate("with a null hint");
  hint_null["topicHint"] = nullptr;
  // Two faults at once, an unknown field and a userDoing that is no text. The expected message
  // names the field, so unknown fields are reported ahead of bad texts.
  Json extra = Json{{"note", 1}, {"userDoing", 5}};
  // An empty error text means the value must be stored. All cases go to session s1, so a new
  // accepted case needs texts that no earlier one used, or it would come back as a duplicate.
  const std::pair<Json, std::string> cases[] = {
      {candidate(std::string(300, 'a')), ""},
      {candidate(std::string(301, 'a')), "Invalid userDoing"},
      {candidate(emoji150), ""},
      {candidate(emoji150 + "\xF0\x9F\x8E\xAC"), "Invalid userDoing"},
      {candidate(" \t "), "Invalid userDoing"},
      {Json{{"userDoing", "a"}, {"corviDid", "b"}}, "Invalid userExpects"},
      {hint_empty, ""},
      {hint_null, "Invalid topicHint"},
      {extra, "Invalid Craft candidate field"},
      {Json::array(), "Invalid Craft candidate"},
  };
  for (const auto& [value, error] : cases) {
    const auto added = append(value);
    if (error.empty()) {
      EXPECT_TRUE(added && *added) << value.dump();
    } else {
      // Stops the test here if the value was accepted, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(added) << value.dump();
      EXPECT_EQ(added.error(), error) << value.dump();
    }
  }
  // The account ID becomes a folder name, so one that climbs out of the accounts folder must be
  // refused.
  EXPECT_EQ(craft_tools::append_candidate(locks, root, "../x", candidate(), Json(), "r", "s").error().empty(),
            false);
}

TEST_F(CraftCandidates, OversizedOrDamagedFilesStopEveryOperation) {
  fs::create_directories(file.parent_path());
  test_support::write_file(file, "");
  // One byte more than 64 MiB (67,108,864). The added bytes are no valid JSON either, so the
  // expected message also shows that the size is checked before the content is parsed.
  fs::resize_file(file, 67'108'865);
  EXPECT_EQ(craft_tools::count_candidates(locks, root, "acc-1").error(), "Craft candidates exceed 64 MiB");
  EXPECT_EQ(append(candidate()).error(), "Craft candidates exceed 64 MiB");

  // The bad line ends with a line feed, so it does not pass for an append cut short. The count
  // fails, and the file must keep its bytes so that nothing in it is lost.
  test_support::write_file(file, "{\"id\":1}\nnot json\n");
  EXPECT_FALSE(craft_tools::count_candidates(locks, root, "acc-1"));
  EXPECT_EQ(test_support::read_file(file), "{\"id\":1}\nnot json\n");
}

// The queue read once is kept while the file is as this process left it:
// appends only add their line, a change from outside is read again, and a
// last line cut short by a crash is kept aside with the whole file.
TEST_F(CraftCandidates, AppendsFollowTheFileOnDisk) {
  ASSERT_TRUE(*append(candidate("one")));
  const std::string first = test_support::read_file(file);
  ASSERT_TRUE(*append(candidate("two")));
  const std::string second = test_support::read_file(file);
  // The second append leaves the bytes of the first untouched and adds its own line after them.
  EXPECT_TRUE(second.starts_with(first));
  EXPECT_EQ(std::ranges::count(second, '\n'), 2);

  // Another writer's record of the same session and texts is seen.
  std::vector<Json> outside = records();
  // Copying a stored record keeps its session and the other two texts, so after the change it
  // equals what append(candidate("three")) would store. The append then returns false only if the
  // file was read again.
  Json theirs = outside.at(0);
  theirs["userDoing"] = "three";
  theirs["id"] = "outside";
  outside.push_back(theirs);
  ASSERT_TRUE(craft_tools::write_candidates(file, outside));
  EXPECT_FALSE(*append(candidate("three")));
  EXPECT_EQ(*craft_tools::count_candidates(locks, root, "acc-1"), 3U);

  // Every case starts from the three sound records. The cut line is dropped, giving 3 + 1 = 4; the
  // whole one is kept, giving 3 + 1 + 1 = 5; blank lines add nothing, giving 4.
  const struct {
    std::string tail;
    std::size_t records;  // after one more append
    bool kept_aside;
  } cases[] = {
      {R"({"id":"cut","userDo)", 4, true},  // a crash within an append
      {R"({"id":"whole"})", 5, false},      // sound, only without its line feed
      {"\n\n  \r\n", 4, false},             // blank lines go
  };
  const std::string sound = test_support::read_file(file);
  int appended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // Writes the file anew from the sound content, so no round builds on the records of the one
    // before.
    test_support::write_file(file, sound + c.tail);
    // The number makes the text new each round; a repeated one would be refused as a duplicate.
    ASSERT_TRUE(*append(candidate("later " + std::to_string(++appended))));
    EXPECT_EQ(records().size(), c.records);
    const std::string now = test_support::read_file(file);
    EXPECT_TRUE(now.starts_with(sound));
    EXPECT_TRUE(now.ends_with('\n'));
    std::vector<fs::path> aside;
    // The name of the copy goes on after this prefix, so it is looked up by its beginning.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().starts_with("craft-candidates.jsonl.damaged-"))
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), c.kept_aside ? 1U : 0U);
    if (c.kept_aside) {
      // The copy holds the sound records as well as the cut line, so the state before the repair
      // can be recovered in full.
      EXPECT_EQ(test_support::read_file(aside[0]), sound + c.tail);
      // The later rounds expect no copy at all, so this one must not be left for them to find.
      fs::remove(aside[0]);
    }
  }
}

TEST(CraftCandidateForms, WireFormsLinesAndPermanentFailures) {
  EXPECT_EQ(*craft_tools::render_candidates({}), "");
  // Keys come out sorted, and a value that is no object is rendered as it stands, so lines the
  // program did not write survive a rewrite of the file.
  const Json two[] = {Json{{"b", 1}, {"a", nullptr}}, Json(7)};
  EXPECT_EQ(*craft_tools::render_candidates(two), "{\"a\":null,\"b\":1}\n7\n");
  // syncedAt and syncError are local bookkeeping and are taken off before a record is sent.
  EXPECT_EQ(craft_tools::wire_candidate(Json{{"id", "x"}, {"syncedAt", nullptr}, {"syncError", "e"}}),
            (Json{{"id", "x"}}));

  // These statuses blame the record itself, so sending it again cannot help. 499 is the upper end
  // of the range.
  for (const int status : {400, 409, 422, 499})
    EXPECT_TRUE(craft_tools::permanent_error(status_error(status))) << status;
  // Sign-in, access, missing route, timeout and rate limit can pass without a change to the
  // record, so they leave it pending. 399 and -400 check that the range has a lower bound and that
  // the sign counts.
  for (const int status : {401, 403, 404, 408, 429, 500, 503, 399, -400})
    EXPECT_FALSE(craft_tools::permanent_error(status_error(status))) << status;
  EXPECT_FALSE(craft_tools::permanent_error("connection refused"));
  // Without a usable status the failure counts as transient, which keeps the record for a later
  // sync.
  EXPECT_FALSE(craft_tools::permanent_error(R"({"status":null})"));
}

TEST_F(CraftCandidates, SyncSendsBatchesOfFiftyToTheServer) {
  fake_corvi_server::FakeCorviServer server;
  ASSERT_TRUE(server.running());
  // 120 records need three requests: 50, 50 and the remaining 20.
  add(120);
  ASSERT_TRUE(
      craft_tools::sync_with(locks, root, "acc-1", client(server.base_url()), craft_tools::post_candidates));
  std::vector<std::size_t> sizes;
  for (const auto& request : server.requests()) {
    // The server records all requests it gets, so others are passed over.
    if (request.path != "/api/craft/candidates") continue;
    const Json body = Json::parse(request.body);
    sizes.push_back(body["candidates"].size());
    EXPECT_FALSE(body["candidates"][0].contains("syncedAt"));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(pending(), 0U);
  EXPECT_TRUE(
      craft_tools::sync_with(locks, root, "acc-1", client(server.base_url()), craft_tools::post_candidates));
  // The second sync finds nothing pending and succeeds without a request, so the count stays at
  // three.
  EXPECT_EQ(server.count("POST", "/api/craft/candidates"), 3U);
}

TEST_F(CraftCandidates, SyncRetriesOneByOneAndStopsOnTransientFailures) {
  add(4);
  fs::create_directories(file.parent_path());
  // Adds a line that is valid JSON but no record. The sync must neither send it nor lose it when
  // it writes its marks.
  test_support::write_file(file, test_support::read_file(file) + "[\"outside edit\"]\n");
  // Batch refused permanently; then: accepted, refused again, accepted, unavailable.
  std::vector<Result<Json>> answers = {fail(status_error(422))};
  // Acknowledges a request by returning the id of each record in it, which is what the sync needs
  // before it marks them.
  const auto accept = [](const Json& wire) {
    Json ids = Json::array();
    for (const Json& record : wire)
      ids.push_back(record["id"]);
    return Json{{"acceptedIds", ids}};
  };
  // Numbers the requests of the first sync. Call 1 carries all four records; calls 2 to 5 carry
  // one record each, in file order.
  std::size_t call = 0;
  const craft_tools::SendCandidates send = [&](const auto&, const Json& wire) -> Result<Json> {
    ++call;
    if (call == 1) {
      EXPECT_EQ(wire.size(), 4U);  // the non-object line is never sent
      return fail(status_error(422));
    }
    EXPECT_EQ(wire.size(), 1U);
    if (call == 3) return fail(status_error(422));
    if (call == 5) return fail(status_error(503));
    return accept(wire);
  };
  // The 422 answers do not end the sync, but the 503 does, and its error text is handed on
  // unchanged.
  EXPECT_EQ(craft_tools::sync_with(locks, root, "acc-1", client(), send).error(), status_error(503));
  const std::vector<Json> stored = records();
  ASSERT_EQ(stored.size(), 5U);
  // What was settled before the failure is kept: the first and third records are accepted, the
  // second is marked as refused, and the fourth stays pending for the next sync.
  EXPECT_TRUE(stored[0]["syncedAt"].is_string());
  EXPECT_EQ(stored[1]["syncError"], "invalid_candidate");
  EXPECT_TRUE(stored[2]["syncedAt"].is_string());
  EXPECT_TRUE(stored[3]["syncedAt"].is_null());
  EXPECT_EQ(stored[4], Json::array({"outside edit"}));

  // An answer missing one id marks nothing; an append made meanwhile survives.
  const craft_tools::SendCandidates incomplete = [&](const auto&, const Json&) -> Result<Json> {
    // Appends from inside the send, which can finish only if the sync holds no lock on this
    // account's queue while it waits for the server.
    EXPECT_TRUE(*append(candidate("added during the sync")));
    return Json{{"acceptedIds", {"someone-else"}}};
  };
  EXPECT_EQ(craft_tools::sync_with(locks, root, "acc-1", client(), incomplete).error(),
            "Incomplete Craft acknowledgement");
  EXPECT_EQ(records().size(), 6U);
  // Six records are stored: the first four, the outside line and the new one. Pending are the
  // fourth, which no accepted answer covered, and the one just added.
  EXPECT_EQ(pending(), 2U);
  // An answer without acceptedIds is malformed and gets its own message, distinct from a
  // well-formed list that lacks an id.
  EXPECT_EQ(craft_tools::sync_with(locks, root, "acc-1", client(),
                                   [](const auto&, const Json&) -> Result<Json> { return Json::object(); })
                .error(),
            "Invalid Craft acknowledgement");
  // This account has no queue under the root, and its sync counts as a success.
  EXPECT_TRUE(craft_tools::sync_with(locks, root, "__local__", client(), send));
}

}  // namespace
