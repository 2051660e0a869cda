// A journal that cannot write shows on the dashboard: a JOURNAL OFF badge in the header and
// the reason in the footer, while trading goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/app/fake_handle.hpp"
#include "tests/test_util.hpp"
#include "tui/app/app.hpp"

namespace ambrel::tui {
namespace {

using ::testing::HasSubstr;
using ui::Color;
using ui::Style;

// Sets the session fields directly instead of going through app.connect, so a test gets a
// connected app with no connect thread and no journal; each test moves in its own logger.
App connected_app() {
    Config c;
    c.broker.base_url = "https://dx.test";
    App app(std::move(c));
    app.session.handle = std::make_shared<test::FakeHandle>();
    app.session.broker_label = "dxtrade";
    return app;
}

// Runs the loop's journal step until the journal has said something, bounded.
void follow_until_off(App& app) {
    // Bounded at 500 waits of 10 ms, about 5 seconds. Running out is not reported here, so the
    // caller has to assert journal_off itself.
    for (int i = 0; i < 500 && !app.session.journal_off; ++i) {
        follow_journal(app);
        if (!app.session.journal_off) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(JournalBadge, AJournalThatCannotWriteIsShownWithItsReason) {
    test::TempDir dir;
    test::write_file(dir.file("plain"), "x");
    // "plain" is a regular file, so no directory "sub" can be created beneath it.
    const std::string path = dir.file("plain/sub/orders.db");
    App app = connected_app();
    auto logger = OrderLogger::start(path);
    // Starting succeeds even for this path; the failure only surfaces later through
    // follow_journal, which is why the test polls.
    ASSERT_TRUE(logger);
    app.session.order_logger = std::move(*logger);

    follow_until_off(app);
    ASSERT_TRUE(app.session.journal_off);
    const std::string reason = "cannot create " + dir.file("plain/sub") + ": Not a directory";
    EXPECT_EQ(*app.session.journal_off, reason);
    EXPECT_EQ(app.status_message, "Journal off: " + reason);

    // The footer assertion needs the whole reason, temporary path included, on one row, hence the
    // width of 200.
    ui::Buffer buf(ui::Rect{0, 0, 200, 24});
    render(buf, buf.area(), app);
    const auto rows = buf.to_strings();
    EXPECT_THAT(rows[0], HasSubstr("CONNECTED    JOURNAL OFF "));
    const auto badge = rows[0].find("JOURNAL OFF");
    // find gives a byte offset, which equals the cell column only while everything left of the
    // badge is single-byte text.
    EXPECT_EQ(buf.cell(static_cast<std::uint16_t>(badge), 0).style,
              Style::colors(Color::White, Color::Red).with_bold());
    EXPECT_THAT(rows, ::testing::Contains(HasSubstr("Journal off: " + reason)));

    // The next session starts without the old journal's badge.
    do_disconnect(app);
    EXPECT_FALSE(app.session.journal_off);
    // Drawing into the same buffer also checks that the old badge's cells are overwritten.
    render(buf, buf.area(), app);
    EXPECT_THAT(buf.to_strings()[0], ::testing::Not(HasSubstr("JOURNAL OFF")));
    (void)finish_order_journals(std::chrono::seconds(10));
}

TEST(JournalBadge, AWorkingJournalShowsNoBadge) {
    test::TempDir dir;
    App app = connected_app();
    auto logger = OrderLogger::start(dir.file("orders.db"));
    ASSERT_TRUE(logger);
    app.session.order_logger = std::move(*logger);
    Order o;
    o.orderId = "O1";
    app.session.order_logger->log_orders("A", {o});
    follow_journal(app);
    EXPECT_FALSE(app.session.journal_off);
    do_disconnect(app);
    EXPECT_EQ(finish_order_journals(std::chrono::seconds(10)), std::vector<std::string>{});
}

}  // namespace
}  // namespace ambrel::tui
