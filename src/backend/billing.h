#pragma once
// Buying credits and registering billable turns. An order is checked whole
// before anything is sent, and travels with the interface's request id as its
// idempotency key, so a repeated submission of one order is one order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend_client.h"
#include "common/json_policy.h"
#include "common/result.h"

namespace billing {

struct BillingOrderCreateRequest {
  std::optional<std::string> package_key;
  std::optional<std::int64_t> custom_amount_minor;
  std::optional<std::int64_t> custom_credits;
  std::optional<std::string> payment_type;
  std::string client_request_id;
};

struct BillingOrder {
  Json body;
  std::string idempotency_key;
};

// 1 to 128 of ASCII letters, digits, "-", ".", ":" and "_".
bool billing_safe_token(std::string_view text);

// The order body and its key, or the backend command error of the first fault.
Result<BillingOrder> billing_order_body(const BillingOrderCreateRequest& request);
// "/api/billing/orders/" and the trimmed, encoded id.
Result<std::string> billing_order_path(std::string_view order_id);
// A page size of the server's lists: 20 by default, held to 1..100.
std::uint32_t page_limit(std::optional<std::uint32_t> limit);

// Registers one turn of a session as billable; both ids are checked first.
Result<Json> backend_register_session_turn(backend_client::BackendCommandConfig config,
                                           std::string_view session_id, std::string_view turn_id);

}  // namespace billing
