"""The simulator with a certificate: https for the requests and wss for the push channel, checked
with curl and python3-websockets trusting only that certificate."""

import os
import subprocess
import unittest

import dxsim_harness as h


class Tls(h.AsyncTest):
    @classmethod
    def setUpClass(cls):
        cls.certs = h.tempfile.TemporaryDirectory(prefix="dxsim-tls-")
        cls.cert, cls.key = h.make_certificate(cls.certs.name)
        cls.sim = h.Dxsim("--tick-ms", "0", "--tls-cert", cls.cert, "--tls-key", cls.key)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()
        cls.certs.cleanup()

    async def test_https_and_wss(self):
        b = h.Browser(self.sim, scheme="https", curl_extra=["--cacert", self.cert])
        r = b.landing()
        self.assertEqual(r.status, 200, r)
        session = [c for c in r.header_values("Set-Cookie") if c.startswith("JSESSIONID=")][0]
        self.assertIn("; Secure", session)
        self.assertTrue(b.login().json()["loginInfoTO"]["successful"])
        push = await h.Push.open(b, ssl_context=h.tls_context(self.cert))
        try:
            accounts = await push.wait_for(lambda m: m["type"] == "ACCOUNTS")
            self.assertEqual(accounts["body"]["currentAccount"]["id"], "DX-PAPER-01")
            self.assertEqual(b.api("GET", "/api/suggest", query={"text": "GL"}).json()["suggests"][0]["name"], "GLBX")
        finally:
            await push.close()

    async def test_plain_http_on_the_tls_port_is_dropped(self):
        done = subprocess.run(["curl", "-sS", "--max-time", "5", "http://127.0.0.1:%d/" % self.sim.port],
                              capture_output=True, text=True, timeout=h.WAIT_S)
        self.assertNotEqual(done.returncode, 0)
        untrusted = subprocess.run(["curl", "-sS", "--max-time", "5", "https://127.0.0.1:%d/" % self.sim.port],
                                   capture_output=True, text=True, timeout=h.WAIT_S)
        self.assertNotEqual(untrusted.returncode, 0)  # a self-signed certificate is not trusted by default
        b = h.Browser(self.sim, scheme="https", curl_extra=["--cacert", self.cert])
        self.assertEqual(b.landing().status, 200)


if __name__ == "__main__":
    h.parse_args()
    unittest.main()
