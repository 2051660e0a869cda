// connect() against the DXtrade simulator over real loopback sockets. Runs in a private user
// namespace: the credentials it stores live in that namespace's keyring only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>

#include <thread>

#include "core/config/credentials.hpp"
#include "core/dxtrade/connect.hpp"
#include "core/dxtrade/handle.hpp"
#include "tests/dxtrade/fast_connect.hpp"
#include "tests/sim_process.hpp"
#include "tests/test_util.hpp"
#include "tests/userns_guard.hpp"

namespace ambrel::dxtrade {
namespace {

using namespace std::chrono_literals;
using test::LoggedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
const std::string kAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

const std::string kDemoScenario = std::string(AMBREL_SOURCE_DIR) + "/tools/dxsim/scenarios/demo.toml";

ConnectOptions fast() { return test::fast_connect(); }

class DxConnect : public ::testing::Test {
protected:
    void SetUp() override { keyctl_clear(KEY_SPEC_USER_KEYRING); }
    // The credentials stored for the running simulator.
    void use_credentials(const std::string& user, const std::string& password) const {
        ASSERT_TRUE(save_credentials(credential_platform(config().broker.base_url), user, password));
    }
    // The simulator refuses any request whose browser headers drift from the web client's.
    void start(std::vector<std::string> extra = {}, std::string scenario = kDemoScenario) {
        std::vector<std::string> argv = {AMBREL_DXSIM,   "--port", "0",     "--scenario", scenario,
                                         "--lifetime-s", "120",    "--log", log_path(),   "--strict-headers"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim = std::make_unique<test::SimProcess>(argv);
        ASSERT_GT(sim->port(), 0);
        use_credentials("demo", "demo-pass");
    }
    Config config(std::optional<std::string> account = std::nullopt, bool allow_live = false) const {
        Config c;
        c.broker.base_url = sim->http_base() + "//";
        c.account.id = std::move(account);
        c.account.allow_live = allow_live;
        return c;
    }
    std::string log_path() const { return dir.file("requests.jsonl"); }
    std::vector<LoggedRequest> requests() const { return test::read_request_log(log_path()); }
    std::vector<LoggedRequest> requests_to(const std::string& path) const {
        std::vector<LoggedRequest> out;
        for (auto& r : requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    test::TempDir dir;
    std::unique_ptr<test::SimProcess> sim;
};

// Another instance saving another user for the same platform does not change who this one
// logs in as.
TEST_F(DxConnect, LogsInAsItsOwnUserWhateverAnotherInstanceSaved) {
    start();
    use_credentials("intruder", "other-pass");
    Config mine = config();
    mine.broker.login_user = "demo";
    auto session = connect(mine, fast());
    ASSERT_TRUE(session) << session.error().text();
    auto as_last_saved = connect(config(), fast());
    ASSERT_FALSE(as_last_saved) << "logged in as whoever was saved last";
    bool intruder_tried = false;
    for (const auto& r : requests_to("/api/auth/login")) {
        intruder_tried = intruder_tried || r.body.find("intruder") != std::string::npos;
    }
    EXPECT_TRUE(intruder_tried);
}

TEST_F(DxConnect, LogsInLikeTheBrowserAndCollectsTheFirstState) {
    start();
    auto session = connect(config(), fast());
    ASSERT_TRUE(session) << session.error().text();
    const AppState& s = session->state;
    EXPECT_EQ(s.status, "Connected");
    EXPECT_EQ(s.current_account_id(), "DX-PAPER-01");
    EXPECT_EQ(s.accounts.size(), 2u);
    ASSERT_TRUE(s.metrics);
    EXPECT_TRUE(s.metrics->equity);
    EXPECT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(session->handle->broker_name(), "dxtrade");

    const std::string base = sim->http_base();
    const auto all = requests();
    ASSERT_GE(all.size(), 4u);
    // Landing page: the browser's navigation headers, nothing else but Host and User-Agent.
    const LoggedRequest& landing = all[0];
    EXPECT_EQ(landing.method, "GET");
    EXPECT_EQ(landing.path, "/");
    EXPECT_THAT(landing.header_names(),
                ElementsAre("Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                            "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                            "Sec-Fetch-Site", "Sec-Fetch-User", "Upgrade-Insecure-Requests"));
    EXPECT_EQ(landing.header("User-Agent"), kAgent);
    EXPECT_EQ(landing.header("Sec-CH-UA"), kChUa);
    EXPECT_EQ(landing.header("Sec-CH-UA-Platform"), "\"Linux\"");

    // Login: the XHR set without CSRF token or tracking id, the credentials in that order.
    // libcurl writes the Cookie lines (its own store's and ours) right after User-Agent.
    const LoggedRequest& login = all[1];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.path, "/api/auth/login");
    EXPECT_EQ(login.body, R"({"password":"demo-pass","username":"demo"})");
    std::vector<std::string> names = login.header_names();
    names.erase(std::remove(names.begin(), names.end(), "Content-Length"), names.end());
    EXPECT_THAT(
        names, ElementsAre("Host", "User-Agent", "Cookie", "Cookie", "Content-Type", "Accept", "Accept-Language",
                           "Accept-Encoding", "X-Requested-With", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                           "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer"));
    EXPECT_EQ(login.header("Origin"), base);
    EXPECT_EQ(login.header("Referer"), base + "/");
    EXPECT_THAT(login.header("Cookie"), HasSubstr("JSESSIONID="));

    // The push channel: exactly the upgrade headers, in order, with the jar's cookies.
    const auto upgrades = requests_to("/client/connector");
    ASSERT_EQ(upgrades.size(), 1u);  // the platform's current account is the target: no reopen
    EXPECT_THAT(upgrades[0].header_names(), ElementsAre("Host", "Cookie", "Origin", "Connection", "Upgrade",
                                                        "Sec-WebSocket-Version", "Sec-WebSocket-Key"));
    EXPECT_EQ(upgrades[0].header("Host"), "127.0.0.1:" + std::to_string(sim->port()));
    EXPECT_EQ(upgrades[0].header("Origin"), base);
    EXPECT_THAT(upgrades[0].query, HasSubstr("X-Atmosphere-tracking-id=0&"));

    // The switch to the current account still happens, with the scraped token.
    const auto switches = requests_to("/api/accounts/switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].query, "accountId=DX-PAPER-01");
    EXPECT_EQ(switches[0].header("X-CSRF-Token").size(), 40u);
    EXPECT_EQ(switches[0].header("X-Atmosphere-tracking-id"), "<absent>");

    auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->csrf_token(), switches[0].header("X-CSRF-Token"));
    EXPECT_EQ(handle->tracking_id().size(), 36u);
    EXPECT_EQ(handle->account_id(), "DX-PAPER-01");
    EXPECT_EQ(handle->base_url(), base);
}

TEST_F(DxConnect, AQuietAccountConnectsWithinItsWindows) {
    // Nothing arrives after the account list: no read may run past the 3 s settle window
    // (a 15 s read timeout used to hold the connect for 17 s).
    start({}, std::string(AMBREL_SOURCE_DIR) + "/tests/dxtrade/quiet.toml");
    use_credentials("quiet", "quiet-pass");
    const auto t0 = std::chrono::steady_clock::now();
    auto session = connect(config());  // the program's own windows: 12 s, then 3 s
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->state.current_account_id(), "DX-QUIET-01");
    EXPECT_TRUE(session->state.positions.empty());
    // The 2 s account switch pause plus the 3 s window, with room to spare; far below 15 s.
    EXPECT_LT(took, 12s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(DxConnect, SwitchingToAnotherAccountReopensThePushChannel) {
    start();
    auto session = connect(config("DX-LIVE-01", true), fast());
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->state.current_account_id(), "DX-LIVE-01");
    EXPECT_EQ(requests_to("/client/connector").size(), 2u);
    EXPECT_EQ(requests_to("/api/accounts/switch").size(), 1u);
}

TEST_F(DxConnect, LiveAccountGuard) {
    start();
    auto live = connect(config("DX-LIVE-01", false), fast());
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().text(),
              "live account guard: account DX-LIVE-01 is not a paper account (paperMoney=Some(false)). Set "
              "allow_live = true to trade on live accounts.");

    use_credentials("live-only", "live-pass");
    auto only_live = connect(config(), fast());
    ASSERT_FALSE(only_live);
    EXPECT_EQ(only_live.error().kind(), ErrorKind::LiveAccountGuard);
    EXPECT_EQ(only_live.error().message(), "DX-LIVE-02");
}

TEST_F(DxConnect, LiveAccountGuardWithoutAPaperFlag) {
    // An account record without paperMoney is not a paper account, whatever it really is.
    const std::string scenario = dir.file("noflag.toml");
    test::write_file(scenario, test::read_file(kDemoScenario) + R"(
[[accounts]]
id = "DX-NOFLAG-01"
paper = true
paper_reported = false

[[users]]
username = "noflag"
password = "noflag-pass"
accounts = ["DX-NOFLAG-01"]
)");
    start({}, scenario);
    use_credentials("noflag", "noflag-pass");
    auto guarded = connect(config(), fast());
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().text(),
              "live account guard: account DX-NOFLAG-01 is not a paper account (paperMoney=None). Set allow_live = "
              "true to trade on live accounts.");
    EXPECT_TRUE(requests_to("/api/orders/single").empty());

