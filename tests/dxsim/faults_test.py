"""Fault injection, from the command line and through the control endpoint: push connections
closed, cut or stalled after some frames, garbage parts, chosen statuses and delays for a path."""

import asyncio
import json
import time
import unittest

import websockets

import dxsim_harness as h


async def frames_until_closed(push, limit=50):
    """Reads frames until the server ends the connection; returns (frames read, close exception)."""
    for _ in range(limit):
        try:
            await push.frame()
        except websockets.exceptions.ConnectionClosed as closed:
            return len(push.frames), closed
    raise AssertionError("the connection stayed open")


class PushFaults(h.AsyncTest):
    """One simulator; each test sets the fault plan it needs through the control endpoint."""

    @classmethod
    def setUpClass(cls):
        cls.sim = h.Dxsim("--tick-ms", "50", "--heartbeat-ms", "100")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def set_faults(self, plan):
        r = self.sim.control("POST", "/faults", body=json.dumps(plan))
        self.assertEqual(r.status, 200, r)
        return r.json()

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.set_faults({})
        self.browser = h.Browser(self.sim)
        self.browser.landing()
        self.browser.login()

    async def asyncTearDown(self):
        self.set_faults({})

    async def test_close_after_some_frames(self):
        self.set_faults({"push": {"closeAfter": 3}})
        push = await h.Push.open(self.browser)
        count, closed = await frames_until_closed(push)
        self.assertEqual(count, 3)
        self.assertIsInstance(closed, websockets.exceptions.ConnectionClosedOK)
        self.assertEqual(closed.rcvd.code, 1000)

    async def test_drop_after_some_frames(self):
        self.set_faults({"push": {"dropAfter": 2}})
        push = await h.Push.open(self.browser)
        count, closed = await frames_until_closed(push)
        self.assertEqual(count, 2)
        self.assertIsInstance(closed, websockets.exceptions.ConnectionClosedError)
        self.assertIsNone(closed.rcvd)  # no Close frame: the TCP connection was cut

    async def test_stall_sends_nothing_for_a_while_then_resumes(self):
        self.set_faults({"push": {"stallAfter": 2, "stallMs": 3000}})
        push = await h.Push.open(self.browser)
        await push.frame()
        self.assertEqual(len(push.frames), 2)
        # The market moves every 50 ms and heartbeats are due every 100 ms, yet nothing comes.
        r = self.browser.api("PUT", "/api/marketdata", body={"symbolsToAdd": ["ACME"], "symbolsToRemove": []})
        self.assertEqual(r.status, 200)  # the HTTP side keeps answering
        with self.assertRaises(asyncio.TimeoutError):
            await push.frame(timeout=1.0)
        # After the stall everything queued meanwhile arrives, in order.
        quote = await push.wait_for(lambda m: m["type"] == "QUOTE")
        self.assertEqual(quote["body"][0]["symbol"], "ACME")
        events = [e["event"] for e in self.sim.log_entries() if e["kind"] == "event"]
        self.assertIn("push-stall", events)
        await push.close()

    async def test_stall_without_end(self):
        self.set_faults({"push": {"stallAfter": 1}})
        push = await h.Push.open(self.browser)
        with self.assertRaises(asyncio.TimeoutError):
            await push.frame(timeout=1.0)
        await push.close()

    async def test_garbage_parts_between_frames(self):
        self.set_faults({"push": {"garbageEvery": 1}})
        push = await h.Push.open(self.browser)
        try:
            kinds = set()
            for _ in range(12):
                frame = await push.frame()
                try:
                    for message in h.split_tracked(frame):
                        kinds.add(json.loads(message)["type"] if message.startswith("{") else "not-json")
                except (ValueError, json.JSONDecodeError, KeyError):
                    kinds.add("unparsable")
            self.assertIn("ACCOUNTS", kinds)  # the real messages still come through
            self.assertIn("NO_SUCH_TYPE", kinds)
            self.assertTrue({"not-json", "unparsable"} & kinds, kinds)
            garbage = [e for e in self.sim.log_entries() if e["kind"] == "frame" and e["frameKind"] == "garbage"]
            self.assertGreaterEqual(len(garbage), 5)
        finally:
            await push.close()

    async def test_control_endpoint_moves_the_market_and_closes_push_connections(self):
        b = self.browser
        self.sim.control("POST", "/faults", body=json.dumps({}))
        push = await h.Push.open(b)
        await push.collect({"ACCOUNTS"})
        # Still the market to a known book, rest a buy under it, then drop the ask through it.
        self.assertEqual(self.sim.control("POST", "/quote", body='{"symbol":"INIT","bid":12.00,"ask":12.02}').status, 200)
        body = json.dumps({"accountId": "DX-PAPER-01", "directExchange": False, "legs": [{"symbol": "INIT"}],
                           "limitPrice": 11.5, "orderSide": "BUY", "orderType": "LIMIT", "quantity": 100,
                           "requestId": "gwt-uid-1000-x", "timeInForce": "GTC"})
        r = b.api("POST", "/api/orders/single", body=body)
        self.assertEqual(r.status, 200, r)
        order_id = r.json()["orderId"]
        state = self.sim.control("GET", "/state").json()
        paper = [a for a in state["accounts"] if a["id"] == "DX-PAPER-01"][0]
        self.assertEqual([o["status"] for o in paper["orders"] if o["orderId"] == order_id], ["WORKING"])
        self.sim.control("POST", "/quote", body='{"symbol":"INIT","bid":11.30,"ask":11.40}')
        filled = await push.wait_for(lambda m: m["type"] == "ORDERS" and m["body"][0]["orderId"] == order_id
                                     and m["body"][0]["status"] == "FILLED")
        self.assertEqual(filled["body"][0]["averagePrice"], 11.5)  # crossed while resting: at its limit
        self.assertEqual(self.sim.control("POST", "/quote", body='{"symbol":"INIT","bid":2,"ask":1}').status, 400)

        r = self.sim.control("POST", "/close-push")
        self.assertEqual(r.status, 200)
        with self.assertRaises(websockets.exceptions.ConnectionClosedOK):
            for _ in range(200):
                await push.frame()


