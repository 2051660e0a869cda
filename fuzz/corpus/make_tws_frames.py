#!/usr/bin/env python3
"""Writes the seed corpus of TWS API byte streams (fuzz/corpus/tws_frame/).

Each file is one input of tws_frame_fuzz: a byte choosing the negotiated server version
(100 + byte % 79), a byte choosing the read size, then length-prefixed messages as TWS
sends them. Run it again after changing the messages; the files are committed.
"""
import os
import struct
import sys

M = "1.7976931348623157E308"


def frame(*fields):
    body = "".join(f + "\0" for f in fields).encode()
    return struct.pack(">I", len(body)) + body


def seed(version, chunk, *frames):
    return bytes([(version - 100) % 79, chunk - 1]) + b"".join(frames)


OPEN_ORDER_178 = [
    "5", "13", "76792991", "TSLA", "STK", "", "0", "?", "", "SMART", "USD", "TSLA", "NMS", "BUY", "100", "MKT",
    "0.0", "0.0", "DAY", "", "DU111", "", "0", "", "2001", "1376327563", "0", "0", "0", "",
    "1376327563.0/DU111/100", "", "", "", "", "", "", "", "", "0", "", "-1", "0", "", "", "", "", "",
    "2147483647", "0", "0", "0", "", "3", "0", "0", "", "0", "0", "", "0", "None", "", "0", "", "", "", "?",
    "0", "0", "", "0", "0", "", "", "", "", "", "0", "0", "0", "2147483647", "2147483647", "", "", "0", "",
    "IB", "0", "0", "", "0", "0", "PreSubmitted", M, M, M, M, M, M, M, M, M, "", "", "", "", "", "0", "0",
    "0", "None", M, M, M, M, M, M, "0", "", "", "", "0", "1", "0", "0", "0", "", "", "0", "", "", "", "", "",
]

CONTRACT_178 = [
    "10", "9", "TSLA", "STK", "", "0", "", "SMART", "USD", "TSLA", "NMS", "NMS", "76792991", "0.01", "",
    "ACTIVETIM,AD,ADJUST", "SMART,AMEX", "1", "0", "Tesla \\u00c9lectrique", "NASDAQ", "", "Consumer",
    "Auto", "Cars", "US/Eastern", "20260101:0400-20260101:2000;20260102:CLOSED", "20260101:0930-20260101:1600",
    "", "", "1", "ISIN", "US88160R1014", "1", "", "", "26,26", "", "COMMON", "0.0001", "0.0001", "100",
]

