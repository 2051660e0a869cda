/*
 * Each test builds an AppState, passes events to apply() in a chosen order and checks the
 * resulting fields, so the order of the calls is what is being tested. The small builders below
 * fill in only the members a test needs and leave the rest at their defaults. The recurring
 * question is whether an event's account is the current one: that decides if its data is shown,
 * buffered, cached or dropped. Account events and AccountSwitched change the answer halfway
 * through a test, and the checks after them show which data survives the change.
 */
#include "core/domain/state.hpp"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

Account acct(const std::string& id, std::optional<bool> paper = true) {
    Account a;
    a.id = id;
    a.paperMoney = paper;
    return a;
}
// A nullopt symbol stands for a position that has to get its symbol from the instrument list.
// Without `inst` the position has no key at all, so there is nothing to look it up by.
Position pos(const std::string& account, std::optional<std::string> symbol, std::optional<std::string> inst = {}) {
    Position p;
    p.accountId = account;
    p.symbol = std::move(symbol);
    if (inst) p.positionKey = PositionKey{inst, "code"};
    return p;
}
Order ord(const std::string& id) {
    Order o;
    o.orderId = id;
    return o;
}
AccountMetrics equity(double v) {
    AccountMetrics m;
    m.equity = v;
    return m;
}
Instrument inst(std::optional<std::string> id, std::optional<std::string> symbol, std::string desc = {}) {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    i.description = std::move(desc);
    return i;
}
// The current account is built apart from the list, so a test can repeat the same list with
// another current account or with none.
event::Accounts accounts_event(std::vector<std::string> ids, std::optional<std::string> current) {
    event::Accounts e;
    for (auto& id : ids) e.accounts.push_back(acct(id));
    if (current) e.current = acct(*current);
    return e;
}

TEST(AppStateFold, StartsEmptyAndDisconnected) {
    AppState s;
    EXPECT_EQ(s.status, "Disconnected");
    EXPECT_FALSE(s.current_account_id());
    // While no account is current, every id passes as current; this is why metrics that arrive
    // early can be shown at once.
    EXPECT_TRUE(s.is_current_account("anything"));
    s.apply(event::Heartbeat{});
    EXPECT_TRUE(s.orders.empty());
}

TEST(AppStateFold, PositionsAndOrdersWaitForTheCurrentAccount) {
    AppState s;
    s.apply(event::Positions{"A", {pos("A", "AAPL")}});
    s.apply(event::Positions{"B", {pos("B", "MSFT")}});
    s.apply(event::Orders{"A", {ord("1")}});
    // A buffer holds the latest list of an account and not a sum of them: after this line A has
    // orders 2 and 3, and order 1 is gone.
    s.apply(event::Orders{"A", {ord("2"), ord("3")}});  // replaces the earlier buffer for A
    s.apply(event::Orders{"B", {ord("9")}});
    EXPECT_TRUE(s.positions.empty());
    EXPECT_TRUE(s.orders.empty());
    EXPECT_EQ(s.pending_positions.size(), 2u);

    // Naming A as current moves A's buffers into the visible lists and empties both maps, so B's
    // position and order 9 are lost and must be sent again to be seen.
    s.apply(accounts_event({"A", "B"}, "A"));
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.positions[0].symbol, "AAPL");
    ASSERT_EQ(s.orders.size(), 2u);
    EXPECT_EQ(s.orders[0].orderId, "2");
    EXPECT_TRUE(s.pending_positions.empty());  // B's buffer dropped
    EXPECT_TRUE(s.pending_orders.empty());

    // Once an account is current nothing is buffered any more.
    s.apply(event::Orders{"B", {ord("10")}});
    EXPECT_TRUE(s.pending_orders.empty());
    EXPECT_EQ(s.orders.size(), 2u);
}

// An empty account id counts as the current account even before one is named, so these lists skip
// the buffers.
TEST(AppStateFold, EmptyAccountIdIsShownAtOnce) {
    AppState s;
    s.apply(event::Positions{"", {pos("", "X")}});
    s.apply(event::Orders{"", {ord("1")}});
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_TRUE(s.pending_positions.empty());
}

TEST(AppStateFold, AccountsWithoutCurrentDropsBuffers) {
    AppState s;
    s.apply(event::Positions{"A", {pos("A", "AAPL")}});
    // An Accounts event ends the buffering even when it names no current account. A's position is
    // then neither kept for later nor shown.
    s.apply(accounts_event({"A"}, std::nullopt));
    EXPECT_TRUE(s.pending_positions.empty());
    EXPECT_TRUE(s.positions.empty());
    EXPECT_FALSE(s.current_account);
}

