#!/usr/bin/python3
"""An independent WebSocket server (python3-websockets) for the client's interop tests.

Prints "PORT <n>" once it listens on 127.0.0.1, then serves by request path:
  /headers       sends the upgrade request's headers in wire order, one "Name: value" a line
  /echo          sends every message back as it came
  /fragments     sends one text message in three fragments
  /big           sends one 70 000-byte text message in a single frame
  /ping          pings three times, waits for each pong, then sends "pongs 3"
  /hold          stays silent until the client sends "release", then sends "released"
  /close?code=&reason=   closes with that code and reason
  /report-close  waits for the client to close and prints "CLOSED <code> <reason>"
  /redirect/<n>/<path>   answers 302 to /redirect/<n-1>/<path>, and at 0 serves <path>
  /abs-redirect/<path>   answers 302 with an absolute URL to /<path>
  /downgrade/<path>      answers 302 to ws://.../<path>, whatever the scheme
"""
import argparse
import asyncio
import http
import ssl
import sys
import urllib.parse

import websockets

PORT = 0
SECURE = False


def route(path):
    parsed = urllib.parse.urlsplit(path)
    parts = parsed.path.split("/")
    # /redirect/0/<rest> serves <rest>
    if len(parts) > 3 and parts[1] == "redirect" and parts[2] == "0":
        return "/" + "/".join(parts[3:]), urllib.parse.parse_qs(parsed.query)
    return parsed.path, urllib.parse.parse_qs(parsed.query)


async def process_request(path, headers):
    parsed = urllib.parse.urlsplit(path)
    parts = parsed.path.split("/")
    query = ("?" + parsed.query) if parsed.query else ""
    if len(parts) > 3 and parts[1] == "redirect" and parts[2] != "0":
        left = int(parts[2]) - 1
        target = "/redirect/%d/%s%s" % (left, "/".join(parts[3:]), query)
        return http.HTTPStatus.FOUND, [("Location", target)], b""
    if len(parts) > 2 and parts[1] == "abs-redirect":
        scheme = "wss" if SECURE else "ws"
        target = "%s://127.0.0.1:%d/%s%s" % (scheme, PORT, "/".join(parts[2:]), query)
        return http.HTTPStatus.FOUND, [("Location", target)], b""
    if len(parts) > 2 and parts[1] == "downgrade":
        target = "ws://127.0.0.1:%d/%s%s" % (PORT, "/".join(parts[2:]), query)
        return http.HTTPStatus.FOUND, [("Location", target)], b""
    return None


async def handler(ws):
    path, query = route(ws.path)
    if path == "/headers":
        await ws.send("\n".join("%s: %s" % (n, v) for n, v in ws.request_headers.raw_items()))
        await ws.wait_closed()
    elif path == "/echo":
        async for message in ws:
            await ws.send(message)
    elif path == "/fragments":
        await ws.send(["alpha-", "beta-", "gamma"])
        await ws.wait_closed()
    elif path == "/big":
        await ws.send("".join(chr(ord("a") + i % 26) for i in range(70000)))
        await ws.wait_closed()
    elif path == "/ping":
        for i in range(3):
            waiter = await ws.ping(("hb%d" % i).encode())
            await asyncio.wait_for(waiter, 10)
        await ws.send("pongs 3")
        await ws.wait_closed()
    elif path == "/hold":
        async for message in ws:
            if message == "release":
                await ws.send("released")
    elif path == "/close":
        code = int(query.get("code", ["1000"])[0])
        reason = query.get("reason", [""])[0]
        await ws.close(code, reason)
    elif path == "/report-close":
        await ws.wait_closed()
        print("CLOSED %s %s" % (ws.close_code, ws.close_reason), flush=True)
    else:
        await ws.close(4404, "no such path")


async def main():
    global PORT, SECURE
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ping-interval", type=float, default=None)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        SECURE = True
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=process_request,
                                ping_interval=args.ping_interval, ping_timeout=10, max_size=1 << 20) as server:
        PORT = server.sockets[0].getsockname()[1]
        print("PORT %d" % PORT, flush=True)
        await asyncio.sleep(args.lifetime)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
    sys.exit(0)
