"""Scripted trading sessions with independent clients (curl for HTTP, python3-websockets for the
push channel): every request goes over the wire, every result is read back from the pushes."""

import json
import time
import unittest

import dxsim_harness as h


def order_body(browser, symbol, side, quantity, order_type="LIMIT", limit=None, tif="DAY", effect="OPENING",
               account="DX-PAPER-01", **extra):
    """An order as a browser client writes it: members sorted by name, signed quantity."""
    body = {"accountId": account, "directExchange": False,
            "legs": [{"positionEffect": effect, "ratioQuantity": 1, "symbol": symbol}],
            "orderSide": side, "orderType": order_type,
            "quantity": -abs(quantity) if side == "SELL" else abs(quantity),
            "requestId": "gwt-uid-4321-" + browser.tracking_id, "timeInForce": tif}
    if limit is not None:
        body["limitPrice"] = float(limit)
    body.update(extra)
    return json.dumps(body, separators=(",", ":"), sort_keys=True)


def find_order(message, order_id):
    return next((o for o in message["body"] if o["orderId"] == order_id), None)


class Session(h.AsyncTest):
    ticking = True

    async def asyncSetUp(self):
        await super().asyncSetUp()
        args = ["--tick-ms", "200"] if self.ticking else ["--tick-ms", "0"]
        self.sim = h.Dxsim(*args)
        self.browser = h.Browser(self.sim)
        self.assertEqual(self.browser.landing().status, 200)
        self.assertTrue(self.browser.login().json()["loginInfoTO"]["successful"])
        self.push = await h.Push.open(self.browser)
        self.burst = await self.push.collect({"ACCOUNTS", "POSITIONS", "ORDERS", "SHORT_LOCATE_DESTINATIONS"})

    async def asyncTearDown(self):
        await self.push.close()
        self.sim.close()

    async def subscribe(self, symbol):
        b = self.browser
        r = b.api("PUT", "/api/instruments/subscribeInstrumentSymbols", body={"instruments": [symbol]})
        self.assertEqual(r.status, 200, r)
        r = b.api("PUT", "/api/marketdata", body={"symbolsToAdd": [symbol], "symbolsToRemove": []})
        self.assertEqual(r.status, 200, r)
        quote = await self.push.wait_for(lambda m: m["type"] == "QUOTE" and m["body"][0]["symbol"] == symbol)
        return quote["body"][0]

    def place(self, body):
        r = self.browser.api("POST", "/api/orders/single", body=body)
        self.assertEqual(r.status, 200, r)
        return r.json()["orderId"]

    async def wait_order(self, order_id, status):
        return find_order(await self.push.wait_for(
            lambda m: m["type"] == "ORDERS" and (find_order(m, order_id) or {}).get("status") == status), order_id)


