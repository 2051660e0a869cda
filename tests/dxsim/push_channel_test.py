"""The push channel through python3-websockets: who may open it, the tracked-length frame format,
the tracking id, the first burst of messages and the heartbeats of an idle connection."""

import asyncio
import json
import unittest

import websockets

import dxsim_harness as h


class PushChannel(h.AsyncTest):
    @classmethod
    def setUpClass(cls):
        # A still market and frequent heartbeats: an idle connection shows them quickly.
        cls.sim = h.Dxsim("--tick-ms", "0", "--heartbeat-ms", "300")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def logged_in(self):
        b = h.Browser(self.sim)
        b.landing()
        self.assertTrue(b.login().json()["loginInfoTO"]["successful"])
        return b

    async def refused_status(self, url, headers):
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
            ws = await websockets.connect(url, extra_headers=headers, open_timeout=h.WAIT_S)
            await ws.close()
        return refused.exception.status_code

    async def test_upgrade_is_refused_without_an_authenticated_session(self):
        b = self.logged_in()
        not_logged_in = h.Browser(self.sim)
        not_logged_in.landing()
        cases = [
            ("no cookie", b.push_url(), []),
            ("unknown cookie", b.push_url(), [("Cookie", "JSESSIONID=" + "0" * 32)]),
            ("session without login", b.push_url(), [("Cookie", "JSESSIONID=" + not_logged_in.session_cookie())]),
        ]
        for name, url, headers in cases:
            with self.subTest(name):
                self.assertEqual(await self.refused_status(url, headers), 403)
        wrong_transport = b.push_url().replace("X-Atmosphere-Transport=websocket", "X-Atmosphere-Transport=long-polling")
        self.assertEqual(await self.refused_status(wrong_transport, [("Cookie", "JSESSIONID=" + b.session_cookie())]), 400)
        elsewhere = b.push_url().replace("/client/connector", "/client/elsewhere")
        self.assertEqual(await self.refused_status(elsewhere, [("Cookie", "JSESSIONID=" + b.session_cookie())]), 404)
        # The server goes on serving.
        push = await h.Push.open(b)
        await push.close()

    async def test_expired_sessions_answer_401_and_lose_their_push_channel(self):
        sim = h.Dxsim("--tick-ms", "0", "--heartbeat-ms", "300")
        try:
            b = h.Browser(sim)
            never_logged_in = h.Browser(sim)
            never_logged_in.landing()
            b.landing()
            self.assertTrue(b.login().json()["loginInfoTO"]["successful"])
            kept = await h.Push.open(b)
            await kept.collect({"ACCOUNTS"})
            expired_cookie = b.session_cookie()

            self.assertEqual(sim.control("POST", "/expire-sessions?push=keep").json(), {"expired": 1})
            # Kept open: the client learns of it from its next API call, as after a quiet night.
            await kept.frame()
            refused = b.api("PUT", "/api/marketdata", body={"symbolsToAdd": ["ACME"], "symbolsToRemove": []})
            self.assertEqual((refused.status, refused.json()["errorCode"]), (401, "SESSION_EXPIRED"))
            self.assertEqual(await self.refused_status(b.push_url(), [("Cookie", "JSESSIONID=" + expired_cookie)]), 401)
            # Cookies the platform never issued, or of a session that never logged in, stay 403.
            for name, cookie in [("unknown", "0" * 32), ("no login", never_logged_in.session_cookie())]:
                with self.subTest(name):
                    self.assertEqual(await self.refused_status(b.push_url(), [("Cookie", "JSESSIONID=" + cookie)]), 403)
            await kept.close()

            # A fresh login works at once.
            b.landing()
            self.assertTrue(b.login().json()["loginInfoTO"]["successful"])
            again = await h.Push.open(b)
            await again.collect({"ACCOUNTS"})
            self.assertEqual(b.api("PUT", "/api/marketdata", body={"symbolsToAdd": ["ACME"]}).status, 200)

            # Without push=keep the ended sessions' push connections are closed.
            self.assertEqual(sim.control("POST", "/expire-sessions").json(), {"expired": 1})
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                for _ in range(200):
                    await again.frame()
        finally:
            sim.close()

    async def test_frames_use_tracked_lengths_and_start_with_the_tracking_id(self):
        b = self.logged_in()
        push = await h.Push.open(b)
        try:
            first = push.frames[0]
            self.assertRegex(push.tracking_id, h.UUID_RE)
            self.assertEqual(push.heartbeat_ms, 300)
            self.assertEqual(first, "%d|%s|300|X|" % (len(push.tracking_id + "|300|X|"), push.tracking_id))
            # The first burst: the account's data, then the account list, then the locate desk.
            burst = await push.collect({"ACCOUNTS", "POSITIONS", "ORDERS", "ACCOUNT_METRICS", "INSTRUMENTS",
                                        "SHORT_LOCATE_DESTINATIONS"})
            for frame in push.frames[1:]:
                for message in h.split_tracked(frame):  # raises on any length that does not match
                    envelope = json.loads(message)
                    self.assertEqual(set(envelope), {"type", "accountId", "body"})
            accounts = burst["ACCOUNTS"]["body"]
            self.assertEqual(accounts["currentAccount"]["id"], "DX-PAPER-01")
            self.assertIs(accounts["currentAccount"]["paperMoney"], True)
            self.assertEqual([(a["id"], a["paperMoney"]) for a in accounts["availableAccounts"]],
                             [("DX-PAPER-01", True), ("DX-LIVE-01", False)])
            positions = burst["POSITIONS"]
            self.assertEqual(positions["accountId"], "DX-PAPER-01")
            self.assertEqual(sorted((p["symbol"], p["quantity"]) for p in positions["body"]),
                             [("ACME", 100.0), ("GLBX", -200.0)])
            for p in positions["body"]:
                self.assertEqual(p["uid"], p["positionKey"]["positionCode"])
                self.assertIsInstance(p["positionKey"]["instrumentId"], int)
            self.assertEqual(burst["ORDERS"]["body"], [])
            instruments = {i["symbol"]: i for i in burst["INSTRUMENTS"]["body"]}
            self.assertEqual(set(instruments), {"ACME", "GLBX"})
            self.assertEqual(instruments["ACME"]["id"], 3001)
            self.assertTrue(all(isinstance(v, str) for v in instruments["ACME"]["additionalFields"].values()))
            self.assertEqual(burst["SHORT_LOCATE_DESTINATIONS"]["body"], {"destinationCodes": ["LOCATE-A", "LOCATE-B"]})
            metrics = [m for f in push.frames[1:] for m in map(json.loads, h.split_tracked(f)) if m["type"] == "ACCOUNT_METRICS"]
            self.assertEqual(sorted(m["accountId"] for m in metrics), ["DX-LIVE-01", "DX-PAPER-01"])
            paper = [m["body"]["allMetrics"] for m in metrics if m["accountId"] == "DX-PAPER-01"][0]
            for key in ["availableFunds", "openPl", "equity", "initialMargin", "maintenanceMargin", "netLiquidation",
                        "cashWithoutLoan", "stockBuyingPower", "settledFunds", "dayClosedPl", "dayNetPl", "dayOpenPl"]:
                self.assertIsInstance(paper[key], float, key)
            # Positions, orders and metrics come before the account list that names the current account.
            order = [json.loads(m)["type"] for f in push.frames[1:] for m in h.split_tracked(f)]
            self.assertLess(order.index("POSITIONS"), order.index("ACCOUNTS"))
        finally:
            await push.close()

    async def test_idle_connections_get_heartbeats(self):
        b = self.logged_in()
        push = await h.Push.open(b)
        try:
            await push.collect({"SHORT_LOCATE_DESTINATIONS"})
            heartbeats = 0
            while heartbeats < 2:
                frame = await push.frame()
                if frame == "1|X":
                    heartbeats += 1
        finally:
            await push.close()

    async def test_without_tracked_sizes_messages_are_bare(self):
        b = self.logged_in()
        push = await h.Push.open(b, track="false")
        try:
            self.assertRegex(push.tracking_id, h.UUID_RE)
            frame = await push.frame()
            self.assertTrue(frame.startswith("{"), frame[:80])
        finally:
            await push.close()

    async def test_a_tracking_id_is_taken_back_only_by_its_own_session(self):
        b = self.logged_in()
        push = await h.Push.open(b)
        first_id = push.tracking_id
        await push.close()
        again = await h.Push.open(b, tracking=first_id)
        self.assertEqual(again.tracking_id, first_id)
        # While it is in use, a second connection gets an id of its own.
        second = await h.Push.open(b, tracking=first_id)
        self.assertNotEqual(second.tracking_id, first_id)
        other = self.logged_in()
        stranger = await h.Push.open(other, tracking=first_id)
        self.assertNotEqual(stranger.tracking_id, first_id)
        for p in (again, second, stranger):
            await p.close()
        # Every id the session holds is good for its API requests; the other session's is not.
        b.tracking_id = first_id
        self.assertEqual(b.api("GET", "/api/suggest", query={"text": "AC"}).status, 200)
        self.assertEqual(b.api("GET", "/api/suggest", query={"text": "AC"}, tracking_id=stranger.tracking_id).status, 403)


if __name__ == "__main__":
    h.parse_args()
    unittest.main()
