// The session keeps its rows and realized P&L up to date order by order; here both are
// checked against a recomputation from scratch after every batch of generated orders:
// new versions, partial fills, cancels, both sides, several symbols, equal times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "tui/app/orders.hpp"

namespace ambrel::tui {
namespace {

using Plain = std::map<std::string, Order>;

// Newest first; equal times keep the map's (key) order.
std::vector<const Order*> plain_rows(const Plain& orders, bool newest_first) {
    std::vector<const Order*> out;
    for (const auto& [key, order] : orders) out.push_back(&order);
    std::stable_sort(out.begin(), out.end(), [newest_first](const Order* a, const Order* b) {
        return newest_first ? order_time_key(*a) > order_time_key(*b) : order_time_key(*a) < order_time_key(*b);
    });
    return out;
}

// Average cost against the net position, recomputed from nothing: every order with a fill at a
// known price in a named instrument, oldest first.
std::unordered_map<std::string, double> plain_pnl(const Plain& orders) {
    struct Book {
        double position = 0;
        double average = 0;
    };
    std::unordered_map<std::string, Book> books;
    std::unordered_map<std::string, double> pnl;
    for (const Order* o : plain_rows(orders, false)) {
        const double filled = std::fabs(o->filledQuantity.value_or(0.0));
        if (!o->averagePrice || !o->instrument || o->instrument->empty() || !(filled > 1e-6)) continue;
        double q = 0;
        if (o->side == "BUY") {
            q = filled;
        } else if (o->side && o->side->starts_with("SELL")) {
            q = -filled;
        } else {
            continue;
        }
        Book& b = books[*o->instrument];
        const double price = *o->averagePrice;
        if (b.position == 0 || (b.position > 0) == (q > 0)) {
            b.average = (b.average * std::fabs(b.position) + price * filled) / (std::fabs(b.position) + filled);
            b.position += q;
            continue;
        }
        const double closing = std::min(filled, std::fabs(b.position));
        pnl[*order_key(*o)] = (price - b.average) * closing * (b.position > 0 ? 1 : -1);
        b.position += q;
        if (std::fabs(b.position) <= 1e-6) {
            b = Book{};
        } else if ((b.position > 0) == (q > 0)) {
            b.average = price;
        }
    }
    return pnl;
}

class Generator {
public:
    explicit Generator(std::uint32_t seed) : m_rng(seed) {}

    std::size_t pick(std::size_t n) { return m_rng() % n; }
    bool chance(unsigned percent) { return m_rng() % 100 < percent; }

    Order order() {
        static const std::vector<std::optional<std::string>> symbols{"AAA", "BBB", "CCC", "DDD", "", std::nullopt};
        static const std::vector<std::optional<std::string>> statuses{"FILLED",    "FILLED",  "FILLED",
                                                                      "CANCELLED", "WORKING", "PARTIALLY_FILLED",
                                                                      "REJECTED",  "EXPIRED", std::nullopt};
        static const std::vector<std::optional<std::string>> effects{"OPENING", "OPENING", "CLOSING",   "CLOSING",
                                                                     "CLOSING", "OTHER",   std::nullopt};
        static const std::vector<std::optional<double>> fills{10, 10, -10, 25, 0.5, 100, 3.3, 0, 0.00005, std::nullopt};
        Order o;
        const std::string id = fmt::format("k{}", pick(40));
        // A chain id gathers the versions of an order under one key, as the broker does.
        if (chance(30)) o.orderChainId = id;
        o.orderId = chance(30) ? fmt::format("{}-v{}", id, pick(5)) : id;
        o.instrument = symbols[pick(symbols.size())];
        o.status = statuses[pick(statuses.size())];
        o.side = chance(50) ? "BUY" : chance(90) ? "SELL" : "SELL_SHORT";
        o.filledQuantity = fills[pick(fills.size())];
        if (chance(90)) o.averagePrice = 10.0 + static_cast<double>(pick(400)) / 8.0;
        if (chance(95)) {
            o.legs = std::vector<OrderLeg>{};
            if (chance(95))
                o.legs->push_back(OrderLeg{o.instrument, effects[pick(effects.size())], {}, {}, {}, {}, {}, {}});
        }
        // Few distinct times, so equal times are common; some orders only have an issue time.
        const std::string time = fmt::format("2024-01-02T10:{:02}:00Z", pick(25));
        if (chance(85)) {
            o.transactionTime = time;
        } else if (chance(70)) {
            o.issueTime = time;
        }
        return o;
    }

    std::vector<Order> batch() {
        // Mostly a few orders per push, now and then a long one (a history, a reconnect).
        const std::size_t n = chance(5) ? 33 + pick(40) : 1 + pick(4);
        std::vector<Order> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(order());
        return out;
    }

private:
    std::mt19937 m_rng;
};

void expect_same(const SessionOrders& session, const Plain& plain, std::uint32_t seed, int step) {
    SCOPED_TRACE(fmt::format("seed {} batch {}", seed, step));
    ASSERT_EQ(session.size(), plain.size());
    const auto expected_rows = plain_rows(plain, true);
    for (std::size_t i = 0; i < expected_rows.size(); ++i) {
        const std::string key = *order_key(*expected_rows[i]);
        ASSERT_EQ(session.row_key(i), key) << "row " << i;
        ASSERT_EQ(session.row(i), *expected_rows[i]) << "row " << i;
        ASSERT_EQ(session.row_of(key), i);
    }
    const auto expected = plain_pnl(plain);
    const auto got = realized_pnl(session);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [key, value] : expected) {
        const auto it = got.find(key);
        ASSERT_NE(it, got.end()) << key;
        // The same operations in the same order: the same double, not merely a close one.
        ASSERT_EQ(it->second, value) << key;
    }
    for (std::size_t i = 0; i < session.size(); ++i) {
        const auto it = expected.find(session.row_key(i));
        ASSERT_EQ(session.row_pnl(i).has_value(), it != expected.end()) << "row " << i;
    }
}

TEST(SessionOrdersRandom, RowsAndAverageCostPnlMatchARecomputation) {
    for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
        Generator gen(seed);
        SessionOrders session;
        Plain plain;
        const int batches = 10 + static_cast<int>(gen.pick(30));
        for (int step = 0; step < batches; ++step) {
            const std::vector<Order> batch = gen.batch();
            sync_session_orders(session, batch);
            for (const Order& o : batch) {
                if (auto key = order_key(o)) plain.insert_or_assign(*key, o);
            }
            expect_same(session, plain, seed, step);
            if (HasFatalFailure()) return;
        }
        // An account switch empties the session, which then fills again from nothing.
        session.clear();
        plain.clear();
        const std::vector<Order> batch = gen.batch();
        sync_session_orders(session, batch);
        for (const Order& o : batch) {
            if (auto key = order_key(o)) plain.insert_or_assign(*key, o);
        }
        expect_same(session, plain, seed, -1);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace ambrel::tui