TEST(AppStateFold, OtherAccountsAreDroppedOrCachedNotShown) {
    AppState s;
    s.apply(accounts_event({"A", "B"}, "A"));
    s.apply(event::Orders{"A", {ord("1")}});
    // With A current, B's orders and positions are dropped for good, while B's metrics further
    // down are cached under B's id.
    s.apply(event::Orders{"B", {ord("2")}});
    s.apply(event::Positions{"B", {pos("B", "X")}});
    ASSERT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.orders[0].orderId, "1");
    EXPECT_TRUE(s.positions.empty());

    s.apply(event::Metrics{"A", equity(100)});
    s.apply(event::Metrics{"B", equity(200)});
    EXPECT_EQ(s.metrics->equity, 100.0);
    EXPECT_EQ(s.metrics_by_account.at("B").equity, 200.0);

    // The switch clears the orders of A and takes the metrics from the cache, so 200 appears
    // without a new Metrics event.
    s.apply(event::AccountSwitched{"B"});
    EXPECT_EQ(s.current_account_id(), "B");
    EXPECT_EQ(s.metrics->equity, 200.0);
    EXPECT_TRUE(s.orders.empty());
}

// The broker's figures per position: only the account on screen's, gone with the position,
// and none of them left after a move to another account.
TEST(AppStateFold, PositionFiguresFollowTheAccountAndItsPositions) {
    AppState s;
    // Figures are not buffered as positions and orders are: what comes before an account is named
    // is dropped.
    s.apply(event::PositionPnls{"A", {PositionPnl{"1", 10.0}}});  // no account named yet
    EXPECT_TRUE(s.position_pnls.empty());
    s.apply(accounts_event({"A", "B"}, "A"));
    s.apply(event::Positions{"A", {pos("A", "X", "1"), pos("A", "Y", "2")}});
    s.apply(event::PositionPnls{"A", {PositionPnl{"1", 10.0, {}, 5.0}, PositionPnl{"2", -3.0}}});
    s.apply(event::PositionPnls{"B", {PositionPnl{"7", 1.0}}});
    // Figures merge by position id. The entry for "1" goes from 10 and 5 to 12 and 6, while "2",
    // which this event does not mention, keeps its -3.
    s.apply(event::PositionPnls{"A", {PositionPnl{"1", 12.0, {}, 6.0}}});  // replaces, leaves "2"
    ASSERT_EQ(s.position_pnls.size(), 2u);
    EXPECT_EQ(s.position_pnls.at("1").quantity, 12.0);
    EXPECT_EQ(s.position_pnls.at("1").unrealizedPl, 6.0);
    EXPECT_EQ(s.position_pnls.at("2").quantity, -3.0);

    // A new position list also prunes the figures: "2" is no longer held, so its entry goes and
    // only "1" is left.
    s.apply(event::Positions{"A", {pos("A", "X", "1")}});
    EXPECT_EQ(s.position_pnls.size(), 1u);
    EXPECT_TRUE(s.position_pnls.contains("1"));
    // A switch to the account that is already current must not clear the figures; the switch to B
    // after it must.
    s.apply(event::AccountSwitched{"A"});
    EXPECT_EQ(s.position_pnls.size(), 1u);
    s.apply(event::AccountSwitched{"B"});
    EXPECT_TRUE(s.position_pnls.empty());
    s.apply(event::PositionPnls{"B", {PositionPnl{"7", 1.0}}});
    // The account can also change through an Accounts event, and that path has to clear the
    // figures just as AccountSwitched does.
    s.apply(accounts_event({"A", "B"}, "A"));
    EXPECT_TRUE(s.position_pnls.empty());
}

TEST(AppStateFold, SwitchToTheSameAccountKeepsListsAndReloadsMetrics) {
    AppState s;
    s.apply(accounts_event({"A", "B"}, "B"));
    s.apply(event::Orders{"B", {ord("1")}});
    s.apply(event::Positions{"B", {pos("B", "X")}});
    s.apply(event::Metrics{"", equity(5)});  // shown (empty id counts as current), not cached
    EXPECT_EQ(s.metrics->equity, 5.0);
    EXPECT_TRUE(s.metrics_by_account.empty());

    // The lists stay because the account is the same, but the metrics are read again from the
    // cache. The value 5 came with an empty id and was never cached, so nothing remains.
    s.apply(event::AccountSwitched{"B"});
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_FALSE(s.metrics);  // B never sent metrics of its own
}

TEST(AppStateFold, SwitchToUnknownAccountChangesNothing) {
    AppState s;
    s.apply(accounts_event({"A"}, "A"));
    s.apply(event::Orders{"A", {ord("1")}});
    s.apply(event::Metrics{"A", equity(1)});
    const AppState before = s;
    // Z is not in the account list, so the switch is ignored as a whole: the current account, the
    // orders and the metrics all stay.
    s.apply(event::AccountSwitched{"Z"});
    EXPECT_EQ(s.current_account_id(), "A");
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_TRUE(s.metrics);
}

TEST(AppStateFold, RepeatedAccountsWithSameCurrentKeepEverything) {
    AppState s;
    s.apply(accounts_event({"A"}, "A"));
    s.apply(event::Metrics{"A", equity(1)});
    s.apply(event::Orders{"A", {ord("1")}});
    s.apply(event::Positions{"A", {pos("A", "X")}});
    // The list grows from one account to two while A stays current. Only a change of the current
    // account may clear data, so a repeated Accounts event does no harm.
    s.apply(accounts_event({"A", "C"}, "A"));
    EXPECT_TRUE(s.metrics);
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.accounts.size(), 2u);
}