class ScriptedSession(Session):
    async def test_marketable_limit_order_fills_and_is_pushed(self):
        b = self.browser
        positions = {p["symbol"]: p for p in self.burst["POSITIONS"]["body"]}
        self.assertEqual(positions["ACME"]["quantity"], 100.0)
        acme = await self.subscribe("ACME")
        self.assertLess(acme["bid"], acme["ask"])

        limit = round(acme["ask"] + 1.0, 2)
        body = order_body(b, "ACME", "BUY", 10, limit=limit)
        check = b.api("POST", "/api/prospectiveMetrics/orders/single", body=body)
        self.assertEqual(check.status, 200, check)
        self.assertNotIn("rejectReason", check.json())
        self.assertGreater(check.json()["prospectiveMetrics"]["initialMargin"], check.json()["allMetrics"]["initialMargin"])

        r = b.api("POST", "/api/orders/single", body=body)
        self.assertEqual(r.status, 200, r)
        answer = r.json()
        order_id = answer["orderId"]
        self.assertEqual(answer["orderChainId"], order_id)
        self.assertEqual(answer["requestId"], "gwt-uid-4321-" + b.tracking_id)

        # Read the pushes in order, remembering the last ask seen: the order takes the touch.
        last_ask, filled, position, metrics = acme["ask"], None, None, None
        deadline = time.monotonic() + h.WAIT_S
        while not (filled and position and metrics):
            m = await self.push.next_message(max(deadline - time.monotonic(), 0.01))
            if m["type"] == "QUOTE":
                last_ask = next((q["ask"] for q in m["body"] if q["symbol"] == "ACME"), last_ask)
            elif m["type"] == "ORDERS" and not filled:
                o = find_order(m, order_id)
                if o and o["status"] == "FILLED":
                    filled, fill_ask = o, last_ask
                    self.assertEqual(m["accountId"], "DX-PAPER-01")
            elif m["type"] == "POSITIONS" and filled and not position:
                position = m
            elif m["type"] == "ACCOUNT_METRICS" and filled and m["accountId"] == "DX-PAPER-01" and not metrics:
                metrics = m

        self.assertEqual(filled["account"], "DX-PAPER-01")
        self.assertEqual(filled["orderChainId"], order_id)
        self.assertEqual((filled["type"], filled["side"], filled["instrument"]), ("LIMIT", "BUY", "ACME"))
        self.assertIs(filled["finalStatus"], True)
        self.assertEqual(filled["quantity"], 10.0)
        self.assertEqual(filled["filledQuantity"], 10.0)
        self.assertEqual(filled["remainingQuantity"], 0.0)
        self.assertEqual(filled["limitPrice"], limit)
        self.assertEqual(filled["averagePrice"], fill_ask)  # the touch, not the limit
        self.assertLessEqual(filled["averagePrice"], limit)
        self.assertEqual(filled["timeInForce"], "DAY")
        self.assertEqual(filled["clientOrderId"], answer["requestId"])
        self.assertEqual(filled["legs"][0]["positionEffect"], "OPENING")
        self.assertIsInstance(filled["createdTime"], int)
        self.assertGreaterEqual(filled["lastFillTime"], filled["createdTime"])
        self.assertGreaterEqual(filled["version"], 2)

        acme_position = [p for p in position["body"] if p["symbol"] == "ACME"]
        self.assertEqual(len(acme_position), 1)
        self.assertEqual(acme_position[0]["quantity"], 110.0)
        self.assertAlmostEqual(acme_position[0]["costBasis"], (100 * 178.25 + 10 * fill_ask) / 110, places=6)
        self.assertEqual(acme_position[0]["positionKey"]["positionCode"], positions["ACME"]["positionKey"]["positionCode"])
        self.assertEqual({p["symbol"] for p in position["body"]}, {"ACME", "GLBX"})  # the complete list

        before = [m for f in self.push.frames[1:4] for m in map(json.loads, h.split_tracked(f))
                  if m["type"] == "ACCOUNT_METRICS" and m["accountId"] == "DX-PAPER-01"][0]["body"]["allMetrics"]
        after = metrics["body"]["allMetrics"]
        self.assertGreater(after["initialMargin"], before["initialMargin"])
        self.assertLess(after["stockBuyingPower"], before["stockBuyingPower"])
        self.assertEqual(after["dayClosedPl"], 0.0)

        # The log shows the order request and the frames that answered it.
        log = self.sim.log_entries()
        self.assertTrue(any(e["kind"] == "request" and e["path"] == "/api/orders/single" and e["body"] == body for e in log))
        self.assertTrue(any(e["kind"] == "frame" and '"type":"ORDERS"' in e["text"] and str(order_id) in e["text"]
                            for e in log))

    async def test_resting_order_is_cancelled(self):
        b = self.browser
        acme = await self.subscribe("ACME")
        order_id = self.place(order_body(b, "ACME", "BUY", 5, limit=round(acme["bid"] * 0.8, 2)))
        working = await self.wait_order(order_id, "WORKING")
        self.assertIs(working["finalStatus"], False)
        self.assertEqual(working["filledQuantity"], 0.0)

        r = b.api("DELETE", "/api/orders/cancel", query={"accountId": "DX-PAPER-01", "orderChainId": order_id})
        self.assertEqual(r.status, 200, r)
        cancelled = await self.wait_order(order_id, "CANCELLED")
        self.assertIs(cancelled["finalStatus"], True)
        self.assertGreater(cancelled["version"], working["version"])

        cases = [({"accountId": "DX-PAPER-01", "orderChainId": order_id}, 409),
                 ({"accountId": "DX-PAPER-01", "orderChainId": 1}, 404),
                 ({"accountId": "DX-LIVE-01", "orderChainId": order_id}, 404),
                 ({"accountId": "DX-LIVE-02", "orderChainId": order_id}, 403),
                 ({"accountId": "DX-PAPER-01", "orderChainId": "abc"}, 400)]
        for query, status in cases:
            with self.subTest(query=query):
                self.assertEqual(b.api("DELETE", "/api/orders/cancel", query=query).status, status)

    async def test_closing_a_position_realizes_its_profit(self):
        b = self.browser
        glbx = [p for p in self.burst["POSITIONS"]["body"] if p["symbol"] == "GLBX"][0]
        key = {"accountId": "DX-PAPER-01", "positionCode": glbx["positionKey"]["positionCode"], "symbol": "GLBX"}
        r = b.api("POST", "/api/positions/close", body={"positionKey": key, "requestId": "gwt-uid-1111-x"})
        self.assertEqual(r.status, 200, r)
        closing = await self.wait_order(r.json()["orderId"], "FILLED")
        self.assertEqual((closing["type"], closing["side"], closing["quantity"]), ("MARKET", "BUY", 200.0))
        self.assertEqual(closing["legs"][0]["positionEffect"], "CLOSING")
        positions = await self.push.wait_for(lambda m: m["type"] == "POSITIONS")
        self.assertEqual([p["symbol"] for p in positions["body"]], ["ACME"])
        metrics = await self.push.wait_for(lambda m: m["type"] == "ACCOUNT_METRICS" and m["accountId"] == "DX-PAPER-01")
        expected = round((48.10 - closing["averagePrice"]) * 200, 2)  # a short closed: entry minus exit
        self.assertAlmostEqual(metrics["body"]["allMetrics"]["dayClosedPl"], expected, places=2)
        again = b.api("POST", "/api/positions/close", body={"positionKey": key, "requestId": "gwt-uid-1111-y"})
        self.assertEqual(again.status, 404)

    async def test_order_history_is_pushed_on_request(self):
        b = self.browser
        acme = await self.subscribe("ACME")
        ids = [self.place(order_body(b, "ACME", "BUY", 1, limit=round(acme["bid"] * 0.9, 2))) for _ in range(3)]
        now = int(time.time() * 1000)
        r = b.api("POST", "/api/orders/historyToOrders", query={"from": now - 3600_000, "to": now + 60_000}, body="")
        self.assertEqual(r.status, 200, r)
        history = await self.push.wait_for(lambda m: m["type"] == "ORDERS" and len(m["body"]) == 3)
        self.assertEqual([o["orderId"] for o in history["body"]], ids)
        self.assertEqual(b.api("POST", "/api/orders/historyToOrders", query={"from": "x", "to": 1}, body="").status, 400)

    async def test_account_switch_is_confirmed_by_push(self):
        b = self.browser
        r = b.api("POST", "/api/accounts/switch", query={"accountId": "DX-LIVE-01"})
        self.assertEqual(r.status, 200, r)
        switched = await self.push.wait_for(lambda m: m["type"] == "ACCOUNT_SWITCHED")
        self.assertEqual(switched, {"type": "ACCOUNT_SWITCHED", "accountId": "DX-LIVE-01", "body": {"accountId": "DX-LIVE-01"}})
        # Then the new account as a client starting to watch it sees it.
        snapshot = [await self.push.next_message() for _ in range(3)]
        self.assertEqual([(m["type"], m["accountId"]) for m in snapshot],
                         [("ACCOUNT_METRICS", "DX-LIVE-01"), ("POSITIONS", "DX-LIVE-01"), ("ORDERS", "DX-LIVE-01")])
        self.assertEqual(snapshot[0]["body"]["allMetrics"]["equity"], 25000.0)
        self.assertEqual(snapshot[1]["body"], [])
        self.assertEqual(snapshot[2]["body"], [])
        # Orders without an account now go to the live account.
        order_id = self.place(order_body(b, "GLBX", "BUY", 1, order_type="MARKET", account=""))
        filled = await self.wait_order(order_id, "FILLED")
        self.assertEqual(filled["account"], "DX-LIVE-01")

    async def test_short_locate_life_cycle(self):
        b = self.browser
        r = b.api("POST", "/api/shortlocate/issue", query={"accountId": "DX-PAPER-01", "symbol": "INIT", "quantity": 1000},
                  body="")
        self.assertEqual(r.status, 200, r)
        locate_id = r.json()["id"]
        self.assertEqual(r.json()["status"], "PENDING")
        request = await self.push.wait_for(lambda m: m["type"] == "SHORT_LOCATE_REQUEST")
        self.assertEqual(request["body"]["id"], locate_id)
        self.assertEqual(request["body"]["requestedQuantity"], 1000)
        self.assertEqual(request["body"]["destination"], "LOCATE-A")
        # A short sale before the locate is accepted is rejected.
        early = self.place(order_body(b, "INIT", "SELL", 500, order_type="MARKET"))
        rejected = await self.wait_order(early, "REJECTED")
        self.assertIn("locate", rejected["statusReason"])

        quoted = await self.push.wait_for(lambda m: m["type"] == "SHORT_LOCATE_QUOTE", timeout=h.WAIT_S)
        body = quoted["body"]
        self.assertEqual((body["status"], body["availableQuantity"], body["ratePerShare"]), ("QUOTED", 1000, 0.03))
        self.assertAlmostEqual(body["totalCost"], 30.0)
        self.assertGreater(body["expirationTime"], body["createdTime"])

        r = b.api("POST", "/api/shortlocate/accept", query={"accountId": "DX-PAPER-01", "locateId": locate_id}, body="")
        self.assertEqual(r.status, 200, r)
        status = await self.push.wait_for(lambda m: m["type"] == "SHORT_LOCATE_STATUS")
        self.assertEqual(status["body"]["status"], "ACCEPTED")
        sale = self.place(order_body(b, "INIT", "SELL", 500, order_type="MARKET"))
        await self.wait_order(sale, "FILLED")
        again = b.api("POST", "/api/shortlocate/decline", query={"accountId": "DX-PAPER-01", "locateId": locate_id}, body="")
        self.assertEqual(again.status, 409)

        r = b.api("POST", "/api/shortlocate/issue", query={"symbol": "UMBR", "quantity": 10}, body="")
        self.assertEqual(r.status, 200, r)
        failed = await self.push.wait_for(lambda m: m["type"] == "SHORT_LOCATE_STATUS" and m["body"]["symbol"] == "UMBR")
        self.assertEqual(failed["body"]["status"], "FAILED")
        cases = [({"symbol": "INIT", "quantity": "many"}, 400), ({"symbol": "NOPE", "quantity": 5}, 400),
                 ({"quantity": 5}, 400), ({"accountId": "DX-LIVE-02", "symbol": "INIT", "quantity": 5}, 403)]
        for query, status in cases:
            with self.subTest(query=query):
                self.assertEqual(b.api("POST", "/api/shortlocate/issue", query=query, body="").status, status)


