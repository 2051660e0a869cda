#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/domain/broker.hpp"
#include "core/dxtrade/auth.hpp"
#include "core/net/http_client.hpp"

namespace ambrel::dxtrade {

// The operations of one DXtrade session over the platform's JSON API. Orders, fills,
// positions and quotes that these requests cause arrive later on the push channel.
class DxTradeHandle : public BrokerHandle {
public:
    // `data_client` carries the reads that may take long (order history, quote subscriptions,
    // symbol lookups) on a connection of its own, as a browser would, so that an order never
    // waits for one of them; without it everything shares `client`.
    DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                  std::shared_ptr<net::HttpClient> client, CookieJar cookies, std::optional<std::string> account_id,
                  std::shared_ptr<net::HttpClient> data_client = nullptr);

    // The 16 headers of every API request, in the browser's order.
    net::Headers auth_headers() const;
    std::optional<std::string> account_id() const;
    const std::string& base_url() const { return m_base_url; }
    const std::string& csrf_token() const { return m_csrf_token; }
    const std::string& tracking_id() const { return m_tracking_id; }

    Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                    const std::string& order_type, std::optional<double> limit_price,
                                    const std::string& tif, const std::optional<std::string>& position_effect,
                                    const std::optional<std::string>& instrument_id) override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
    Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) override;
    Result<Instrument> get_instrument_info(const std::string& symbol) override;
    Status switch_account(const std::string& account_id) override;
    Status subscribe_quotes(const std::vector<std::string>& symbols) override;
    std::string broker_name() const override { return "dxtrade"; }
    Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
    bool offers_short_locates() const override { return true; }
    bool streams_many_quotes() const override { return true; }
    Status request_short_locate(const std::string& symbol, std::int64_t quantity) override;
    Status accept_short_locate(const std::string& locate_id) override;
    Status decline_short_locate(const std::string& locate_id) override;

private:
    std::string account_or_empty() const { return account_id().value_or(""); }
    Status short_locate_request(const std::string& url, std::string_view what, bool log_response);

    const std::string m_base_url;
    const std::string m_csrf_token;
    const std::string m_tracking_id;
    std::shared_ptr<net::HttpClient> m_client;
    std::shared_ptr<net::HttpClient> m_data_client;
    mutable std::mutex m_cookies_mutex;
    CookieJar m_cookies;
    mutable std::mutex m_account_mutex;
    std::optional<std::string> m_account_id;
};

// The body of an order request: members sorted by name, one leg.
std::string order_body(const std::string& account, const std::string& request_id, const std::string& symbol,
                       const std::string& side, double quantity, const std::string& order_type,
                       std::optional<double> limit_price, const std::string& tif,
                       const std::optional<std::string>& position_effect,
                       const std::optional<std::string>& instrument_id);

// "gwt-uid-{1000..9999}-{suffix}", the number drawn from a fresh random UUID.
std::string request_id(const std::string& suffix);

}  // namespace ambrel::dxtrade
