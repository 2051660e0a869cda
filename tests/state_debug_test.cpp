// The "[state]" lines written while AMBREL_DEBUG is set. The flag is read once per process,
// so this binary sets it before anything else runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/domain/state.hpp"

namespace ambrel {
namespace {

// The expected text is compared whole, so both the order of the events and the wording of each
// line are fixed here. Positions and Orders go in before Accounts, while no account is current:
// they are buffered without a line of their own and are reported only when account A is named.
TEST(StateDiagnostics, LinesForEveryStep) {
    // An assertion and not an expectation: with the flag off nothing would be captured and the
    // comparison below would fail for the wrong reason.
    ASSERT_TRUE(debug_enabled());
    AppState s;
    Instrument i;
    i.symbol = "AAPL";
    i.additionalFields = std::map<std::string, std::string>{{"k", "v"}};
    Account a;
    a.id = "A";
    Account b;
    b.id = "B";
    Position p;
    p.accountId = "A";
    AccountMetrics m;
    m.equity = 100.0;
    m.openPl = -1.5;

    ::testing::internal::CaptureStderr();
    s.apply(event::Positions{"A", {p}});
    s.apply(event::Orders{"A", {Order{}}});
    // The first account list, so the old current account prints as None. No metrics have arrived
    // for A yet, hence metrics_cached=false.
    s.apply(event::Accounts{{a, b}, a});
    // Z is not in the list. The next switch still reports A as the old account, which shows that
    // this one changed nothing.
    s.apply(event::AccountSwitched{"Z"});
    s.apply(event::AccountSwitched{"B"});
    s.apply(event::Metrics{"B", m});
    s.apply(event::Instruments{{i}});
    s.apply(event::PriceUpdate{PriceQuote{"AAPL", 1.0, std::nullopt, 2.25, std::nullopt}});
    s.apply(event::ShortLocateDestinations{{"D1", "D2"}});
    s.apply(event::ShortLocateUpdate{
        ShortLocateRequest{"L1", "AAPL", "D1", "", std::nullopt, 1, ShortLocateStatus::Quoted}});
    // Ends the capture begun above, so the two calls must stay paired around the events.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
              "[state] Account changed — metrics_cached=false\n"
              "[state] Applying 1 buffered positions for account A\n"
              "[state] Applying 1 buffered orders for account A\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Z\n"
              "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"
              "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
              "[state] Switched to account B, same=false, metrics_cached=false\n"
              "[state] ACCOUNT_METRICS accountId=\"B\" current=Some(\"B\") matches=true\n"
              "[state] Metrics values: equity=Some(100.0) bp=None openPl=Some(-1.5) dayRpl=None\n"
              "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"k\": \"v\"})\n"
              "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.0) ask=None last=Some(2.25)\n"
              "[state] SHORT_LOCATE_DESTINATIONS: [\"D1\", \"D2\"]\n"
              "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=AAPL status=Quoted\n");
}

}  // namespace
}  // namespace ambrel

int main(int argc, char** argv) {
    ::setenv("AMBREL_DEBUG", "", 1);  // any value, the empty one included, turns the lines on
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