class Requests(Session):
    ticking = False

    def test_reference_data(self):
        b = self.browser
        r = b.api("GET", "/api/suggest", query={"text": "ac"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["suggests"][0], {"id": 3001, "name": "ACME", "description": "Acme Industries Inc",
                                                    "type": "STOCK"})
        self.assertEqual([s["name"] for s in b.api("GET", "/api/suggest", query={"text": "globex"}).json()["suggests"]],
                         ["GLBX"])
        self.assertEqual(b.api("GET", "/api/suggest", query={"text": "zzz"}).json(), {"suggests": []})
        info = b.api("GET", "/api/instruments/info",
                     query={"symbol": "INIT", "timezoneOffset": -300, "withExDividends": "true"})
        self.assertEqual(info.status, 200, info)
        self.assertEqual((info.json()["id"], info.json()["symbol"], info.json()["priceIncrement"]), (3003, "INIT", 0.01))
        self.assertEqual(info.json()["additionalFields"]["shortable"], "HARD")
        cases = [({"symbol": "NOPE"}, 404), ({}, 400), ({"symbol": "ACME", "timezoneOffset": "east"}, 400)]
        for query, status in cases:
            with self.subTest(query=query):
                self.assertEqual(b.api("GET", "/api/instruments/info", query=query).status, status)

    async def test_order_requests_that_are_refused(self):
        b = self.browser
        good = json.loads(order_body(b, "ACME", "BUY", 10, limit=100.0))

        def variant(**changes):
            body = dict(good)
            for k, v in changes.items():
                if v is None:
                    body.pop(k, None)
                else:
                    body[k] = v
            return json.dumps(body)

        cases = [
            ("not json", "{", 400),
            ("array", "[]", 400),
            ("no side", variant(orderSide=None), 400),
            ("bad side", variant(orderSide="HOLD"), 400),
            ("sign against side", variant(quantity=-10), 400),
            ("zero quantity", variant(quantity=0), 400),
            ("string quantity", variant(quantity="10"), 400),
            ("no limit price", variant(limitPrice=None), 400),
            ("bad type", variant(orderType="TRAILING"), 400),
            ("no time in force", variant(timeInForce=None), 400),
            ("two legs", variant(legs=good["legs"] * 2), 400),
            ("unknown symbol", variant(legs=[{"positionEffect": "OPENING", "ratioQuantity": 1, "symbol": "NOPE"}]), 400),
            ("id and symbol differ", variant(legs=[{"instrumentId": 3002, "symbol": "ACME"}]), 400),
            ("stop limit without stop", variant(orderType="STOP_LIMIT"), 400),
            ("foreign account", variant(accountId="DX-LIVE-02"), 403),
        ]
        for name, body, status in cases:
            with self.subTest(name):
                r = b.api("POST", "/api/orders/single", body=body)
                self.assertEqual(r.status, status, r)
        by_id = variant(legs=[{"instrumentId": 3002, "positionEffect": "OPENING", "ratioQuantity": 1}])
        self.assertEqual(b.api("POST", "/api/orders/single", body=by_id).status, 200)

        # Understood but against the rules: the order exists, as REJECTED, with the reason.
        rejected = self.place(order_body(b, "ACME", "BUY", 0.5, limit=100.0))
        pushed = await self.wait_order(rejected, "REJECTED")
        self.assertIn("multiple of 1", pushed["statusReason"])
        self.assertIs(pushed["finalStatus"], True)
        check = b.api("POST", "/api/prospectiveMetrics/orders/single", body=order_body(b, "ACME", "BUY", 0.5, limit=100.0))
        self.assertIn("multiple of 1", check.json()["rejectReason"])


if __name__ == "__main__":
    h.parse_args()
    unittest.main()