    auto allowed = connect(config(std::nullopt, true), fast());
    ASSERT_TRUE(allowed) << allowed.error().text();
    ASSERT_TRUE(allowed->state.current_account);
    EXPECT_EQ(allowed->state.current_account->id, "DX-NOFLAG-01");
    EXPECT_FALSE(allowed->state.current_account->paperMoney);
}

TEST_F(DxConnect, FailuresGiveTheirErrors) {
    start({"--http-status=/api/accounts/switch=403"});
    // A refused switch does not fail the connect; it is reported on standard error.
    ::testing::internal::CaptureStderr();
    auto refused_switch = connect(config(), fast());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refused_switch) << refused_switch.error().text();
    EXPECT_THAT(err, HasSubstr("[auth] switch_account got 403 for account DX-PAPER-01: "));

    use_credentials("demo", "wrong");
    auto bad_login = connect(config(), fast());
    ASSERT_FALSE(bad_login);
    EXPECT_EQ(bad_login.error().kind(), ErrorKind::Login);
    EXPECT_THAT(bad_login.error().text(), StartsWith("login failed: Login failed: {\n  \"loginInfoTO\": {\n"));

    keyctl_clear(KEY_SPEC_USER_KEYRING);
    auto no_credentials = connect(config(), fast());
    ASSERT_FALSE(no_credentials);
    EXPECT_THAT(no_credentials.error().text(), StartsWith("config error: Failed to load username from keyring: "));
}

// The platform refuses the switch to the configured account and stays on its own: orders go
// to that account, the one the state (and so the header) shows, never to the refused id.
TEST_F(DxConnect, RefusedSwitchTradesOnTheAccountThePlatformKept) {
    start({"--http-status=/api/accounts/switch=403"});
    ::testing::internal::CaptureStderr();
    auto session = connect(config("DX-LIVE-01", true), fast());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->state.current_account_id(), "DX-PAPER-01");
    auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->account_id(), "DX-PAPER-01");
    EXPECT_EQ(requests_to("/client/connector").size(), 1u);  // nothing to reopen for

    // A switch from the running session that the platform refuses is an error and keeps
    // the account orders go to.
    ::testing::internal::CaptureStderr();
    auto r = handle->switch_account("DX-LIVE-01");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "HTTP error: the platform refused the switch to account DX-LIVE-01");
    EXPECT_EQ(handle->account_id(), "DX-PAPER-01");
}

