// Command line and fault plan parsing.
#include <gtest/gtest.h>

#include "tools/dxsim/faults.hpp"
#include "tools/dxsim/options.hpp"

namespace ambrel::dxsim {
namespace {

TEST(Options, DefaultsAndValues) {
    // No arguments at all is a valid command line. control_port and tick_ms stay empty here, which
    // keeps "not given" apart from the explicit 0 that both receive below.
    const auto none = parse_options({});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->port, 0);
    EXPECT_FALSE(none->control_port.has_value());
    EXPECT_EQ(none->seed, 1u);
    EXPECT_EQ(none->lifetime_s, 600);
    EXPECT_FALSE(none->tick_ms.has_value());

    // Values are given in both accepted forms, as the next argument and after an equals sign.
    const auto o = parse_options({"--port",
                                  "8080",
                                  "--control-port=0",
                                  "--seed",
                                  "9",
                                  "--lifetime-s",
                                  "30",
                                  "--tick-ms",
                                  "0",
                                  "--base-path",
                                  "/trade",
                                  "--ws-close-after",
                                  "4",
                                  "--ws-stall-after=2",
                                  "--ws-stall-ms",
                                  "100",
                                  "--http-status",
                                  "/api/*=503*2",
                                  "--http-delay",
                                  "/=50",
                                  "--log",
                                  "/tmp/x.jsonl",
                                  "--scenario",
                                  "s.toml"});
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_EQ(o->port, 8080);
    EXPECT_EQ(o->control_port, 0);
    EXPECT_EQ(o->seed, 9u);
    EXPECT_EQ(o->lifetime_s, 30);
    EXPECT_EQ(o->tick_ms, 0);
    EXPECT_EQ(o->base_path, "/trade");
    EXPECT_EQ(o->faults.push.close_after, 4);
    EXPECT_EQ(o->faults.push.stall_after, 2);
    EXPECT_EQ(o->faults.push.stall_ms, 100);
    ASSERT_EQ(o->faults.http.size(), 2u);
    EXPECT_EQ(o->faults.http[0].path, "/api/*");
    EXPECT_EQ(o->faults.http[0].status, 503);
    EXPECT_EQ(o->faults.http[0].remaining, 2);
    EXPECT_EQ(o->faults.http[1].delay_ms, 50);
    EXPECT_EQ(o->faults.http[1].remaining, -1);
    EXPECT_EQ(o->log_path, "/tmp/x.jsonl");
    EXPECT_EQ(o->scenario_path, "s.toml");
    EXPECT_TRUE(parse_options({"--port", "1", "--help"})->help);
    EXPECT_EQ(none->gzip_min_bytes, 256u);
    // An empty optional turns compression off, while 0 is kept as a threshold of its own; the two
    // must not be mixed up.
    EXPECT_EQ(parse_options({"--no-gzip"})->gzip_min_bytes, std::nullopt);
    EXPECT_EQ(parse_options({"--gzip-min-bytes", "0"})->gzip_min_bytes, 0u);
}

TEST(Options, MistakesAreRefused) {
    // Several cases sit just past a limit: 65536 for a port, 0 and 86401 for the lifetime, 99 for
    // a status. Others lack a value, have trailing characters, use an unknown name, or give a base
    // path without a leading slash or with a trailing one.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "12x"},
        {"--port"},
        {"--lifetime-s", "0"},
        {"--lifetime-s", "86401"},
        {"--what"},
        {"port"},
        {"--tls-key", "k.pem"},
        {"--base-path", "/trade/"},
        {"--base-path", "x"},
        {"--http-status", "/x=99"},
        {"--http-status", "x=500"},
        {"--http-delay", "/x=-5"},
        {"--http-status", "/x=500*0"},
        {"--heartbeat-ms", "1"},
    };
    for (const auto& args : cases) EXPECT_FALSE(parse_options(args).has_value()) << args[0];
}

TEST(FaultPlan, HttpFaultsCountDownAndMatchPrefixes) {
    FaultPlan plan;
    // The fields are path, status, delay and remaining count. Both rules match
    // "/api/orders/single", and the first one in the list wins while it has uses left: its count
    // goes from 2 to 1 to 0 over two calls.
    plan.http = {{"/api/orders/single", 503, 0, 2}, {"/api/*", 0, 100, -1}};
    EXPECT_EQ(plan.take("/api/orders/single")->status, 503);
    EXPECT_EQ(plan.take("/api/orders/single")->status, 503);
    const auto third = plan.take("/api/orders/single");  // used up: the prefix rule now applies
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->status, 0);
    EXPECT_EQ(third->delay_ms, 100);
    EXPECT_FALSE(plan.take("/").has_value());
    EXPECT_FALSE(plan.take("/apix").has_value());
    // A used-up rule is removed from the list; the unlimited one stays although it has been
    // applied.
    EXPECT_EQ(plan.http.size(), 1u);
}

TEST(FaultPlan, JsonFormRoundTrips) {
    const auto plan = parse_fault_plan_json(
        R"({"push":{"closeAfter":3,"garbageEvery":2},"http":[{"path":"/x","status":500,"count":1},{"path":"/y*","delayMs":20}]})");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->push.close_after, 3);
    EXPECT_EQ(plan->push.garbage_every, 2);
    // A push field absent from the JSON is 0, while an absent count in an http rule becomes -1,
    // without limit.
    EXPECT_EQ(plan->push.drop_after, 0);
    ASSERT_EQ(plan->http.size(), 2u);
    EXPECT_EQ(plan->http[1].delay_ms, 20);
    EXPECT_EQ(plan->http[1].remaining, -1);
    const auto again = parse_fault_plan_json(fault_plan_json(*plan));
    ASSERT_TRUE(again.has_value()) << again.error();
    // The two written forms are compared with each other and not with the input text, whose layout
    // and omitted fields need not be reproduced.
    EXPECT_EQ(fault_plan_json(*again), fault_plan_json(*plan));

    // Wrong JSON types are refused rather than converted, as with "3" in quotes for a number. A
    // count of 0 is refused as well, and so is a delay that is too long, not cut to a limit.
    const char* bad[] = {"",
                         "[]",
                         R"({"push":[]})",
                         R"({"push":{"closeAfter":"3"}})",
                         R"({"push":{"stallMs":-1}})",
                         R"({"http":{}})",
                         R"({"http":[1]})",
                         R"({"http":[{"status":500}]})",
                         R"({"http":[{"path":"x"}]})",
                         R"({"http":[{"path":"/x","count":0}]})",
                         R"({"http":[{"path":"/x","delayMs":700000}]})"};
    for (const char* text : bad) EXPECT_FALSE(parse_fault_plan_json(text).has_value()) << text;
}

}  // namespace
}  // namespace ambrel::dxsim
