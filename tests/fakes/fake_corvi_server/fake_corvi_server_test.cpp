// The fake Corvi-Server's credits, billing, profile and conversation paths:
// orders wait for the test's word on their payment, the balance and the ledger
// follow it, the profile gives an uploaded avatar back, and conversations
// keep what they were told.
#include <gtest/gtest.h>

#include <vector>

#include "common/crypto.h"
#include "common/http.h"
#include "common/json_policy.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"

namespace {

using fake_corvi_server::FakeCorviServer;

// Drives the server over real HTTP as a signed-in client. GoogleTest builds a new fixture for each
// test, so each starts with an untouched demo account; the exact balances, order ids and ledger
// ids below depend on that.
class FakeServerBillingTest : public ::testing::Test {
 protected:
  // Must stay declared ahead of token_: members are built in declaration order, and token_ asks
  // this server for a session.
  FakeCorviServer server_;
  std::string token_ = Json::parse(server_.issue_session_json())["accessToken"].get<std::string>();

  // The answer's status and JSON body; `token` empty sends none.
  std::pair<long, Json> call(const std::string& method, const std::string& path,
                             std::variant<std::string, http::Form> body = std::string(),
                             std::optional<std::string> token = std::nullopt) {
    // The path is appended as it stands, so callers encode any query themselves.
    http::Request request{.method = method, .url = server_.base_url() + path};
    // No token given means the fixture's own session, while an empty string leaves the
    // Authorization header out, which is how the 401 cases are made.
    const std::string bearer = token.value_or(token_);
    if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
    // Only non-empty text is labelled JSON. A form gets no Content-Type here, because a multipart
    // type has to name a boundary that this code does not know.
    if (const auto* text = std::get_if<std::string>(&body); text != nullptr && !text->empty())
      request.headers.emplace_back("Content-Type", "application/json");
    // Moves whichever alternative the body holds into the request. It comes after the check above,
    // which still reads the text.
    std::visit([&](auto&& value) { request.body = std::move(value); }, std::move(body));
    auto response = http::perform(request);
    EXPECT_TRUE(response) << path;
    // A transport failure has no HTTP status, so it comes back as 0 with null JSON and cannot pass
    // for a server's answer.
    if (!response) return {0, nullptr};
    // An answer that does not parse as JSON is kept as a JSON string, so a failed comparison
    // prints the raw text.
    return {response->status, json_policy::parse(response->body).value_or(Json(response->body))};
  }

  Json get(const std::string& path) { return call("GET", path).second; }

  // The request id identifies the order: calling this twice with the same id gives the same order
  // back, so a test that wants several orders must vary it.
  Json order(const std::string& request_id) {
    return call("POST", "/api/billing/orders",
                Json::object({{"clientRequestId", request_id}, {"packageKey", "starter"}}).dump())
        .second["order"];
  }

  // Read through the credits route, so a check sees what a client would see.
  Json balance() { return get("/api/credits?limit=20")["account"]["balance"]; }
};

TEST_F(FakeServerBillingTest, AnOrderWaitsForItsPaymentAndPayingItCreditsTheAccountOnce) {
  EXPECT_EQ(balance(), 5000);
  const Json placed = order("desk-1");
  EXPECT_EQ(placed["status"], "pending");
  EXPECT_EQ(placed["credits"], 1900);
  EXPECT_EQ(order("desk-1")["id"], placed["id"]) << "a retried order is the same order";
  const std::string id = placed["id"].get<std::string>();
  EXPECT_EQ(server_.last_order_id(), id);
  EXPECT_EQ(get("/api/billing/orders/" + id)["order"]["status"], "pending");

  // Both calls succeed, but only the first may credit: 5000 + 1900 = 6900 below, where a second
  // credit would give 8800.
  ASSERT_TRUE(server_.set_order_status(id, "paid"));
  ASSERT_TRUE(server_.set_order_status(id, "paid"));
  const Json paid = get("/api/billing/orders/" + id)["order"];
  EXPECT_EQ(paid["status"], "paid");
  EXPECT_TRUE(paid.contains("paidAt"));
  EXPECT_EQ(balance(), 6900);
  const Json ledger = get("/api/credits?limit=20")["ledger"];
  // One entry for the starting grant and one for the payment, newest first; the repeated "paid"
  // adds none.
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0]["reason"], "top_up");
  EXPECT_EQ(ledger[0]["delta"], 1900);
  EXPECT_EQ(ledger[1]["reason"], "alpha_grant");
  // A single element also shows that the retried request left no second order behind.
  EXPECT_EQ(get("/api/billing/orders?limit=20")["orders"], Json::array({paid}));
}

