"""The HTTP side of the simulator through the curl command line: landing page, login, the
session and CSRF checks, unknown paths and methods, and a platform served under a base path."""

import json
import re
import unittest

import dxsim_harness as h


class LandingAndLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = h.Dxsim("--tick-ms", "0")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_landing_page_carries_the_csrf_token_and_session_cookies(self):
        b = h.Browser(self.sim)
        r = b.landing()
        self.assertEqual(r.status, 200)
        self.assertTrue(r.header_values("Content-Type")[0].startswith("text/html"))
        self.assertRegex(b.csrf, r"^[0-9a-f]{40}$")
        cookies = r.header_values("Set-Cookie")
        session = [c for c in cookies if c.startswith("JSESSIONID=")]
        self.assertEqual(len(session), 1, cookies)
        attributes = [a.strip() for a in session[0].split(";")[1:]]
        self.assertEqual(attributes, ["Path=/", "HttpOnly", "SameSite=Lax"])  # no Secure over plain http
        self.assertTrue(any(c.startswith("locale=") and "Max-Age=31536000" in c for c in cookies), cookies)

        # The same browser coming back keeps its session and token.
        token = b.csrf
        again = b.landing()
        self.assertEqual(b.csrf, token)
        self.assertFalse([c for c in again.header_values("Set-Cookie") if c.startswith("JSESSIONID=")])
        # Another browser gets another session and token.
        other = h.Browser(self.sim)
        other.landing()
        self.assertNotEqual(other.csrf, token)

    def test_login_checks_the_credentials(self):
        cases = [
            ("demo", "wrong", False),
            ("nobody", "demo-pass", False),
            ("demo", "", False),
            ("demo", "demo-pass", True),
        ]
        for username, password, successful in cases:
            with self.subTest(username=username, password=password):
                b = h.Browser(self.sim)
                b.landing()
                r = b.login(username, password)
                self.assertEqual(r.status, 200, r)
                info = r.json()["loginInfoTO"]
                self.assertIs(info["successful"], successful)
                renewed = [c for c in r.header_values("Set-Cookie") if c.startswith("JSESSIONID=")]
                self.assertEqual(len(renewed), 1 if successful else 0)
                if successful:
                    self.assertEqual(info["username"], "demo")
                    self.assertEqual(info["accountId"], "DX-PAPER-01")

    def test_login_refuses_requests_it_cannot_use(self):
        no_session = h.curl("POST", self.sim.base() + "/api/auth/login",
                            body='{"password":"demo-pass","username":"demo"}',
                            headers=[("Content-Type", "application/json; charset=UTF-8")])
        self.assertEqual(no_session.status, 403)
        b = h.Browser(self.sim)
        b.landing()
        for body in ["not json", "[1,2]", '{"username":"demo"}', '{"username":"demo","password":7}']:
            with self.subTest(body=body):
                r = h.curl("POST", b.base + "/api/auth/login", body=body, cookie_jar=b.jar,
                           headers=[("Content-Type", "application/json; charset=UTF-8")])
                self.assertEqual(r.status, 400, r)
                self.assertEqual(r.json()["errorCode"], "BAD_REQUEST")

    def test_the_login_renews_the_session_cookie(self):
        b = h.Browser(self.sim)
        b.landing()
        before = b.session_cookie()
        self.assertEqual(b.login().status, 200)
        after = b.session_cookie()
        self.assertNotEqual(before, after)
        switch = "/api/accounts/switch?accountId=DX-LIVE-01"
        stale = h.curl("POST", b.base + switch, headers=[("Cookie", "JSESSIONID=" + before), ("X-CSRF-Token", b.csrf)])
        self.assertEqual(stale.status, 403)
        fresh = h.curl("POST", b.base + switch, headers=[("Cookie", "JSESSIONID=" + after), ("X-CSRF-Token", b.csrf)])
        self.assertEqual(fresh.status, 200, fresh)
        # Several Cookie headers (a browser's own and a cookie store's) are all looked at.
        both = h.curl("POST", b.base + switch, headers=[("Cookie", "JSESSIONID=" + before), ("Cookie", "JSESSIONID=" + after),
                                                       ("X-CSRF-Token", b.csrf)])
        self.assertEqual(both.status, 200, both)

    def test_account_switch_needs_session_and_csrf_token(self):
        b = h.Browser(self.sim)
        b.landing()
        b.login()
        logged_out = h.Browser(self.sim)
        logged_out.landing()  # a session, but no login
        path = "/api/accounts/switch?accountId=DX-LIVE-01"
        cases = [
            ("no cookie", lambda: h.curl("POST", b.base + path, headers=[("X-CSRF-Token", b.csrf)]), 403),
            ("wrong token", lambda: b.api("POST", path, csrf="0" * 40), 403),
            ("empty token", lambda: b.api("POST", path, csrf=""), 403),
            ("no token header", lambda: h.curl("POST", b.base + path, cookie_jar=b.jar), 403),
            ("not logged in", lambda: logged_out.api("POST", path), 403),
            ("another session's token", lambda: b.api("POST", path, csrf=logged_out.csrf), 403),
            ("foreign account", lambda: b.api("POST", "/api/accounts/switch?accountId=DX-LIVE-02"), 403),
            ("no account", lambda: b.api("POST", "/api/accounts/switch"), 400),
            ("right token", lambda: b.api("POST", path), 200),
        ]
        for name, call, status in cases:
            with self.subTest(name):
                r = call()
                self.assertEqual(r.status, status, r)
                if status == 403:
                    self.assertEqual(r.json()["errorCode"], "FORBIDDEN")
        self.assertEqual(b.api("POST", path).json(), {"accountId": "DX-LIVE-01"})

    def test_api_requests_need_the_push_channel_tracking_id(self):
        b = h.Browser(self.sim)
        b.landing()
        b.login()
        for tracking in ["", "0", "7a3bd9d0-5d83-4a1e-aa07-fb6fb4798521"]:
            with self.subTest(tracking=tracking):
                r = b.api("GET", "/api/suggest", query={"text": "AC"}, tracking_id=tracking)
                self.assertEqual(r.status, 403, r)
                self.assertIn("tracking", r.json()["description"])

    def test_unknown_paths_and_methods(self):
        b = h.Browser(self.sim)
        b.landing()
        anonymous = h.curl("GET", self.sim.base() + "/api/no/such/thing")
        self.assertEqual(anonymous.status, 403)  # nothing under /api/ is revealed before a login
        b.login()
        cases = [
            ("GET", "/api/no/such/thing", 404),
            ("GET", "/favicon.ico", 404),
            ("POST", "/", 405),
            ("GET", "/client/connector", 400),  # not an upgrade
            ("PATCH", "/api/accounts/switch", 405),
        ]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                r = b.api(method, path)
                self.assertEqual(r.status, status, r)
        self.assertEqual(b.api("PATCH", "/api/accounts/switch").header_values("Allow"), ["POST"])

    def test_every_request_is_logged_with_its_headers_in_order(self):
        b = h.Browser(self.sim)
        b.landing()
        r = h.curl("POST", b.base + "/api/auth/login", body='{"password":"demo-pass","username":"demo"}', cookie_jar=b.jar,
                   headers=[("Content-Type", "application/json; charset=UTF-8"), ("X-Zeta", "1"), ("X-Alpha", "2")])
        self.assertEqual(r.status, 200)
        logged = [e for e in self.sim.log_entries() if e["kind"] == "request" and e["path"] == "/api/auth/login"
                  and ["X-Zeta", "1"] in e["headers"]]
        self.assertEqual(len(logged), 1)
        names = [n for n, _ in logged[0]["headers"]]
        self.assertLess(names.index("Content-Type"), names.index("X-Zeta"))
        self.assertLess(names.index("X-Zeta"), names.index("X-Alpha"))
        self.assertEqual(logged[0]["method"], "POST")
        self.assertEqual(json.loads(logged[0]["body"]), {"password": "demo-pass", "username": "demo"})
        answers = [e for e in self.sim.log_entries() if e["kind"] == "response" and e["conn"] == logged[0]["conn"]]
        self.assertTrue(any('"successful":true' in e["body"] for e in answers))


