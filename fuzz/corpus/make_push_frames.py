#!/usr/bin/env python3
"""Writes the seed corpus of realistic DXtrade push frames (fuzz/corpus/push_frame/).

Each frame is what the platform sends on the Atmosphere channel: messages written as
"length|message", several per frame, the tracking id first on the opening frame.
Run it again after changing the frames; the files are committed.
"""
import json
import os
import sys

UUID = "3f2b8a1c-9d4e-4f60-8a7b-1c2d3e4f5a6b"


def msg(type_, body, account=None):
    m = {"type": type_, "body": body}
    if account is not None:
        m["accountId"] = account
    return json.dumps(m, separators=(",", ":"))


def frame(*messages, tracking=False):
    parts = []
    if tracking:
        parts.append(f"{len(UUID)}|{UUID}")
    for m in messages:
        parts.append(f"{len(m.encode())}|{m}")
    return "|".join(parts)


ACC = {"id": "D-1001", "accountCode": "PAPER1", "paperMoney": True, "cashType": "MARGIN",
       "tradeAssetTypes": ["STOCK", "ETF"], "currency": "USD"}
LIVE = {"id": 2002, "accountCode": "LIVE2", "paperMoney": False}
METRICS = {"allMetrics": {"availableFunds": 98000.5, "openPl": -120.25, "equity": 100250.0,
                          "initialMargin": 5000, "maintenanceMargin": 2500, "netLiquidation": 100250.0,
                          "cashWithoutLoan": 95000, "stockBuyingPower": 392000, "settledFunds": 90000,
                          "dayClosedPl": 125.0, "dayNetPl": 4.75, "dayOpenPl": -120.25}}
ORDER_FULL = {"account": "D-1001", "orderId": 5001, "orderCode": "OC1", "version": 3, "clientOrderId": "c-1",
              "actionCode": "NEW", "legCount": 1, "type": "LIMIT", "instrument": "AAPL", "status": "WORKING",
              "finalStatus": False, "side": "BUY", "tif": "DAY",
              "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "price": 190.25, "legRatio": 1,
                        "quantity": 100, "filledQuantity": 0, "remainingQuantity": 100, "averagePrice": None}],
              "issueTime": "2026-12-14T14:30:00Z", "transactionTime": "2026-12-14T14:30:00Z",
              "orderChainId": "5001", "quantity": 100, "limitPrice": 190.25, "averagePrice": None,
              "filledQuantity": 0, "remainingQuantity": 100, "timeInForce": "DAY"}
# Orders that need each completion rule.
ORDER_RULES = [
    {"orderId": 5002, "quantity": -50, "instruments": {"MSFT": {"id": 2}, "AAPL": {"id": 1}},
     "timeInForce": "GTC", "createdTime": 1765722600000, "lastFillTime": 1765722605000,
     "modifiedTime": 1765722604000, "status": "FILLED", "finalStatus": True, "averagePrice": 410.5},
    {"orderId": "5003", "quantity": 0, "modifiedTime": 1765722700000, "type": "MARKET", "status": "REJECTED"},
    {"orderId": 5004, "quantity": 10, "limitPrice": "NaN", "type": "STOP_LIMIT", "status": "CANCELLED"},
]
POSITIONS = [{"uid": "p-1", "accountId": "D-1001", "positionKey": {"instrumentId": 1, "positionCode": "PC-1"},
              "quantity": 200, "cost": 38000, "costBasis": 190, "openCost": 38000, "marginRate": 0.25,
              "time": 1765722600000, "modifiedTime": 1765722605000, "userLogin": "trader",
              "takeProfit": None, "stopLoss": {"price": 180}, "symbol": "AAPL"},
             {"uid": "p-2", "accountId": "D-1001", "positionKey": {"instrumentId": 2, "positionCode": "PC-2"},
              "quantity": -50}]
