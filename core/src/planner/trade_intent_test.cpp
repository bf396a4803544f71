/*
 * Checks is_trade_intent with names that must count as trading and near misses that must not.
 */
#include "core/src/planner/trade_intent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvend::planner {
namespace {

TEST(TradeIntentTest, NamesThatSpeakOfTrading) {
  for (std::string name : {"place_order", "orders.cancel", "Close-Position", "trade", "a/buy",
                           "stock:sell", "SUBMIT_ORDERS", "positions:close", "broker.open.position",
                           "x__sell__y", "_buy", "modify-order", "order/amend", "position_open"}) {
    EXPECT_TRUE(is_trade_intent(name)) << name;
  }
}

// A space is no separator, so "place order" is one unknown piece. The extra bytes after "sell" and
// "BUY" belong to their pieces, so neither equals the bare word.
TEST(TradeIntentTest, NamesThatDoNot) {
  for (std::string name :
       {"", "order_place", "orders_submit", "positions_list", "place__order", "get_orderbook",
        "buyer_info", "placeOrder", "trades", "open", "order", "place order", "close.file",
        "cancel_subscription", "order_status", "sell\xC3\xA9", "BUY\x01"}) {
    EXPECT_FALSE(is_trade_intent(name)) << name;
  }
}

}  // namespace
}  // namespace korvend::planner