TEST_F(DxConnect, AcceptedSwitchThatDidNotHappenTradesOnTheAccountTheGuardChecked) {
    // The platform answers the switch to the live account with 200 but stays on the paper one:
    // orders must not carry the live account's id past a guard that checked the paper one.
    start({"--http-status=/api/accounts/switch=200"});
    auto session = connect(config("DX-LIVE-01", false), fast());
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->state.current_account_id(), "DX-PAPER-01");
    auto* handle = dynamic_cast<DxTradeHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->account_id(), "DX-PAPER-01");
}

TEST_F(DxConnect, HttpStatusAndTransportFailures) {
    start({"--http-status=/=503"});
    auto landing = connect(config(), fast());
    ASSERT_FALSE(landing);
    EXPECT_THAT(landing.error().text(), StartsWith("HTTP error: HTTP 503 from " + sim->http_base() + "/: "));

    Config nowhere;
    nowhere.broker.base_url = "http://127.0.0.1:1";
    ASSERT_TRUE(save_credentials(credential_platform(nowhere.broker.base_url), "demo", "demo-pass"));
    auto refused = connect(nowhere, fast());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Http);

    // The password never travels unencrypted to another machine: refused before any request.
    Config plain;
    plain.broker.base_url = "http://trade.example.invalid";
    auto unsafe = connect(plain, fast());
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().kind(), ErrorKind::Config);
    EXPECT_THAT(unsafe.error().text(), HasSubstr("https://"));
}