class Compression(unittest.TestCase):
    def test_answers_are_gzipped_for_clients_that_take_it(self):
        sim = h.Dxsim("--tick-ms", "0", "--gzip-min-bytes", "100", control=False)
        self.addCleanup(sim.close)
        plain_sim = h.Dxsim("--tick-ms", "0", "--no-gzip", control=False)
        self.addCleanup(plain_sim.close)
        cases = [(sim, ["--compressed"], "gzip"), (sim, [], None), (plain_sim, ["--compressed"], None)]
        for server, extra, encoding in cases:
            with self.subTest(extra=extra, encoding=encoding):
                b = h.Browser(server, curl_extra=extra)
                r = b.landing()
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header_values("Content-Encoding"), [encoding] if encoding else [])
                self.assertRegex(b.csrf, r"^[0-9a-f]{40}$")  # curl decoded what it asked for
                self.assertEqual(r.header_values("Vary"), ["Accept-Encoding"] if encoding else [])
        small = h.Browser(sim, curl_extra=["--compressed"])
        small.landing()
        self.assertEqual(small.login("demo", "wrong").header_values("Content-Encoding"), [])  # under 100 bytes


class BasePath(unittest.TestCase):
    def test_platform_under_a_base_path(self):
        sim = h.Dxsim("--tick-ms", "0", "--base-path", "/trade", control=False)
        try:
            b = h.Browser(sim, base_path="/trade")
            self.assertEqual(b.landing().status, 200)
            self.assertTrue(b.csrf)
            self.assertEqual(b.login().json()["loginInfoTO"]["successful"], True)
            self.assertEqual(h.curl("GET", sim.base() + "/").status, 404)
            self.assertEqual(h.curl("GET", sim.base() + "/api/auth/login").status, 404)
            self.assertEqual(h.curl("GET", sim.base() + "/trade").status, 200)
            cookie = [c for c in b.landing().header_values("Set-Cookie") if c.startswith("locale")]
            self.assertTrue(cookie)
        finally:
            sim.close()


if __name__ == "__main__":
    h.parse_args()
    unittest.main()
