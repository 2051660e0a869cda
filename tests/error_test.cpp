/*
 * Pins the text and the identity of the domain's errors. One test builds errors through their
 * factories and compares text() with the full expected sentence; the other looks at kind, raw
 * message and equality. The comparison is exact, so a changed template has to be changed here as
 * well.
 */
#include "core/domain/error.hpp"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(ErrorText, EveryKindRendersItsTemplate) {
    // The optional paper flag has three renderings: Some(false), Some(true) and None. An empty
    // HTTP body still leaves the colon and space at the end.
    const std::pair<Error, std::string> cases[] = {
        {Error::config("Cannot determine home directory"), "config error: Cannot determine home directory"},
        {Error::login("bad password"), "login failed: bad password"},
        {Error::http("timed out"), "HTTP error: timed out"},
        {Error::websocket("closed"), "WebSocket error: closed"},
        {Error::json("unexpected end"), "JSON error: unexpected end"},
        {Error::io("Broken pipe"), "IO error: Broken pipe"},
        {Error::live_account_guard("U123", false),
         "live account guard: account U123 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
         "to trade on live accounts."},
        {Error::live_account_guard("U9", true),
         "live account guard: account U9 is not a paper account (paperMoney=Some(true)). Set allow_live = true to "
         "trade on live accounts."},
        {Error::live_account_guard("A-1", std::nullopt),
         "live account guard: account A-1 is not a paper account (paperMoney=None). Set allow_live = true to trade "
         "on live accounts."},
        {Error::http_status(404, "https://x.test/api/a", ""), "HTTP error: HTTP 404 from https://x.test/api/a: "},
        {Error::http_status(500, "http://h/p", "{\"e\":1}"), "HTTP error: HTTP 500 from http://h/p: {\"e\":1}"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(err.text(), text);
}

TEST(ErrorText, KindsAreDistinct) {
    EXPECT_EQ(Error::http_status(404, "u", "").kind(), ErrorKind::Http);
    // message() gives back only the account id; the sentence around it is added by text().
    // Equality looks at the kind too, so the same message under two kinds is unequal.
    EXPECT_EQ(Error::live_account_guard("a", std::nullopt).message(), "a");
    EXPECT_NE(Error::config("x"), Error::login("x"));
}

}  // namespace
}  // namespace ambrel
