/*
 * Picks one of seven malformed frames by the remainder of n, so the kinds come round in a fixed
 * order and a run can be repeated.
 */
#include "tools/twsim/faults.hpp"

#include "tools/twsim/wire.hpp"

namespace ambrel::twsim {

Garbage garbage_frame(std::int64_t n) {
    switch (n % 7) {
        case 0:
            return {encode_frame({"9999", "1", "unknown message"}), "unknown-id"};
        case 1:
            return {encode_frame({"49", "1"}), "missing-field"};
        case 2:
            return {encode_frame({"49", "1", "1700000000", "extra"}), "extra-field"};
        case 3:
            return {encode_frame({"49", "1", "1.7e9x"}), "bad-number"};
        case 4:
            return {encode_frame({}), "empty-frame"};
        case 5:
            return {encode_frame({"4", "2", "-1", "2100", "API client \xff\xfe text", ""}), "not-utf8"};
        default: {
            // The explicit length is needed because the text has zero bytes in it: without it the
            // string would end after the first byte.
            std::string bytes("\x01\x00\x00\x00", 4);
            bytes += "69";
            return {bytes, "length-over-limit"};
        }
    }
}

}  // namespace ambrel::twsim
