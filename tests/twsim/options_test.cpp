// The command line: values, ranges and switches.
#include <gtest/gtest.h>

#include "tools/twsim/options.hpp"

namespace ambrel::twsim {
namespace {

TEST(TwsimOptions, ValuesAndSwitches) {
    // The fault counts all differ, so a value that lands in the wrong field fails its check. Bare
    // switches such as --pnl-unset stand directly before the next option, which shows that they
    // take no value from the list.
    const std::vector<std::string> args = {
        "--port",
        "0",
        "--max-version",
        "145",
        "--seed",
        "7",
        "--tick-ms",
        "0",
        "--drop-after",
        "3",
        "--stall-after",
        "2",
        "--stall-ms",
        "500",
        "--garbage-every",
        "4",
        "--chunk-bytes",
        "1",
        "--cut-inside",
        "5",
        "--pnl-unset",
        "--ids-first",
        "--status-first",
        "--reject-orders",
        "No funds",
        "--no-accounts",
        "--refuse-requests",
    };
    const auto o = parse_options(args);
    // Stops the test on a parse error, because the lines below dereference the result.
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->gateway.max_version, 145);
    EXPECT_EQ(o->gateway.seed, 7u);
    EXPECT_EQ(o->tick_ms, 0);
    EXPECT_EQ(o->faults.drop_after, 3);
    EXPECT_EQ(o->faults.stall_after, 2);
    EXPECT_EQ(o->faults.stall_ms, 500);
    EXPECT_EQ(o->faults.garbage_every, 4);
    EXPECT_EQ(o->faults.chunk_bytes, 1);
    EXPECT_EQ(o->faults.cut_inside, 5);
    EXPECT_TRUE(o->gateway.pnl_unset);
    EXPECT_TRUE(o->gateway.ids_before_accounts);
    EXPECT_TRUE(o->gateway.status_before_open_order);
    // Neither read_only nor lifetime_s is set by the arguments above, so these two checks pin the
    // defaults: false and 600.
    EXPECT_FALSE(o->gateway.read_only);
    EXPECT_EQ(o->gateway.reject_orders, "No funds");
    EXPECT_TRUE(o->gateway.no_accounts);
    EXPECT_TRUE(o->gateway.refuse_requests);
    EXPECT_EQ(o->lifetime_s, 600);
}

TEST(TwsimOptions, RefusedCommandLines) {
    // Each inner list is a whole command line and must fail by itself. 65536 is one past the
    // largest 16-bit port, +1 and 1e3 are numbers in a form that is refused, and a lone --port
    // lacks its value.
    const std::vector<std::vector<std::string>> bad = {
        {"--max-version", "179"},  // above what the codec knows
        {"--max-version", "99"},  {"--port", "65536"}, {"--port", "+1"}, {"--lifetime-s", "0"},
        {"--drop-after", "0"},    {"--seed", "1e3"},   {"--port"},       {"--no-such-option"},
        {"--reject-orders", ""},
    };
    for (const auto& args : bad) {
        EXPECT_FALSE(parse_options(args)) << args[0];
    }
}

}  // namespace
}  // namespace ambrel::twsim