INSTRUMENTS = [{"id": 1, "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK", "currency": "USD",
                "currencyPrecision": 2, "precision": 2, "pipsSize": 0.01, "quantityIncrement": 1,
                "quantityPrecision": 0, "priceIncrement": 0.01, "lotSize": 1, "multiplier": 1, "open": True,
                "tradingHours": "09:30-16:00", "additionalFields": {"exchange": "NASDAQ"}},
               {"id": 2, "symbol": "MSFT", "description": "Microsoft"}]
QUOTES = [{"symbol": "AAPL", "bid": 190.2, "ask": 190.24, "markPrice": 190.22, "date": 1765722600123},
          {"bid": 1.0}, {"symbol": "MSFT", "ask": 410.6}]
TRADES = [{"symbol": "AAPL", "last": 190.23, "volume": 1200, "quantity": 100, "time": 1765722600200,
           "lastDirection": 1}]
SUMMARY = [{"symbol": "AAPL", "dayHigh": 192, "dayLow": 188.5, "dayOpen": 189, "dayClosePrice": 190,
            "prevDayClose": 189.5, "openInterest": 0, "quantity": 1000000}]
LOCATE = {"id": "SL-1", "symbol": "GME", "requestedQuantity": 500, "destination": "LOC1", "status": "OFFER",
          "availableQuantity": 500, "rate": 0.02, "expiresAt": "2026-12-14T15:00:00Z",
          "createdTime": 1765722600000}

FRAMES = {
    "open_accounts": frame(msg("ACCOUNTS", {"currentAccount": ACC, "availableAccounts": [ACC, LIVE]}),
                           tracking=True),
    "accounts_no_current": frame(msg("ACCOUNTS", {"availableAccounts": [LIVE]})),
    "switched": frame(msg("ACCOUNT_SWITCHED", {"accountId": "D-1001"}, "D-1001")),
    "metrics": frame(msg("ACCOUNT_METRICS", METRICS, "D-1001")),
    "metrics_numeric_account": frame(msg("ACCOUNT_METRICS", METRICS, 1001)),
    "orders_full": frame(msg("ORDERS", [ORDER_FULL], "D-1001")),
    "orders_rules": frame(msg("ORDERS", ORDER_RULES, "D-1001")),
    "orders_no_account": frame(msg("ORDERS", ORDER_RULES)),
    "positions": frame(msg("POSITIONS", POSITIONS, "D-1001")),
    "instruments": frame(msg("INSTRUMENTS", INSTRUMENTS)),
    "quotes": frame(msg("QUOTE", QUOTES)),
    "trade": frame(msg("TRADE", TRADES)),
    "summary": frame(msg("SUMMARY", SUMMARY)),
    "locate_destinations": frame(msg("SHORT_LOCATE_DESTINATIONS", {"destinationCodes": ["LOC1", "LOC2"]})),
    "locate_quote": frame(msg("SHORT_LOCATE_QUOTE", LOCATE)),
    "locate_status": frame(msg("SHORT_LOCATE_STATUS", {"requestId": "SL-2", "status": "EXPIRED",
                                                       "ratePerShare": 0.1, "expirationTime": 0})),
    "mixed": frame(msg("ACCOUNTS", {"currentAccount": ACC, "availableAccounts": [ACC]}),
                   msg("INSTRUMENTS", INSTRUMENTS), msg("POSITIONS", POSITIONS, "D-1001"),
                   msg("ORDERS", [ORDER_FULL] + ORDER_RULES, "D-1001"), msg("ACCOUNT_METRICS", METRICS, "D-1001"),
                   msg("QUOTE", QUOTES), tracking=True),
    "heartbeat": "X",
    "heartbeat_framed": "1|X",
    "unknown_type": frame(msg("NEWS", {"headline": "x|y"})),
    "lower_case": frame(msg("quote", QUOTES)),
    "bad_body": frame(msg("QUOTE", [{"symbol": "AAPL", "date": 1.5}])),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "push_frame")
    os.makedirs(out, exist_ok=True)
    for name, text in FRAMES.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)
    print(f"wrote {len(FRAMES)} frames to {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