class SlowConsumer(h.AsyncTest):
    async def test_a_client_that_stops_reading_is_cut_off(self):
        # A stalled connection piles up what the market pushes; past the limit it is cut.
        sim = h.Dxsim("--tick-ms", "5", "--push-queue-limit", "20000", "--ws-stall-after", "1")
        try:
            b = h.Browser(sim)
            b.landing()
            b.login()
            push = await h.Push.open(b)
            r = b.api("PUT", "/api/marketdata", body={"symbolsToAdd": ["ACME", "GLBX", "INIT", "UMBR", "SOYL"]})
            self.assertEqual(r.status, 200)
            with self.assertRaises(websockets.exceptions.ConnectionClosedError):
                await push.frame(timeout=h.WAIT_S)
            events = [e for e in sim.log_entries() if e["kind"] == "event" and e["event"] == "push-overflow"]
            self.assertEqual(len(events), 1)
            self.assertEqual(b.landing().status, 200)
        finally:
            sim.close()


class HttpFaults(unittest.TestCase):
    def test_status_and_delay_from_the_command_line(self):
        sim = h.Dxsim("--tick-ms", "0", "--http-status", "/=503*2", "--http-delay=/api/auth/login=300*1",
                      "--http-status", "/api/instruments/*=502")
        try:
            b = h.Browser(sim)
            first, second, third = b.landing(), b.landing(), b.landing()
            self.assertEqual((first.status, second.status, third.status), (503, 503, 200))
            self.assertEqual(first.json()["errorCode"], "INJECTED_FAULT")
            self.assertTrue(b.csrf)
            self.assertEqual(b.login().status, 200)  # delayed, then answered normally
            delayed = [e for e in sim.log_entries() if e["kind"] == "response" and e["delayMs"] == 300]
            self.assertEqual(len(delayed), 1)
            self.assertIn('"successful":true', delayed[0]["body"])
            self.assertEqual(b.api("GET", "/api/instruments/info", query={"symbol": "ACME"}).status, 502)
            self.assertEqual(b.api("GET", "/api/suggest", query={"text": "A"}).status, 403)  # not faulted
        finally:
            sim.close()

    def test_fault_plan_through_the_control_endpoint(self):
        sim = h.Dxsim("--tick-ms", "0")
        try:
            plan = {"push": {"closeAfter": 5}, "http": [{"path": "/api/orders/single", "status": 500, "count": 1}]}
            r = sim.control("POST", "/faults", body=json.dumps(plan))
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.json()["push"]["closeAfter"], 5)
            self.assertEqual(r.json()["http"], [{"path": "/api/orders/single", "status": 500, "delayMs": 0, "count": 1}])
            self.assertEqual(sim.control("GET", "/faults").json(), r.json())
            for bad in ['{"push":{"closeAfter":-1}}', '{"http":[{"status":500}]}', '{"http":[{"path":"/x","status":42}]}',
                        "[]", "{"]:
                with self.subTest(bad):
                    self.assertEqual(sim.control("POST", "/faults", body=bad).status, 400)
            self.assertEqual(sim.control("GET", "/faults").json(), r.json())  # a refused plan changes nothing
            self.assertEqual(sim.control("POST", "/nothing").status, 404)
            self.assertEqual(sim.control("POST", "/shutdown").status, 200)
            sim.proc.wait(timeout=h.WAIT_S)
            self.assertEqual(sim.proc.returncode, 0)
        finally:
            sim.close()


if __name__ == "__main__":
    h.parse_args()
    unittest.main()
