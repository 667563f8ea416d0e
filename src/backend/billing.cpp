/*
 * Checks billing requests and builds what is sent for them: an order body with its idempotency
 * key, an order's path, a page size and the registration of a session turn. Only the last of these
 * sends a request itself. An order is checked by request id, then payment type, then amount, and
 * the first fault ends it with an error. Nothing is kept between calls.
 */
#include "backend/billing.h"

#include <algorithm>

#include <fmt/format.h>

#include "backend/backend_error.h"
#include "common/text.h"

namespace billing {
namespace {

constexpr std::string_view kAlipay = "alipay";

std::string invalid_argument(std::string_view message) {
  return backend_error::backend_command_error("invalid_argument", message, std::nullopt, false);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Allows neither "." nor ":", unlike billing_safe_token. These characters need no escaping, so the
// session id can go into the path unencoded.
bool is_session_or_turn_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 &&
         std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

Result<Json> order_amount(const BillingOrderCreateRequest& request) {
  const std::string exactly_one = "Provide exactly one of packageKey, customAmountMinor or customCredits.";
  // A blank key counts as absent: "  " with 5000 customCredits is a credits order, while "basic"
  // with the same credits is refused as two choices.
  std::string_view key = request.package_key ? text::trim(*request.package_key) : std::string_view();
  if (!key.empty()) {
    if (request.custom_amount_minor || request.custom_credits) return fail(invalid_argument(exactly_one));
    // Both names are well-formed tokens that billing_safe_token would let through, so they are
    // refused by name.
    if (key == "custom" || key == "custom_usd" || !billing_safe_token(key))
      return fail(invalid_argument("packageKey is invalid."));
    return Json::object({{"packageKey", key}});
  }
  if (const auto amount = request.custom_amount_minor) {
    if (request.custom_credits) return fail(invalid_argument(exactly_one));
    // 1000 and 1100 pass; 1050 fails on the remainder and 200100 on the upper bound.
    if (*amount < 1000 || *amount > 200000 || *amount % 100 != 0)
      return fail(invalid_argument("customAmountMinor must be a whole-yuan amount between 1000 and 200000."));
    return Json::object({{"customAmountMinor", *amount}});
  }
  if (const auto credits = request.custom_credits) {
    // 5000 and 6000 pass; 5500 fails on the remainder.
    if (*credits < 5000 || *credits > 200000 || *credits % 1000 != 0)
      return fail(invalid_argument("customCredits must be between 5000 and 200000 in steps of 1000."));
    return Json::object({{"customCredits", *credits}});
  }
  return fail(invalid_argument(exactly_one));
}

}  // namespace

bool billing_safe_token(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

Result<BillingOrder> billing_order_body(const BillingOrderCreateRequest& request) {
  // One trimmed copy serves as body member and idempotency key, so the two cannot differ.
  const std::string request_id(text::trim(request.client_request_id));
  if (!billing_safe_token(request_id))
    return fail(invalid_argument("clientRequestId must be 1-128 safe characters."));
  if (request.payment_type) {
    const std::string_view type = text::trim(*request.payment_type);
    // A blank type counts as not given. The comparison is exact, so "Alipay" is refused.
    if (!type.empty() && type != kAlipay) {
      return fail(backend_error::backend_command_error("payment_type_unsupported",
                                                       "Only Alipay is supported.", std::nullopt, false));
    }
  }
  CORVI_TRY(amount, order_amount(request));
  Json body = Json::object({{"clientRequestId", request_id}});
  // `amount` holds a single member under another key, so the request id is not overwritten.
  body.update(amount);
  body["paymentType"] = kAlipay;
  return BillingOrder{.body = std::move(body), .idempotency_key = request_id};
}

Result<std::string> billing_order_path(std::string_view order_id) {
  const std::string_view id = text::trim(order_id);
  const std::size_t characters = text::char_count(id);
  if (characters == 0 || characters > 128) return fail(invalid_argument("orderId is required."));
  // Any characters are accepted in an order id, so it has to be encoded here.
  return "/api/billing/orders/" + backend_client::url_encode_path_segment(id);
}

std::uint32_t page_limit(std::optional<std::uint32_t> limit) {
  // Absent gives 20, 0 gives 1 and 500 gives 100.
  return std::clamp<std::uint32_t>(limit.value_or(20), 1, 100);
}

Result<Json> backend_register_session_turn(backend_client::BackendCommandConfig config,
                                           std::string_view session_id, std::string_view turn_id) {
  // Checked as given, without trimming: " s1" is refused.
  if (!is_session_or_turn_id(session_id) || !is_session_or_turn_id(turn_id))
    return fail(invalid_argument("Invalid session or turn ID."));
  CORVI_TRY(client, backend_client::BackendCommandClient::create(std::move(config)));
  return client.post(fmt::format("/api/sessions/{}/turn", session_id), Json::object({{"turnId", turn_id}}));
}

}  // namespace billing