TEST_F(FakeServerBillingTest, OrdersThatEndUnpaidLeaveTheBalance) {
  // The request id differs in each round; with a shared one the later rounds would get the first
  // order back.
  for (const char* status : {"expired", "gateway_error", "cancelled"}) {
    const std::string id = order(std::string("desk-") + status)["id"].get<std::string>();
    ASSERT_TRUE(server_.set_order_status(id, status));
    EXPECT_EQ(get("/api/billing/orders/" + id)["order"]["status"], status);
  }
  EXPECT_EQ(balance(), 5000);
  EXPECT_FALSE(server_.set_order_status("order_99", "paid"));
  // The program's door to the same hook.
  EXPECT_EQ(
      call("POST", "/fake/billing/orders/order_1/status", R"({"status":"paid"})").second["order"]["status"],
      "paid");
  // order_1 is one of the loop's orders, all of which had ended unpaid, so "paid" still credits
  // it: 5000 + 1900.
  EXPECT_EQ(balance(), 6900);
  EXPECT_EQ(call("POST", "/fake/billing/orders/order_99/status", R"({"status":"paid"})").first, 404);
}

TEST_F(FakeServerBillingTest, OrdersAreCheckedAndNeedASignIn) {
  // Returns status and body together, so that refusals are checked by status and accepted orders
  // by content.
  const auto place = [&](Json body, std::optional<std::string> token = std::nullopt) {
    return call("POST", "/api/billing/orders", body.dump(), token);
  };
  EXPECT_EQ(place({{"clientRequestId", "a"}, {"packageKey", "gold"}}).first, 400);
  EXPECT_EQ(place({{"clientRequestId", "b"}, {"customCredits", 5500}}).first, 400);
  // A custom amount takes the place of a package key; 5500 is refused above while 22000 is
  // accepted.
  EXPECT_EQ(place({{"clientRequestId", "c"}, {"customCredits", 22000}}).second["order"]["amountMinor"],
            22000);
  EXPECT_EQ(place({{"clientRequestId", "d"}, {"packageKey", "plus"}}, "").first, 401);
  EXPECT_EQ(call("GET", "/api/credits?limit=1", std::string(), "").first, 401);
}

TEST_F(FakeServerBillingTest, TheLedgerComesInPagesByCursor) {
  // Three payments and the starting grant make four ledger entries, one more than a page of three
  // holds.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(server_.set_order_status(order(fmt::format("desk-{}", i))["id"].get<std::string>(), "paid"));
  std::vector<std::string> ids;
  std::string path = "/api/credits?limit=3";
  // The first page gives ledger_4 to ledger_2 and a cursor, the second gives ledger_1 and a null
  // cursor, which ends the loop.
  for (;;) {
    const Json page = get(path);
    for (const Json& entry : page["ledger"])
      ids.push_back(entry["id"].get<std::string>());
    if (page["pagination"]["nextCursor"].is_null()) break;
    path = "/api/credits?limit=3&cursor=" + page["pagination"]["nextCursor"].get<std::string>();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ledger_4", "ledger_3", "ledger_2", "ledger_1"}));
  // The %26 keeps the ampersand inside the cursor's value instead of starting a new parameter. A
  // cursor that matches no entry yields an empty page.
  EXPECT_EQ(get("/api/credits?limit=3&cursor=c%26d")["ledger"], Json::array());
}

TEST_F(FakeServerBillingTest, TheProfileKeepsTheNicknameAndServesTheUploadedAvatar) {
  EXPECT_EQ(call("PATCH", "/api/profile", R"({"nickname":"Ada"})").second["nickname"], "Ada");
  const std::string bytes = fake_corvi_server::png();
  const Json profile =
      call("POST", "/api/profile/avatar",
           http::Form{{{.name = "file", .file_name = "me.png", .content_type = "image/png", .data = bytes}}})
          .second;
  EXPECT_EQ(profile["avatarUrl"], "data:image/png;base64," + crypto::base64(bytes));
  // Asks again, to show that the avatar was stored and not just echoed by the upload; the nickname
  // set earlier must survive the upload too.
  EXPECT_EQ(get("/api/profile")["avatarUrl"], profile["avatarUrl"]);
  EXPECT_EQ(get("/api/profile")["nickname"], "Ada");
  EXPECT_EQ(get("/api/profile")["credits"]["balance"], 5000);
}

}  // namespace

