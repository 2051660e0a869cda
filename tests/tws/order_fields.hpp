/*
 * Builds the field lists of an openOrder and an orderStatus message for tests that need a full
 * server message at one version. The caller picks the id and the status and the rest is fixed,
 * with the same client id and permanent id in both lists so that they can describe one order. The
 * results are bare strings, which still have to be joined with terminators and framed before they
 * can go over a socket.
 */
#pragma once

#include <string>
#include <vector>

namespace ambrel::tws::test {

// An openOrder message at server version 178 as TWS sends it: order `id`, 10 AAPL bought at
// market for DU111, in state `status`.
inline std::vector<std::string> open_order_fields(const std::string& id, const std::string& status) {
    // Indexes 0 to 34. No message version follows the "5", as 178 is past the gate at 145. Fields
    // are known by position alone, so one string too many or too few would shift all that follow.
    std::vector<std::string> f = {"5",     id,    "265598", "AAPL", "STK", "",   "0",    "?",   "",
                                  "SMART", "USD", "AAPL",   "NMS",  "BUY", "10", "MKT",  "0.0", "0.0",
                                  "DAY",   "",    "DU111",  "",     "0",   "",   "2001", "1",   "0",
                                  "0",     "0",   "",       "",     "",    "",   "",     ""};
    // #34 modelCode .. #60 volatilityType at their defaults, then the "None" delta-neutral block.
    for (const char* v :
         {"",  "",           "",           "",  "0", "",  "-1", "0",  "",  "",  "",  "",     "", "2147483647", "0",
          "0", "0",          "",           "3", "0", "0", "",   "0",  "0", "",  "0", "None", "", "0",          "",
          "",  "",           "?",          "0", "0", "",  "0",  "0",  "",  "",  "",  "",     "", "0",          "0",
          "0", "2147483647", "2147483647", "",  "",  "0", "",   "IB", "0", "0", "",  "0",    "0"}) {
        // These 58 strings take indexes 35 to 92, which puts the status at 93, the same place as
        // in the gated table for 178.
        f.emplace_back(v);
    }
    f.push_back(status);
    const std::string m = "1.7976931348623157E308";
    // Blanks are spelled std::string() because a braced list needs a single element type, and ""
    // next to m would not compile. The 41 values fill indexes 94 to 134, for 135 fields in all.
    for (const std::string& v : {m,
                                 m,
                                 m,
                                 m,
                                 m,
                                 m,
                                 m,
                                 m,
                                 m,
                                 std::string(),
                                 std::string(),
                                 std::string(),
                                 std::string(),
                                 std::string(),
                                 std::string("0"),
                                 std::string("0"),
                                 std::string("0"),
                                 std::string("None"),
                                 m,
                                 m,
                                 m,
                                 m,
                                 m,
                                 m,
                                 std::string("0"),
                                 std::string(),
                                 std::string(),
                                 std::string(),
                                 std::string("0"),
                                 std::string("1"),
                                 std::string("0"),
                                 std::string("0"),
                                 std::string("0"),
                                 std::string(),
                                 std::string(),
                                 std::string("0"),
                                 std::string(),
                                 std::string(),
                                 std::string(),
                                 std::string(),
                                 std::string()}) {
        f.push_back(v);
    }
    return f;
}

inline std::vector<std::string> order_status_fields(const std::string& id, const std::string& status) {
    // The quantities stay at 0 filled and 10 remaining whatever the status says, even for
    // "Filled". A test that needs fills has to change the returned list.
    return {"3", id, status, "0", "10", "0", "1", "0", "0", "2001", "", "0"};
}

}  // namespace ambrel::tws::test