SEEDS = {
    "handshake_flow": seed(
        178, 64,
        frame("15", "1", "DU111,DU222,"),
        frame("9", "1", "101"),
        frame("4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""),
        frame("14", "1", "unknown message"),
    ),
    "open_order_178": seed(178, 7, frame(*OPEN_ORDER_178)),
    "order_flow_178": seed(
        178, 13,
        frame("3", "13", "PreSubmitted", "0", "100", "0", "1376327563", "0", "0", "2001", "", "0"),
        frame("11", "-1", "13", "76792991", "TSLA", "STK", "", "0.0", "", "", "ISLAND", "USD", "TSLA", "NMS",
              "00025b46.63f8f39c.01.01", "20250708 02:35:00 America/New_York", "DU111", "ISLAND", "BOT", "100",
              "196.52", "1376327563", "2001", "0", "100", "196.52", "", "", "", "", "2", "0"),
        frame("59", "1", "00025b46.63f8f39c.01.01", "1.0", "USD", M, M, ""),
        frame("4", "2", "13", "202", "Order Canceled - reason:\\u00e9", "{\"x\":\"\\ud83d\\ude00\"}"),
        frame("53", "1"),
    ),
    "account_178": seed(
        178, 64,
        frame("63", "1", "9000", "DU111", "NetLiquidation", "246447.83", "USD"),
        frame("64", "1", "9000"),
        frame("61", "3", "DU111", "265598", "AAPL", "STK", "", "0.0", "", "", "NASDAQ", "USD", "AAPL", "NMS", "-110",
              "201.8829709"),
        frame("62", "1"),
        frame("94", "5", "1.2345678E7", "Infinity", M),
    ),
    "reference_176": seed(
        176, 32,
        frame("79", "8", "2", "76792991", "TSLA", "STK", "NASDAQ.NMS", "USD", "2", "CFD", "OPT", "TESLA INC", "",
              "-1", "", "BOND", "", "", "0", "", "e1"),
        frame(*CONTRACT_178),
        frame("52", "1", "9"),
    ),
    "old_versions_130": seed(
        130, 5,
        frame("3", "1", "13", "Filled", "100", "0", "196.5", "1", "0", "196.5", "2001", ""),
        frame("94", "5", "-3.5"),
        frame("4", "2", "9", "200", "No security definition has been found for the request"),
    ),
    "bad_length": seed(178, 64, frame("9", "1", "5"), b"\x7f\xff\xff\xff"),
    # What a hostile gateway can put where a P&L goes: Java's NaN and infinities, the unset
    # DBL_MAX, its neighbours, and spellings Java never writes.
    "pnl_not_finite": seed(
        178, 9,
        frame("94", "5", "NaN", "Infinity", "-Infinity"),
        frame("94", "5", M, "-" + M, "1e308"),
        frame("94", "5", "-1.0E308", "nan", "inf"),
        frame("94", "5", "4.9E-324", "-0.0", "infinity"),
        frame("95", "6", "100", "NaN", "Infinity", "-Infinity", M),
        frame("95", "6", "1e400", M, "-" + M, "0", "-0.0"),
    ),
    # A market-data line: its type, a delayed notice, ticks with every mask, no price, odd sizes.
    "market_data_178": seed(
        178, 5,
        frame("58", "1", "1000000001", "3"),
        frame("4", "2", "1000000001", "10167", "Requested market data is not subscribed. Displaying delayed market data.", ""),
        frame("81", "1000000001", "0.01", "a6", "3"),
        frame("1", "6", "1000000001", "66", "185.5", "300", "7"),
        frame("1", "6", "1000000001", "67", "-1.0", "", "0"),
        frame("1", "6", "1000000001", "68", "NaN", "-5", "2147483647"),
        frame("2", "6", "1000000001", "69", "1e400"),
        frame("2", "6", "1000000001", "70", "0.00000001"),
        frame("46", "6", "1000000001", "88", "\u001b[2J"),
        frame("45", "6", "1000000001", "49", "Infinity"),
        frame("4", "2", "1000000002", "354", "Requested market data is not subscribed.", ""),
    ),
    "market_data_108": seed(
        108, 3,
        frame("1", "6", "1000000001", "1", "10.0", "100", "3"),
        frame("81", "1000000001", "", "", ""),
    ),
    # Counts no message can hold, and counts that promise more items than follow.
    "huge_counts": seed(
        178, 64,
        frame("79", "8", "2000000000", "76792991", "TSLA"),
        frame("79", "8", "2", "76792991", "TSLA", "STK", "NASDAQ.NMS", "USD", "99999999", "CFD"),
        frame("15", "1", ",".join("DU%d" % i for i in range(2000))),
    ),
    # Broker text with escape sequences, control characters and broken escapes where the
    # screen and the journal show it: an order's refusal, a notice, an account name.
    "hostile_text": seed(
        178, 3,
        frame("4", "2", "13", "201", "Order rejected - reason:\x1b]52;c;cHduZWQ=\x07\x1b[2J\r\n", ""),
        frame("4", "2", "14", "321", "\\u001b[31m\\ud800 unpaired", "{\"x\":\"\\u0000\"}"),
        frame("4", "2", "-1", "2104", "", ""),
        frame("15", "1", "DU\x1b[0m111,\u202eDU222,"),
    ),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tws_frame")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
