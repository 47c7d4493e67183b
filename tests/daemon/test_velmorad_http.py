#!/usr/bin/python3
"""velmorad's HTTP API and web page: curl and a WebSocket client against the daemon on a
throw-away port tree, and the page in headless Chromium.

    test_velmorad_http.py VELMORAD_FAKEPORT [unittest arguments]
"""
import base64
import datetime
import grp
import http.client
import json
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websocket  # python3-websocket

import test_velmorad as base
from test_velmorad import BASE, Fixture, free_port, holds_throughout, wait_until

TOKEN = "7f3c9a1e5b2d4c6e8a0f1b3d5c7e9a2b"


def close_code(ws):
    """The code of the close frame the server sends, skipping any message before it."""
    while True:
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(data[:2], "big")


def protocol_for(token):
    """The subprotocol in which the page carries its token."""
    return "velmora.token." + base64.urlsafe_b64encode(token.encode()).decode().rstrip("=")


def connect_from(source, port, timeout=30):
    """A TCP connection to the daemon from one of loopback's many addresses."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


class Flood(threading.Thread):
    """Silent connections from many addresses, each opened again as soon as the daemon closes it."""

    def __init__(self, port, sources, per_source=4):
        super().__init__(daemon=True)
        self.port, self.sources, self.per_source = port, sources, per_source
        self.connects = self.closed = 0
        self.stopping = threading.Event()

    def run(self):
        selector = selectors.DefaultSelector()

        def open_one(source):
            s = socket.socket()
            s.setblocking(False)
            s.bind((source, 0))
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            selector.register(s, selectors.EVENT_READ, source)
            self.connects += 1

        for source in self.sources:
            for _ in range(self.per_source):
                open_one(source)
        while not self.stopping.is_set():
            for key, _ in selector.select(0.05):
                try:
                    if key.fileobj.recv(1):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                selector.unregister(key.fileobj)
                key.fileobj.close()
                self.closed += 1
                open_one(key.data)
        for key in list(selector.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.stopping.set()
        self.join(10)


class HttpFixture(Fixture):
    def url(self, path):
        return f"http://127.0.0.1:{self.http_port}{path}"

    def curl(self, method, path, body=None, headers=(), content_type="application/json", extra=()):
        """(status, parsed JSON or text) of one request made with curl."""
        args = ["curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code}", "-X", method, *extra]
        if content_type:
            args += ["-H", f"Content-Type: {content_type}"]
        for header in headers:
            args += ["-H", header]
        if body is not None:
            args += ["--data-binary", body if isinstance(body, str) else json.dumps(body)]
        out = subprocess.run(args + [self.url(path)], capture_output=True, text=True, timeout=60).stdout
        text, _, status = out.rpartition("\n")
        try:
            return int(status), json.loads(text)
        except ValueError:
            return int(status), text

    def token_file(self, mode=0o600, text=TOKEN, name="http-token", group=None):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, mode)
        if group is not None:
            os.chown(path, -1, group)
        return path

    def read_by_daemon(self, connection):
        """Whether the daemon has read all that was sent on the connection: its end of it has
        nothing left in its receive queue."""
        ours = connection.getsockname()[1]
        with open("/proc/net/tcp") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
                if (local, remote) == (self.http_port, ours):
                    return int(fields[4].split(":")[1], 16) == 0
        return False

    def start_http(self, **config):
        self.start_daemon(**config)
        wait_until(lambda: "serving HTTP" in self.log(), what="the HTTP server")


class TestApi(HttpFixture):
    def test_routes(self):
        self.set_register(632, 0x40)
        self.start_http(ports='[port.lpt1]\nport = "lpt1"\nnames = ["Pump", "Gate"]\n[port.lpt2]\nport = "lpt2"\n')
        status, ports = self.curl("GET", "/api/v1/ports")
        self.assertEqual(status, 200)
        for port in ports:  # since when the daemon knows the status, by its own clock
            self.assertRegex(port.pop("status_since"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(ports, [{"name": "lpt1", "port": "lpt1", "status": "online", "byte": 0, "error": None},
                                 {"name": "lpt2", "port": "lpt2", "status": "online", "byte": 64, "error": None}])
        status, port = self.curl("GET", "/api/v1/ports/lpt1")
        self.assertEqual(port["relays"][:2], [{"channel": 1, "name": "Pump", "on": False},
                                              {"channel": 2, "name": "Gate", "on": False}])
        self.assertEqual(port["relays"][7], {"channel": 8, "name": "Channel 8", "on": False})
        cases = [  # method, path, body, address, byte read back afterwards
            ("PUT", "/api/v1/ports/lpt1/relays/3", {"on": True}, 888, 0x04),
            ("PUT", "/api/v1/ports/lpt1/relays/3", {"on": False}, 888, 0x00),
            ("POST", "/api/v1/ports/lpt1/relays/1/toggle", None, 888, 0x01),
            ("PUT", "/api/v1/ports/lpt1/byte", {"value": 90}, 888, 90),
            ("PUT", "/api/v1/ports/lpt1/byte", {"value": 255, "mask": 15}, 888, 0x5F),
            ("PUT", "/api/v1/ports/lpt2/relays/8", {"on": True}, 632, 0xC0),
        ]
        for method, path, body, address, byte in cases:
            with self.subTest(method=method, path=path, body=body):
                before = len(self.writes())
                status, answer = self.curl(method, path, body)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["byte"], byte)
                self.assertEqual([r["on"] for r in answer["relays"]], [bool(byte >> i & 1) for i in range(8)])
                self.assertEqual(self.writes()[before:], [f"{address} 0x{byte:02x}"])
        # A pulse: on now, off by another read-modify-write after its time.
        status, answer = self.curl("POST", "/api/v1/ports/lpt1/relays/6/pulse", {"ms": 300})
        self.assertEqual((status, answer["byte"]), (200, 0x7F))
        wait_until(lambda: self.register(888) == 0x5F, what="the pulse's end")

    def test_bad_requests_write_nothing(self):
        self.start_http()
        big = json.dumps({"value": 1, "padding": "x" * 5000})
        cases = [  # method, path, body, extra curl arguments / content type, status
            ("PUT", "/api/v1/ports/lpt1/byte", "{not json", None, 400),
            ("PUT", "/api/v1/ports/lpt1/byte", {"value": 256}, None, 400),
            ("PUT", "/api/v1/ports/lpt1/byte", {"value": -1}, None, 400),
            ("PUT", "/api/v1/ports/lpt1/byte", {"value": "90"}, None, 400),
            ("PUT", "/api/v1/ports/lpt1/byte", {"value": 1, "mask": 256}, None, 400),
            ("PUT", "/api/v1/ports/lpt1/byte", big, None, 413),
            ("PUT", "/api/v1/ports/lpt1/relays/9", {"on": True}, None, 404),
            ("PUT", "/api/v1/ports/lpt1/relays/0", {"on": True}, None, 404),
            ("PUT", "/api/v1/ports/lpt1/relays/1", {"on": "yes"}, None, 400),
            ("PUT", "/api/v1/ports/lpt1/relays/1", {"on": True}, "text/plain", 415),
            ("POST", "/api/v1/ports/lpt1/relays/1/toggle", None, "application/x-www-form-urlencoded", 415),
            ("POST", "/api/v1/ports/lpt1/relays/1/pulse", {"ms": 0}, None, 400),
            ("POST", "/api/v1/ports/lpt1/relays/1/pulse", {"ms": 60001}, None, 400),
            ("PUT", "/api/v1/ports/lpt9/byte", {"value": 1}, None, 404),
            ("DELETE", "/api/v1/ports/lpt1/relays/1", None, None, 405),
            ("GET", "/api/v1/ports/lpt1/byte", None, None, 405),
            ("POST", "/api/v1/ports", None, None, 405),
            ("GET", "/../etc/passwd", None, None, 404),
            ("GET", "/api/v1/ports/../../../etc/passwd", None, None, 404),
            ("GET", "/%2e%2e/%2e%2e/etc/passwd", None, None, 404),
            ("GET", "/api/v1/ports/lpt1/relays/1/../../byte", None, None, 404),
            ("GET", "/app.js/../../etc/passwd", None, None, 404),
            ("PUT", "/api/v1/ports/lpt1/byte", {"value": 1}, ["-H", "X-Big: " + "y" * 9000], 431),
            ("PUT", "/api/v1/ports/lpt1/byte", {"value": 1}, ["-H", "Host: attacker.example"], 421),
        ]
        for method, path, body, extra, status in cases:
            with self.subTest(method=method, path=path, extra=str(extra)[:40]):
                content_type = extra if isinstance(extra, str) else "application/json"
                got, answer = self.curl(method, path, body, content_type=content_type,
                                        extra=extra if isinstance(extra, list) else ())
                self.assertEqual(got, status, answer)
                self.assertIsInstance(answer, dict)
                self.assertTrue(answer["error"])
        self.assertEqual(self.writes(), [])
        self.assertEqual(self.curl("GET", "/api/v1/ports/lpt1")[0], 200)  # still serving

    def test_port_failure_is_503_with_the_sentence(self):
        self.start_http()
        open(os.path.join(self.root, "fail"), "w").close()
        status, answer = self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": True})
        self.assertEqual(status, 503)
        self.assertEqual(answer["error"], f"Cannot read from LPT 1 (0x378): {self.root}/port: Input/output error. "
                                          "Check the port's card and cable; the next command tries again.")
        os.remove(os.path.join(self.root, "fail"))
        self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": True})[0], 200)

    def test_a_port_never_read_is_no_guess(self):
        # The port fails from the start: its byte was never read, so no relay is on or off.
        open(os.path.join(self.root, "fail"), "w").close()
        started = time.time()
        self.start_http()
        status, port = self.curl("GET", "/api/v1/ports/lpt1")
        self.assertEqual((status, port["status"], port["byte"]), (200, "offline", None))
        self.assertEqual([relay["on"] for relay in port["relays"]], [None] * 8)
        since = datetime.datetime.fromisoformat(port["status_since"].replace("Z", "+00:00")).timestamp()
        self.assertTrue(started - 1 <= since <= time.time(), (started, since))  # the daemon's own clock
        self.assertEqual(self.curl("GET", "/api/v1/ports/lpt1/relays/3")[1]["on"], None)
        events = websocket.create_connection(f"ws://127.0.0.1:{self.http_port}/api/v1/events", timeout=30)
        self.assertEqual([relay["on"] for relay in json.loads(events.recv())["relays"]], [None] * 8)
        events.close()

    def test_media_types_as_rfc_9110_compares_them(self):
        self.start_http()
        cases = [  # Content-Type, status: type and subtype in any case, exact, parameters allowed
            ("application/json", 200),
            ("APPLICATION/JSON", 200),
            ("Application/Json; charset=UTF-8", 200),
            ("application/json ; charset=utf-8", 200),
            ("application/json;", 200),
            ("application/jsonx", 415),
            ("application/json-seq", 415),
            ("application/merge-patch+json", 415),
            ("application/json, text/plain", 415),
            ("application / json", 415),
            ("text/plain; application/json", 415),
            ("text/plain", 415),
            ("application/x-www-form-urlencoded", 415),
            ("multipart/form-data; boundary=x", 415),
        ]
        written = 0
        for content_type, status in cases:
            with self.subTest(content_type=content_type):
                got, answer = self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": written % 2 == 0},
                                        content_type=content_type)
                self.assertEqual(got, status, answer)
                written += got == 200
        self.assertEqual(len(self.writes()), written)

    def test_twenty_clients_at_once(self):
        self.start_http(ports='[port.a]\nport = "lpt1"\n[port.b]\nport = "lpt2"\n[port.c]\nport = "0x3bc"\n')
        # Client k owns one channel: the even ones toggle 50 times (off at the end), the odd ones
        # toggle 49 times and then switch on (on at the end). 1,000 requests, one write each.
        channels = [(port, n) for port in "abc" for n in range(1, 9)][:20]
        failures = []

        def client(k):
            port, n = channels[k]
            connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
            headers = {"Content-Type": "application/json"}
            for i in range(50):
                if k % 2 and i == 49:
                    connection.request("PUT", f"/api/v1/ports/{port}/relays/{n}", '{"on":true}', headers)
                else:
                    connection.request("POST", f"/api/v1/ports/{port}/relays/{n}/toggle", "", headers)
                response = connection.getresponse()
                response.read()
                if response.status != 200:
                    failures.append(response.status)

        threads = [threading.Thread(target=client, args=(k,)) for k in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(self.writes()), 1000)
        expected = {"a": 0, "b": 0, "c": 0}
        for k, (port, n) in enumerate(channels):
            if k % 2:
                expected[port] |= 1 << (n - 1)
        self.assertEqual((self.register(888), self.register(632), self.register(956)),
                         (expected["a"], expected["b"], expected["c"]))

    def test_events(self):
        self.start_http()
        events = websocket.create_connection(f"ws://127.0.0.1:{self.http_port}/api/v1/events", timeout=30)
        first = [json.loads(events.recv()) for _ in range(2)]
        self.assertEqual([p["name"] for p in first], ["lpt1", "lpt2"])
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")  # from MQTT
        self.assertEqual(json.loads(events.recv())["byte"], 2)
        self.set_register(632, 0x81)  # from another program, seen by the poll
        self.assertEqual(json.loads(events.recv())["byte"], 0x81)
        events.close()
        # A page of another site may not listen in.
        with self.assertRaises(websocket.WebSocketBadStatusException):
            websocket.create_connection(f"ws://127.0.0.1:{self.http_port}/api/v1/events", timeout=30,
                                        origin="http://attacker.example")
        # Stopped with a page still listening and a request half sent: a clean exit.
        listening = websocket.create_connection(f"ws://127.0.0.1:{self.http_port}/api/v1/events", timeout=30)
        half = socket.create_connection(("127.0.0.1", self.http_port))
        half.sendall(b"GET /api/v1/ports HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        wait_until(lambda: self.read_by_daemon(half), what="the half request read")
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(60), 0)
        listening.close()
        half.close()


class TestToken(HttpFixture):
    def test_token(self):
        self.http_port = free_port()
        self.start_http(http=f'listen = "127.0.0.1:{self.http_port}"\ntoken_file = "{self.token_file()}"')
        body = {"on": True}
        for headers, status in [((), 401), (("Authorization: Bearer wrong",), 401),
                                ((f"Authorization: Bearer {TOKEN}x",), 401), ((f"Authorization: {TOKEN}",), 401),
                                ((f"Authorization: Bearer {TOKEN}",), 200)]:
            with self.subTest(headers=headers):
                self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/1", body, headers=headers)[0], status)
        self.assertEqual(self.writes(), ["888 0x01"])
        self.assertNotIn(TOKEN, self.log())
        self.assertEqual(self.curl("GET", "/")[0], 200)  # the page itself asks for the token
        # The WebSocket's first message must be the token; before it nothing is told.
        url = f"ws://127.0.0.1:{self.http_port}/api/v1/events"
        events = websocket.create_connection(url, timeout=30)
        events.send(json.dumps({"token": "wrong"}))
        with self.assertRaises((websocket.WebSocketConnectionClosedException, websocket.WebSocketProtocolException)):
            while True:
                message = events.recv()
                self.assertFalse(message.startswith("{"), message)
        events = websocket.create_connection(url, timeout=30)
        events.send(json.dumps({"token": TOKEN}))
        self.assertEqual(json.loads(events.recv())["name"], "lpt1")
        # With the upgrade itself: as a page does (a subprotocol), or with the header; the state
        # comes at once, and only the plain subprotocol is named back.
        for how in ({"subprotocols": ["velmora", protocol_for(TOKEN)]},
                    {"header": [f"Authorization: Bearer {TOKEN}"]}):
            with self.subTest(upgrade=str(how)[:20]):
                events = websocket.create_connection(url, timeout=30, **how)
                self.assertEqual(json.loads(events.recv())["name"], "lpt1")
                self.assertEqual(events.getsubprotocol(), "velmora" if "subprotocols" in how else None)
                events.close()
        for how in ({"subprotocols": ["velmora", protocol_for(TOKEN + "x")]},
                    {"subprotocols": ["velmora", "velmora.token.!!"]},
                    {"header": ["Authorization: Bearer wrong"]}):
            with self.subTest(wrong=str(how)[:40]):
                events = websocket.create_connection(url, timeout=30, **how)
                self.assertEqual(close_code(events), 4003)

    def test_wrong_tokens_are_limited_per_address_and_logged_once(self):
        self.http_port = free_port()
        self.start_http(http=f'listen = "127.0.0.1:{self.http_port}"\ntoken_file = "{self.token_file()}"')
        guesser = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30, source_address=("127.0.0.9", 0))

        def get(connection, token):
            connection.request("GET", "/api/v1/ports/lpt1", headers={"Authorization": f"Bearer {token}"})
            response = connection.getresponse()
            response.read()
            return response.status, response.getheader("Retry-After")

        # A burst of 10 wrong ones is told 401 (a little more comes back while they are sent),
        # then 429 with Retry-After.
        answers = []
        for i in range(40):
            answers.append(get(guesser, f"{i:032x}"))
            if answers[-1][0] == 429:
                break
        self.assertEqual(answers[-1], (429, "1"))
        self.assertGreaterEqual(len(answers) - 1, 10)
        self.assertEqual(set(answers[:-1]), {(401, None)})
        # The right token is served from there all the same, over HTTP and the WebSocket; another
        # address has its own allowance.
        self.assertEqual(get(guesser, TOKEN), (200, None))
        events = websocket.create_connection(f"ws://127.0.0.1:{self.http_port}/api/v1/events", timeout=30,
                                             socket=connect_from("127.0.0.9", self.http_port),
                                             subprotocols=["velmora", protocol_for(TOKEN)])
        self.assertEqual(json.loads(events.recv())["name"], "lpt1")
        events.close()
        other = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30, source_address=("127.0.0.10", 0))
        self.assertEqual(get(other, "0" * 32), (401, None))
        # One line for each address in its minute, however many it tried; never a token.
        wait_until(lambda: "127.0.0.10" in self.log(), what="the other address's line")
        lines = [line for line in self.log().splitlines() if "wrong token" in line]
        self.assertEqual(lines, ["velmorad: HTTP: a wrong token from 127.0.0.9; more from there are counted and told once a minute",
                                 "velmorad: HTTP: a wrong token from 127.0.0.10; more from there are counted and told once a minute"])
        self.assertNotIn(TOKEN, self.log())
        self.assertNotIn(f"{0:032x}", self.log())

    def test_home_assistant_rest_switch_and_http_details(self):
        self.start_http(ports='[port.pumps]\nport = "lpt1"\nnames = ["Pump"]\n')
        self.set_register(888, 0x01)
        wait_until(lambda: self.curl("GET", "/api/v1/ports/pumps")[1]["byte"] == 1, what="the poll")
        # Home Assistant's RESTful switch reads the state with GET on its resource.
        self.assertEqual(self.curl("GET", "/api/v1/ports/pumps/relays/1"),
                         (200, {"port": "pumps", "channel": 1, "name": "Pump", "on": True}))
        # HEAD wherever GET is served: the headers and no body.
        for path in ("/", "/api/v1/ports/pumps/relays/1", "/favicon.ico"):
            with self.subTest(head=path):
                out = subprocess.run(["curl", "-s", "-I", self.url(path)], capture_output=True, text=True, timeout=60).stdout
                self.assertTrue(out.startswith("HTTP/1.1 200"), out)
        self.assertEqual(self.curl("GET", "/favicon.ico")[0], 200)
        # Leading zeros are no channel: nothing is written.
        for path in ("/api/v1/ports/pumps/relays/01", "/api/v1/ports/pumps/relays/0001"):
            with self.subTest(path=path):
                self.assertEqual(self.curl("PUT", path, {"on": True})[0], 404)
        self.pub(f"{BASE}/pumps/relay/02/set", "ON")
        wait_until(lambda: "without leading zeros" in self.log(), what="the refusal")
        self.assertEqual(self.writes(), [])

    def test_malformed_framing_is_400(self):
        self.start_http()
        cases = [
            "PUT /api/v1/ports/lpt1/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 11\r\nContent-Length: 12\r\n\r\n{\"on\":true}",
            "PUT /api/v1/ports/lpt1/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 11\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n{\"on\":true}\r\n0\r\n\r\n",
            "PUT /api/v1/ports/lpt1/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\nzz\r\n{\"on\":true}\r\n0\r\n\r\n",
            "PUT /api/v1/ports/lpt1/relays/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -3\r\n\r\n",
        ]
        for raw in cases:
            with self.subTest(request=raw.split("\r\n\r\n")[0][-40:]):
                with socket.create_connection(("127.0.0.1", self.http_port), timeout=30) as connection:
                    connection.sendall(raw.encode())
                    answer = connection.recv(4096).decode(errors="replace")
                self.assertTrue(answer.startswith("HTTP/1.1 400"), answer[:80])
        self.assertEqual(self.writes(), [])

    # Paths that are no UTF-8 are echoed escaped, never taken down with the daemon (and a pulse
    # running meanwhile still ends).
    def test_paths_that_are_no_utf8(self):
        self.start_http()
        self.assertEqual(self.curl("POST", "/api/v1/ports/lpt1/relays/1/pulse", {"ms": 1500})[0], 200)
        for path in (b"/\xff", b"/api/v1/ports/\xff", b"/api/v1/ports/lpt1/relays/\xff", b"/api/v1/\xc3"):
            with self.subTest(path=path):
                with socket.create_connection(("127.0.0.1", self.http_port), timeout=30) as connection:
                    connection.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    answer = b""
                    while chunk := connection.recv(4096):
                        answer += chunk
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 404"), head[:40])
                self.assertIn("\\xff" if b"\xff" in path else "\\xc3", json.loads(body)["error"])
        self.assertIsNone(self.daemon.poll())
        wait_until(lambda: self.register(888) == 0x00, what="the pulse's end")

    def test_client_text_in_the_log_is_one_escaped_line(self):
        self.start_http()
        self.pub(f"{BASE}/lpt1/relay/1/set", "ON\nvelmorad: forged line\x1b[31m" + "x" * 1000)
        wait_until(lambda: "ignored" in self.log(), what="the log line")
        lines = [line for line in self.log().splitlines() if "forged" in line]
        self.assertEqual(len(lines), 1)
        self.assertIn("ON\\x0avelmorad: forged line\\x1b[31m", lines[0])
        self.assertNotIn("\x1b", self.log())
        self.assertIn("... (1029 bytes)", lines[0])
        # Bytes that are not UTF-8, and a character that would turn the line around: escaped, so
        # that the journal keeps the line as text; other scripts stay as they are.
        subprocess.run(["mosquitto_pub", *self.client(), "-q", "1", "-t", f"{BASE}/lpt1/relay/1/set",
                        "-m", b"K\xc3\xbcche\xff\xfe\xe2\x80\xaegpj.exe"], check=True, timeout=60)
        wait_until(lambda: "che" in self.log(), what="the second line")
        with open(self.daemon_log, "rb") as f:
            logged = f.read().decode("utf-8")  # strict: the whole log is well-formed
        self.assertIn("'K\u00fcche\\xff\\xfe\\xe2\\x80\\xaegpj.exe'", logged)

    def test_https(self):
        pki = os.path.join(self.work, "pki")
        os.makedirs(pki)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "http.key", "-out",
                        "http.crt", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, cwd=pki)
        self.http_port = free_port()
        self.start_http(http=f'listen = "127.0.0.1:{self.http_port}"\ntoken_file = "{self.token_file()}"\n'
                             f'tls_cert = "{pki}/http.crt"\ntls_key = "{pki}/http.key"')
        out = subprocess.run(["curl", "-s", "--cacert", f"{pki}/http.crt", "-X", "PUT", "-H",
                              f"Authorization: Bearer {TOKEN}", "-H", "Content-Type: application/json",
                              "-d", '{"on":true}', "-w", "\n%{http_code}",
                              f"https://127.0.0.1:{self.http_port}/api/v1/ports/lpt1/relays/2"],
                             capture_output=True, text=True, timeout=60).stdout
        self.assertTrue(out.endswith("\n200"), out)
        self.assertEqual(self.writes(), ["888 0x02"])
        # Plain HTTP to the TLS port gets nowhere and writes nothing.
        self.assertNotEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/3", {"on": True},
                                      headers=(f"Authorization: Bearer {TOKEN}",))[0], 200)
        self.assertEqual(self.writes(), ["888 0x02"])

    def test_no_lock_out(self):
        self.http_port = free_port()
        self.start_http(http=f'listen = "127.0.0.1:{self.http_port}"\ntoken_file = "{self.token_file()}"')
        url = f"ws://127.0.0.1:{self.http_port}/api/v1/events"
        # Without the token, a WebSocket is closed within 5 s, a wrong one at once, with codes
        # the page tells apart.
        silent = websocket.create_connection(url, timeout=60)
        opened = time.monotonic()
        self.assertEqual(close_code(silent), 4001)
        # At its 5 s deadline; one left to the idle timeout (30 s) or kept for good is caught, a
        # busy machine's late timer is not.
        self.assertLess(time.monotonic() - opened, 20)
        wrong = websocket.create_connection(url, timeout=30)
        wrong.send(json.dumps({"token": "nope"}))
        self.assertEqual(close_code(wrong), 4003)
        # 64 sockets that never show the token and 64 requests that never end take every slot
        # they can; the token holder is served all the same, within a second.
        held = []
        for _ in range(64):
            try:
                held.append(websocket.create_connection(url, timeout=30))
            except (OSError, websocket.WebSocketException):
                pass
        for _ in range(64):
            slow = socket.create_connection(("127.0.0.1", self.http_port), timeout=30)
            slow.sendall(b"GET /api/v1/ports HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            held.append(slow)
        asked = time.monotonic()
        status, answer = self.curl("GET", "/api/v1/ports/lpt1", headers=(f"authorization: bearer {TOKEN}",))
        self.assertEqual(status, 200)  # the scheme in any case
        # At once: waiting for a slot to free would take the first silent socket's deadline, 5 s.
        self.assertLess(time.monotonic() - asked, 4)
        for connection in held:
            connection.close()
        self.assertEqual(self.curl("GET", "/api/v1/ports/lpt1", headers=("Authorization: Bearer wrong",))[1]["error"],
                         "the token was not accepted")
        self.assertIn("wants its token", self.curl("GET", "/api/v1/ports/lpt1")[1]["error"])

    def test_refuses_to_start_exposed(self):
        port = free_port()
        cases = [
            (f'listen = "0.0.0.0:{port}"', "http.listen: 0.0.0.0:" + str(port) + " is not a loopback address"),
            (f'listen = "0.0.0.0:{port}"\ntoken_file = "{self.token_file(0o644, name="open")}"',
             "is readable by every user"),
            # A group the daemon is only a member of (lp, as under systemd) is every member's.
            (f'listen = "0.0.0.0:{port}"\ntoken_file = "{self.token_file(0o640, name="lp", group=grp.getgrnam("lp").gr_gid)}"',
             f"{self.work}/lp is readable by the group lp, which is not the daemon's own; make it readable by the "
             f"daemon alone (chmod 600 {self.work}/lp)"),
            # At least 128 bits by a plain estimate: 32 random hex digits.
            (f'listen = "127.0.0.1:{port}"\ntoken_file = "{self.token_file(0o600, "short", "short")}"',
             f"{self.work}/short holds a token of about 23 bits, and a token must have at least 128"),
            (f'listen = "127.0.0.1:{port}"\ntoken_file = "{self.token_file(0o600, "Password123Password123", "word")}"',
             "holds a token of about 29 bits"),
            (f'listen = "127.0.0.1:{port}"\ntoken_file = "{self.token_file(0o600, TOKEN[:31], "hex31")}"',
             "holds a token of about 124 bits"),
            (f'listen = "127.0.0.1:{port}"\ntoken_file = "{self.token_file(0o600, "9f2" * 8 + " " + TOKEN, "space")}"',
             "holds a character other than printable ASCII"),
            (f'listen = "127.0.0.1:{port}"\ntoken = "{TOKEN}"', "http.token: a token is never kept in this file"),
        ]
        for http, message in cases:
            with self.subTest(http=http):
                out = subprocess.run([base.FAKEPORT, self.root, "--config", self.config(http=http)],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 2)
                self.assertIn(message, out.stderr)
                self.assertNotIn(TOKEN, out.stderr)
        # What the documentation tells to make passes, and 128 bits in base64 too; a file its own
        # group may read (systemd's credentials are so) is the daemon's.
        made = [subprocess.run(["openssl", "rand", *how], capture_output=True, text=True, check=True).stdout.strip()
                for how in (["-hex", "32"], ["-base64", "24"], ["-hex", "16"])]
        for n, token in enumerate(made + ["Zm9vYmFyYmF6cXV1eGNvcmdl"[:22]]):
            with self.subTest(token_length=len(token)):
                mode = 0o640 if n == 0 else 0o600
                http = f'listen = "127.0.0.1:{port}"\ntoken_file = "{self.token_file(mode, token, f"good{n}")}"'
                out = subprocess.run([base.FAKEPORT, self.root, "--config", self.config(http=http), "--check-config"],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)


class TestAttacks(HttpFixture):
    """An attacker on the same network: many addresses (127.0.0.x), connections that never say
    anything or never start TLS, floods of new ones, keep-alive connections that stay."""

    def with_token(self, tls=False):
        self.http_port = free_port()
        http = f'listen = "127.0.0.1:{self.http_port}"\ntoken_file = "{self.token_file()}"'
        if tls:
            pki = os.path.join(self.work, "pki")
            os.makedirs(pki)
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", "http.key", "-out", "http.crt", "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True, cwd=pki)
            http += f'\ntls_cert = "{pki}/http.crt"\ntls_key = "{pki}/http.key"'
            self.ca = f"{pki}/http.crt"
        self.start_http(http=http)

    def test_connections_that_never_start_tls_do_not_lock_out(self):
        self.with_token(tls=True)
        silent = [connect_from(f"127.0.0.{2 + n % 40}", self.http_port) for n in range(100)]
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                out = subprocess.run(["curl", "-s", "--cacert", self.ca, "-H", f"Authorization: Bearer {TOKEN}",
                                      "-w", "\n%{http_code}", "--max-time", "5",
                                      f"https://127.0.0.1:{self.http_port}/api/v1/ports/lpt1"],
                                     capture_output=True, text=True, timeout=60).stdout
                self.assertTrue(out.endswith("\n200"), out[-200:])
        # The pending handshakes gave way: most of them are closed by now.
        for s in silent:
            s.setblocking(False)
        closed = 0
        for s in silent:
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
            s.close()
        self.assertGreaterEqual(closed, 100 - 32)

    def test_a_flood_of_new_connections_does_not_starve_a_late_token_holder(self):
        self.with_token()
        # 40 addresses of the client's own /24 open connections as fast as the daemon closes
        # them. Clients from addresses never seen before show their token 20 ms after connecting:
        # a request, a page's WebSocket (the token in its upgrade), and a WebSocket client that
        # sends it as its first message.
        flood = Flood(self.http_port, [f"127.0.0.{n}" for n in range(2, 42)])
        flood.start()
        wait_until(lambda: flood.closed >= 200, what="the flood to be under way")
        url = f"ws://127.0.0.1:{self.http_port}/api/v1/events"
        served = {"request": 0, "upgrade": 0, "first message": 0}
        try:
            for n in range(5):
                source = f"127.0.0.{100 + n}"
                connection = connect_from(source, self.http_port)
                time.sleep(0.02)
                connection.sendall(f"GET /api/v1/ports/lpt1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   f"Authorization: Bearer {TOKEN}\r\nConnection: close\r\n\r\n".encode())
                served["request"] += connection.makefile("rb").readline().startswith(b"HTTP/1.1 200")
                connection.close()

                connection = connect_from(f"127.0.0.{150 + n}", self.http_port)
                time.sleep(0.02)
                events = websocket.create_connection(url, socket=connection, timeout=30,
                                                     subprotocols=["velmora", protocol_for(TOKEN)])
                served["upgrade"] += json.loads(events.recv())["name"] == "lpt1"
                events.close()

                events = websocket.create_connection(url, socket=connect_from(f"127.0.0.{200 + n}", self.http_port),
                                                     timeout=30)
                time.sleep(0.02)
                events.send(json.dumps({"token": TOKEN}))
                served["first message"] += json.loads(events.recv())["name"] == "lpt1"
                events.close()
        finally:
            flood.stop()
        self.assertEqual(served, {"request": 5, "upgrade": 5, "first message": 5})
        self.assertGreater(flood.closed, 500)  # the daemon really had to choose, many times over

    def test_keep_alive_clients_give_way_without_a_token(self):
        self.start_http()
        # 64 clients each send one GET and keep their connection, then 64 pages keep a
        # WebSocket: the next client's PUT is served all the same, by the longest idle giving way.
        kept = []
        for _ in range(64):
            connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
            connection.request("GET", "/api/v1/ports/lpt1")
            connection.getresponse().read()
            kept.append(connection)
        status, answer = self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": True})
        self.assertEqual(status, 200, answer)
        self.assertEqual(kept[0].sock.recv(1), b"")  # the oldest idle one was closed for it
        kept[-1].request("GET", "/api/v1/ports/lpt1")  # the newest kept its connection
        self.assertEqual(kept[-1].getresponse().status, 200)
        for connection in kept:
            connection.close()
        pages = [websocket.create_connection(f"ws://127.0.0.1:{self.http_port}/api/v1/events", timeout=30)
                 for _ in range(64)]
        self.assertEqual(self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": False})[0], 200)
        self.assertEqual(self.writes(), ["888 0x01", "888 0x00"])
        for page in pages:
            page.close()


@unittest.skipUnless(shutil.which("chromium") and shutil.which("chromedriver"), "needs chromium and chromedriver")
class TestPage(HttpFixture):
    def setUp(self):
        super().setUp()
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=360,740",
                         "--disable-dev-shm-usage", f"--user-data-dir={self.work}/chromium"):
            options.add_argument(argument)
        options.binary_location = shutil.which("chromium")
        self.browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)

    def tearDown(self):
        self.browser.quit()
        super().tearDown()

    def button(self, port, channel):
        from selenium.webdriver.common.by import By
        return self.browser.find_element(By.CSS_SELECTOR, f"section[aria-label='Port {port}'] button[data-channel='{channel}']")

    def indicator_on(self, port, channel):
        return "on" in self.button(port, channel).find_element("xpath", "../span[1]").get_attribute("class")

    def shown_live(self, condition, what):
        """Waits for a change to show. It comes over the page's socket at once; a page that only
        saw changes when it polled, or after its own clicks, would show them seconds late or never.
        The bound leaves a busy machine's headless browser its seconds."""
        asked = time.monotonic()
        wait_until(condition, what=what)
        self.assertLess(time.monotonic() - asked, 5, what)

    def test_page(self):
        self.start_http(ports='[port.lpt1]\nport = "lpt1"\nnames = ["Pump", "Gate", "Lights"]\n')
        self.browser.get(self.url("/"))
        wait_until(lambda: self.browser.find_elements("css selector", "button[data-channel='3']"), what="the strip")
        wait_until(lambda: self.browser.find_element("id", "connection").text == "Live", what="the live socket")
        # The accessible name holds the caption, so that "click ON" finds it by voice.
        self.assertEqual(self.button("lpt1", 3).get_attribute("aria-label"), "ON - Channel 3 (Lights): off")
        self.assertEqual(self.button("lpt1", 3).text, "ON")
        # A click writes 0x04 and turns the indicator red.
        self.button("lpt1", 3).click()
        wait_until(lambda: self.writes() == ["888 0x04"], what="the write")
        self.shown_live(lambda: self.indicator_on("lpt1", 3), "the red indicator")
        self.assertEqual(self.button("lpt1", 3).text, "OFF")
        self.assertEqual(self.button("lpt1", 3).get_attribute("aria-label"), "OFF - Channel 3 (Lights): on")
        # Changes made elsewhere show at once: curl, then MQTT.
        self.curl("PUT", "/api/v1/ports/lpt1/relays/5", {"on": True})
        self.shown_live(lambda: self.indicator_on("lpt1", 5), "the curl change")
        self.pub(f"{BASE}/lpt1/relay/8/set", "ON")
        self.shown_live(lambda: self.indicator_on("lpt1", 8), "the MQTT change")
        # Usable on a phone: no horizontal scrolling at 360 px, touch targets of 40 px at least.
        self.assertLessEqual(self.browser.execute_script("return document.documentElement.scrollWidth"),
                             self.browser.execute_script("return window.innerWidth"))
        sizes = self.browser.execute_script(
            "return [...document.querySelectorAll('button')].filter(b => b.offsetParent)"
            ".map(b => [b.getBoundingClientRect().width, b.getBoundingClientRect().height])")
        self.assertTrue(sizes and all(w >= 40 and h >= 40 for w, h in sizes), sizes)
        # All OFF from the page.
        self.browser.find_element("css selector", "button.all-off").click()
        wait_until(lambda: self.register(888) == 0, what="All OFF")
        self.shown_live(lambda: not self.indicator_on("lpt1", 3), "the white indicator")
        # When and from where the state last changed; names wrap at spaces only.
        self.assertIn("by HTTP", self.browser.find_element("css selector", ".last-change").text)
        self.assertEqual(self.browser.execute_script("return getComputedStyle(document.querySelector('.channel-name')).wordBreak"),
                         "normal")

    def test_first_visit_to_a_server_with_a_token(self):
        self.http_port = free_port()
        self.start_http(http=f'listen = "127.0.0.1:{self.http_port}"\ntoken_file = "{self.token_file()}"')
        self.browser.get(self.url("/"))  # returns once the page has loaded
        loaded = time.monotonic()
        wait_until(lambda: self.browser.find_element("id", "token").is_displayed(), what="the token form")
        # Asked as soon as the page's first request is refused. A page that waited for the
        # server to close its silent socket would ask only at that socket's deadline, 5 s after
        # it opened it, while loading.
        self.assertLess(time.monotonic() - loaded, 3)
        self.assertIn("wants its access token", self.browser.find_element("id", "token-error").text)
        self.browser.find_element("id", "token").send_keys("wrong-token-of-some-length")
        self.browser.find_element("css selector", "#token-form button").click()
        wait_until(lambda: "not accepted" in self.browser.find_element("id", "token-error").text, what="the refusal")
        # A refused token waits for the user: no retries, no focus pulled back meanwhile.
        self.browser.execute_script("document.activeElement.blur()")
        holds_throughout(lambda: self.browser.execute_script("return document.activeElement.id") != "token"
                         and "not accepted" in self.browser.find_element("id", "token-error").text, 2,
                         "the refusal left alone, the focus where the user put it")
        field = self.browser.find_element("id", "token")
        field.clear()
        field.send_keys(TOKEN)
        self.browser.find_element("id", "remember").click()
        self.browser.find_element("css selector", "#token-form button").click()
        wait_until(lambda: self.browser.find_elements("css selector", "button[data-channel='1']"), what="the strip")
        wait_until(lambda: self.browser.find_element("id", "connection").text == "Live", what="live")
        self.assertEqual(self.browser.execute_script("return localStorage.getItem('velmora-token')"), TOKEN)

    def test_the_page_never_shows_a_guess(self):
        self.start_http(ports='[port.lpt1]\nport = "lpt1"\n[port.lpt2]\nport = "lpt2"\n')
        self.browser.get(self.url("/"))
        wait_until(lambda: self.browser.find_element("id", "connection").text == "Live", what="live")
        # A failing port: its strip is disabled and says unknown, the other stays usable.
        open(os.path.join(self.root, "fail"), "w").close()
        self.curl("PUT", "/api/v1/ports/lpt1/relays/1", {"on": True})
        wait_until(lambda: not self.button("lpt1", 1).is_enabled(), what="the disabled strip")
        status = self.browser.find_element("css selector", "section[aria-label='Port lpt1'] .port-status").text
        self.assertRegex(status, r"^unknown since \d\d:\d\d:\d\d \(port offline\)$")
        self.assertIn("unknown", self.button("lpt1", 1).get_attribute("aria-label"))
        # Since when is the daemon's time of the change, also on a page opened later.
        since = datetime.datetime.fromisoformat(self.curl("GET", "/api/v1/ports/lpt1")[1]["status_since"]
                                                .replace("Z", "+00:00")).astimezone().strftime("%H:%M:%S")
        # A page that showed the time it learnt of it, not the daemon's, would differ by now.
        wait_until(lambda: time.strftime("%H:%M:%S") != since, what="the clock to move on")
        self.browser.refresh()
        wait_until(lambda: self.browser.find_elements("css selector", "section[aria-label='Port lpt1'] .port-status"),
                   what="the page again")
        self.assertEqual(self.browser.find_element("css selector", "section[aria-label='Port lpt1'] .port-status").text,
                         f"unknown since {since} (port offline)")
        os.remove(os.path.join(self.root, "fail"))
        wait_until(lambda: self.button("lpt1", 1).is_enabled(), what="the port back")
        # The daemon stops: every strip disabled and unknown within 5 s; back live within 6 s
        # of its return, without a reload.
        self.daemon.terminate()
        self.daemon.wait(60)
        stopped = time.monotonic()
        wait_until(lambda: not self.button("lpt2", 1).is_enabled() and not self.button("lpt1", 1).is_enabled(),
                   what="the disabled page")
        # The closed socket tells at once; a page that noticed only by the pings' silence would
        # take 15 s and more.
        self.assertLess(time.monotonic() - stopped, 10)
        self.assertIn("No connection to the daemon", self.browser.find_element("id", "connection").text)
        self.assertIn("daemon unreachable", self.browser.find_element("css selector", ".port-status").text)
        # Away until the page's tries are as far apart as they get.
        wait_until(lambda: self.browser.execute_script("return retry") == 4000, what="the page's longest pause")
        self.start_http(ports='[port.lpt1]\nport = "lpt1"\n[port.lpt2]\nport = "lpt2"\n',
                        http=f'listen = "127.0.0.1:{self.http_port}"')
        back = time.monotonic()
        wait_until(lambda: self.browser.find_element("id", "connection").text == "Live", what="live again")
        # Its next try comes within that pause, 4 s; pauses that went on growing (8 s, 16 s) are
        # caught, a busy machine's slow browser is not.
        self.assertLess(time.monotonic() - back, 7.5)
        self.assertTrue(self.button("lpt2", 1).is_enabled())


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