// The conversations the server is told of: a billed turn of a session, a
// title or a status; each list answers its page under "data".
TEST_F(FakeServerBillingTest, ConversationsToldOfAreKeptArchivedRestoredAndRenamed) {
  // Uses at(), which throws on a missing member, so an error answer fails the test instead of
  // passing for an empty list.
  const auto ids = [&](const std::string& path) {
    std::vector<std::string> found;
    const Json page = get(path);
    for (const Json& item : page.at("data"))
      found.push_back(item.at("id").get<std::string>());
    return found;
  };
  EXPECT_EQ(get("/api/conversations"), Json::parse(R"({"data":[]})"));
  // Two turns of one session must lead to one conversation, matched by the session id, not one for
  // each turn.
  EXPECT_EQ(call("POST", "/api/sessions/local-1/turn", R"({"turnId":"t1"})").first, 200);
  EXPECT_EQ(call("POST", "/api/sessions/local-1/turn", R"({"turnId":"t2"})").first, 200);
  const Json listed = get("/api/conversations").at("data");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].at("metadata"),
            Json::parse(R"({"clientSessionId":"local-1","source":"api.messages"})"));
  const std::string id = listed[0].at("id").get<std::string>();

  EXPECT_EQ(call("PATCH", "/api/conversations/" + id, R"({"status":"archived"})").second.at("status"),
            "archived");
  // An archived conversation leaves the plain list and shows up only under archived=only; setting
  // it active moves it back.
  EXPECT_EQ(ids("/api/conversations"), std::vector<std::string>{});
  EXPECT_EQ(ids("/api/conversations?archived=only"), std::vector<std::string>{id});
  EXPECT_EQ(call("PATCH", "/api/conversations/" + id, R"({"status":"active"})").second.at("status"),
            "active");
  EXPECT_EQ(ids("/api/conversations"), std::vector<std::string>{id});
  EXPECT_EQ(ids("/api/conversations?archived=only"), std::vector<std::string>{});
  EXPECT_EQ(ids("/api/conversations/" + id + "/responses"), std::vector<std::string>{});

  // A title based on a version the server has moved past is refused.
  const auto renamed = call("PATCH", "/api/conversations/" + id + "/title",
                            R"({"title":"Lower third","titleSource":"manual","expectedVersion":0})");
  EXPECT_EQ(renamed.first, 200);
  // The accepted rename raises the version from 0 to 1, so the next one, still expecting 0, gets
  // 409 and leaves the title alone.
  EXPECT_EQ(renamed.second.at("titleVersion"), 1);
  EXPECT_EQ(
      call("PATCH", "/api/conversations/" + id + "/title", R"({"title":"Other","expectedVersion":0})").first,
      409);
  EXPECT_EQ(get("/api/conversations").at("data")[0].at("title"), "Lower third");
  // Without a sign-in there is no list.
  EXPECT_EQ(call("GET", "/api/conversations", std::string(), "").first, 401);
}