TEST(AppStateFold, AccountChangeLoadsCachedMetricsOrNone) {
    AppState s;
    s.apply(event::Metrics{"B", equity(7)});  // no current account: shown and cached
    EXPECT_EQ(s.metrics->equity, 7.0);
    // A has no cached metrics, so B's 7 must disappear and not be shown as A's. It stays in the
    // cache and comes back when B becomes current.
    s.apply(accounts_event({"A", "B"}, "A"));
    EXPECT_FALSE(s.metrics);
    s.apply(accounts_event({"A", "B"}, "B"));
    EXPECT_EQ(s.metrics->equity, 7.0);
    s.apply(accounts_event({"A", "B"}, std::nullopt));
    EXPECT_FALSE(s.metrics);
    EXPECT_FALSE(s.current_account);
}

TEST(AppStateFold, InstrumentsAreUniqueBySymbolAndFillPositionSymbols) {
    AppState s;
    // Five instruments become three. The second AAPL overwrites the first in its place at index 0,
    // MSFT follows, and the two without a symbol count as equal, so id 5 replaces id 4 at index 2.
    s.apply(event::Instruments{{inst("1", "AAPL", "first"), inst("2", "MSFT"), inst("3", "AAPL", "second"),
                                inst("4", std::nullopt), inst("5", std::nullopt)}});
    ASSERT_EQ(s.instruments.size(), 3u);
    EXPECT_EQ(s.instruments[0].description, "second");
    EXPECT_EQ(s.instruments[0].id, "3");
    EXPECT_EQ(s.instruments[2].id, "5");

    // Four cases in order: a known id fills in the symbol, a symbol already present is kept
    // although id 2 is MSFT, an unknown id leaves it empty, and so does a missing key.
    s.apply(event::Positions{
        "", {pos("", std::nullopt, "2"), pos("", "KEEP", "2"), pos("", std::nullopt, "99"), pos("", std::nullopt)}});
    EXPECT_EQ(s.positions[0].symbol, "MSFT");
    EXPECT_EQ(s.positions[1].symbol, "KEEP");
    EXPECT_FALSE(s.positions[2].symbol);
    EXPECT_FALSE(s.positions[3].symbol);

    // Buffered positions are filled in when they are applied.
    AppState b;
    b.apply(event::Instruments{{inst("7", "TSLA")}});
    b.apply(event::Positions{"A", {pos("A", std::nullopt, "7")}});
    b.apply(accounts_event({"A"}, "A"));
    EXPECT_EQ(b.positions[0].symbol, "TSLA");
}

TEST(AppStateFold, QuotesMergeMemberByMember) {
    AppState s;
    s.apply(event::PriceUpdate{PriceQuote{"AAPL", 1.0, 2.0, std::nullopt, 10}});
    // Members that are absent from an update keep their old value: only `last` changes here, and
    // bid 1, ask 2 and time 10 stay.
    s.apply(event::PriceUpdate{PriceQuote{"AAPL", std::nullopt, std::nullopt, 1.5, std::nullopt}});
    const PriceQuote& q = s.quotes.at("AAPL");
    EXPECT_EQ(q.bid, 1.0);
    EXPECT_EQ(q.ask, 2.0);
    EXPECT_EQ(q.last, 1.5);
    EXPECT_EQ(q.time, 10);
    // A quote without any values still creates an entry for its symbol.
    s.apply(event::PriceUpdate{PriceQuote{"MSFT", std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_EQ(s.quotes.at("MSFT"), (PriceQuote{"MSFT", {}, {}, {}, {}}));
}

TEST(AppStateFold, ShortLocatesReplaceInPlaceByIdAndDestinationsReplace) {
    AppState s;
    ShortLocateRequest a{"L1", "AAPL", "D", "t", std::nullopt, 100, ShortLocateStatus::Pending};
    ShortLocateRequest b{"L2", "MSFT", "D", "t", std::nullopt, 5, ShortLocateStatus::Pending};
    s.apply(event::ShortLocateUpdate{a});
    s.apply(event::ShortLocateUpdate{b});
    // The copy `a` is changed and sent again under the same id L1. It has to replace the entry at
    // index 0 and not be appended, so the size stays 2 and L2 keeps its place.
    a.status = ShortLocateStatus::Quoted;
    a.quote = ShortLocateQuote{"later", 100, 0.01, 1.0};
    s.apply(event::ShortLocateUpdate{a});
    ASSERT_EQ(s.short_locates.size(), 2u);
    EXPECT_EQ(s.short_locates[0], a);
    EXPECT_EQ(s.short_locates[1].id, "L2");
    s.apply(event::ShortLocateDestinations{{"X", "Y"}});
    // Destinations are replaced as a whole, so X and Y do not survive the second event.
    s.apply(event::ShortLocateDestinations{{"Z"}});
    EXPECT_EQ(s.short_locate_destinations, std::vector<std::string>{"Z"});
}

}  // namespace
}  // namespace ambrel