TEST_F(DxConnect, StreamerDeliversEventsHeartbeatsAndStops) {
    start({"--tick-ms", "100"});
    auto session = connect(config(), fast());
    ASSERT_TRUE(session) << session.error().text();
    auto started = session->streamer->start();
    ASSERT_TRUE(started);
    // An order placed through the handle comes back as pushed events.
    ASSERT_TRUE(session->handle->subscribe_quotes({"ACME"}));
    auto placed =
        session->handle->place_order("ACME", "BUY", 1, "MARKET", std::nullopt, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().text();
    bool orders = false, quotes = false;
    for (int i = 0; i < 200 && !(orders && quotes); ++i) {
        auto e = started->events.recv_for(100ms);
        if (!e) continue;
        orders = orders || std::holds_alternative<event::Orders>(*e);
        quotes = quotes || std::holds_alternative<event::PriceUpdate>(*e);
    }
    EXPECT_TRUE(orders);
    EXPECT_TRUE(quotes);

    // Dropping the receiver ends the reader thread at its next send.
    { auto gone = std::move(started->events); }
    started->thread.join();
}

TEST_F(DxConnect, HeartbeatsDuringSilence) {
    start({"--tick-ms", "0", "--heartbeat-ms", "600000"});
    auto session = connect(config(), fast());
    ASSERT_TRUE(session) << session.error().text();
    auto started = session->streamer->start();
    ASSERT_TRUE(started);
    int heartbeats = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        auto e = started->events.recv_for(100ms);
        if (e) heartbeats += std::holds_alternative<event::Heartbeat>(*e);
    }
    EXPECT_GE(heartbeats, 3);  // one per 200 ms read time-out without traffic
    { auto gone = std::move(started->events); }
    started->thread.join();
}

TEST_F(DxConnect, PushChannelClosedByTheServer) {
    // The server closes after two frames, inside the initial collection: the session still
    // comes up with what arrived, and its stream then reports closed.
    start({"--ws-close-after", "1"});
    // With one frame nothing names the current account, so the guard refuses...
    auto guarded = connect(config(), fast());
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().text(),
              "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true "
              "to trade on live accounts.");
    // ...and with live trading allowed the session comes up on what arrived.
    auto session = connect(config(std::nullopt, true), fast());
    ASSERT_TRUE(session) << session.error().text();
    auto started = session->streamer->start();
    ASSERT_TRUE(started);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        auto e = started->events.recv_for(100ms);
        closed = !e && e.error() == RecvError::Closed;
    }
    EXPECT_TRUE(closed);
    started->thread.join();
}

// A session the platform let expire is told apart from a refusal: the order was not executed
// and only a new login helps.
TEST_F(DxConnect, CallsAfterTheSessionExpiredSayTheSessionEnded) {
    start({"--tick-ms", "0", "--control-port", "0"});
    auto session = connect(config(), fast());
    ASSERT_TRUE(session) << session.error().text();
    auto before = session->handle->place_order("ACME", "BUY", 1, "LIMIT", 1.0, "DAY", std::nullopt, std::nullopt);
    ASSERT_TRUE(before) << before.error().text();

    net::HttpClient control;
    auto expired =
        control.post("http://127.0.0.1:" + std::to_string(sim->control_port()) + "/expire-sessions?push=keep", {}, {});
    ASSERT_TRUE(expired && expired->status == 200);
    auto placed = session->handle->place_order("ACME", "BUY", 1, "LIMIT", 1.0, "DAY", std::nullopt, std::nullopt);
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().ended_session());
    EXPECT_THAT(placed.error().text(), HasSubstr("401"));
    auto subscribed = session->handle->subscribe_quotes({"ACME"});
    ASSERT_FALSE(subscribed);
    EXPECT_TRUE(subscribed.error().ended_session());
    auto switched = session->handle->switch_account("DX-PAPER-01");
    ASSERT_FALSE(switched);
    EXPECT_TRUE(switched.error().ended_session());

    // A fresh login opens a new session that works.
    auto again = connect(config(), fast());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->handle->subscribe_quotes({"ACME"}));
}

TEST_F(DxConnect, GarbageAndSilenceDuringTheCollection) {
    // Garbage parts between the real messages are dropped; the session comes up whole.
    start({"--ws-garbage-every", "1"});
    auto garbled = connect(config(), fast());
    ASSERT_TRUE(garbled) << garbled.error().text();
    EXPECT_EQ(garbled->state.current_account_id(), "DX-PAPER-01");
    EXPECT_EQ(garbled->state.positions.size(), 2u);
    sim.reset();

    // A channel that goes quiet before the account list: the collection ends at its deadline
    // and the guard refuses a session without a current account.
    start({"--ws-stall-after", "1"});
    auto silent = connect(config(), fast());
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), ErrorKind::LiveAccountGuard);
    EXPECT_EQ(silent.error().message(), "unknown");
}

}  // namespace
}  // namespace ambrel::dxtrade

int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
