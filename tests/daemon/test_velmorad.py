#!/usr/bin/python3
"""velmorad against a real Mosquitto broker on loopback, with mosquitto_pub and mosquitto_sub as
the clients and the daemon on a throw-away port tree (velmorad-fakeport).

    test_velmorad.py VELMORAD_FAKEPORT [unittest arguments]
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import jsonschema

FAKEPORT = None
NODE = "test"
BASE = f"velmora/{NODE}"
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=10.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Broker:
    """A Mosquitto broker of its own on a free loopback port."""

    def __init__(self, work, extra="", port=None, listener_extra=""):
        self.work, self.extra, self.listener_extra = work, extra, listener_extra
        self.port = port or free_port()
        self.proc = None

    def start(self):
        conf = os.path.join(self.work, f"mosquitto-{self.port}.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n{self.listener_extra}\npersistence false\n"
                    f"max_queued_messages 0\n{self.extra or 'allow_anonymous true'}\n")
        self.log = open(os.path.join(self.work, f"mosquitto-{self.port}.log"), "a")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log, stderr=subprocess.STDOUT)

        def accepting():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_until(accepting, 10, "the broker to listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None


class Fixture(unittest.TestCase):
    """A fresh port tree, broker and daemon for each test."""

    broker_extra = ""
    broker_listener = ""
    mqtt_extra = ""
    client_args = ()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorad-test-")
        self.root = os.path.join(self.work, "root")
        for name, base in (("parport0", 888), ("parport1", 632), ("parport2", 956)):
            os.makedirs(os.path.join(self.root, "proc", name))
            with open(os.path.join(self.root, "proc", name, "base-addr"), "w") as f:
                f.write(f"{base}\t0\n")
        os.makedirs(os.path.join(self.root, "dev"))
        with open(os.path.join(self.root, "port"), "wb") as f:
            f.write(bytes(1024))
        self.broker = Broker(self.work, self.broker_extra, listener_extra=self.broker_listener)
        self.broker.start()
        self.daemon = None
        self.watch()

    def tearDown(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        if self.watcher:
            self.watcher.kill()
            self.watcher.wait()
        self.broker.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    # The port tree.
    def set_register(self, address, value):
        with open(os.path.join(self.root, "port"), "r+b") as f:
            f.seek(address)
            f.write(bytes([value]))

    def register(self, address):
        with open(os.path.join(self.root, "port"), "rb") as f:
            f.seek(address)
            return f.read(1)[0]

    def writes(self):
        try:
            with open(os.path.join(self.root, "writes.log")) as f:
                return f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []

    # The daemon.
    def config(self, ports=None, mqtt="", top="", http=None):
        ports = ports if ports is not None else '[port.lpt1]\nport = "lpt1"\nnames = ["Pump", "Gate"]\n' \
                                                 '[port.lpt2]\nport = "lpt2"\n'
        if http is None:
            self.http_port = free_port()
            http = f'listen = "127.0.0.1:{self.http_port}"'
        path = os.path.join(self.work, "velmorad.toml")
        with open(path, "w") as f:
            f.write(f'node_id = "{NODE}"\npoll_ms = 200\n{top}\n[mqtt]\nhost = "127.0.0.1"\n'
                    f'port = {self.broker.port}\n{self.mqtt_extra}\n{mqtt}\n[http]\n{http}\n{ports}')
        return path

    def start_daemon(self, wait_connected=True, env=None, **config):
        self.daemon_log = os.path.join(self.work, "velmorad.log")
        self.daemon = subprocess.Popen([FAKEPORT, self.root, "--config", self.config(**config)],
                                       stdout=subprocess.DEVNULL, stderr=open(self.daemon_log, "a"),
                                       env={**os.environ, **(env or {})})
        if wait_connected:
            wait_until(lambda: "connected to the MQTT broker" in self.log(), 10, "the daemon to connect")
            self.wait_state(f"{BASE}/status", "online")

    def log(self):
        with open(self.daemon_log) as f:
            return f.read()

    # MQTT clients.
    def client(self, *args):
        return ["-h", "127.0.0.1", "-p", str(self.broker.port), *self.client_args, *args]

    def pub(self, topic, payload, retain=False):
        subprocess.run(["mosquitto_pub", *self.client(), "-q", "1", "-t", topic, "-m", payload]
                       + (["-r"] if retain else []), check=True, timeout=10)

    def retained(self, topic_filter=f"{BASE}/#"):
        """Every retained message under the filter, as {topic: payload}."""
        out = subprocess.run(["mosquitto_sub", *self.client(), "-t", topic_filter, "-v", "--retained-only",
                              "-W", "1", "-F", "%t\t%p"], capture_output=True, text=True, timeout=10).stdout
        return dict(line.split("\t", 1) if "\t" in line else (line, "") for line in out.splitlines())

    def wait_retained(self, topic, payload, timeout=10):
        """Asks the broker (about a second a question): for what must hold without our watcher."""
        wait_until(lambda: self.retained(topic).get(topic) == payload, timeout, f"{topic} = {payload} (retained)")

    def watch(self):
        """A subscriber to everything for the whole test, writing what it gets to a file."""
        self.watched = os.path.join(self.work, "watched.txt")
        self.watcher = subprocess.Popen(["mosquitto_sub", *self.client(), "-t", "#", "-q", "1", "-F", "%r\t%t\t%p"],
                                        stdout=open(self.watched, "w"), stderr=subprocess.DEVNULL)
        wait_until(lambda: subprocess.run(["mosquitto_pub", *self.client(), "-q", "1", "-t", "test/ready", "-m", "1"])
                   .returncode == 0 and ("0", "test/ready", "1") in self.seen(), 10, "the watcher")

    def seen(self):
        """Every message the watcher got: (retained "0"/"1", topic, payload)."""
        with open(self.watched) as f:
            return [tuple((line.split("\t", 2) + ["", ""])[:3]) for line in f.read().splitlines()]

    def latest(self, topic):
        values = [payload for _, t, payload in self.seen() if t == topic]
        return values[-1] if values else None

    def wait_state(self, topic, payload, timeout=10):
        wait_until(lambda: self.latest(topic) == payload, timeout, f"{topic} = {payload}")


class TestVelmorad(Fixture):
    def test_start_publishes_what_it_reads_back_and_writes_nothing(self):
        self.set_register(888, 0x81)
        self.set_register(632, 0x40)
        self.start_daemon()
        self.wait_state(f"{BASE}/lpt2/byte", "64")
        state = self.retained()  # as the broker keeps it: retained
        self.assertEqual(state[f"{BASE}/lpt1/byte"], "129")
        self.assertEqual([state[f"{BASE}/lpt1/relay/{n}"] for n in range(1, 9)],
                         ["ON", "OFF", "OFF", "OFF", "OFF", "OFF", "OFF", "ON"])
        self.assertEqual(state[f"{BASE}/lpt2/relay/7"], "ON")
        self.assertEqual(state[f"{BASE}/lpt1/status"], "online")
        self.assertEqual(self.writes(), [])
        # Another program switches channel 2: the next poll publishes it, still without writing.
        self.set_register(888, 0x83)
        self.wait_state(f"{BASE}/lpt1/relay/2", "ON")
        self.assertEqual(self.writes(), [])

    def test_commands(self):
        self.start_daemon()
        cases = [  # topic under BASE, payload, port address, byte read back afterwards
            ("lpt1/relay/3/set", "ON", 888, 0x04),
            ("lpt1/relay/1/set", "on", 888, 0x05),
            ("lpt1/relay/3/set", "Off", 888, 0x01),
            ("lpt1/relay/1/set", "TOGGLE", 888, 0x00),
            ("lpt1/relay/8/set", "toggle", 888, 0x80),
            ("lpt1/byte/set", "0x81", 888, 0x81),
            ("lpt1/byte/set", "7", 888, 0x07),
            ("lpt2/relay/8/set", "ON", 632, 0x80),
            ("lpt2/byte/set", "255", 632, 0xFF),
        ]
        for topic, payload, address, byte in cases:
            with self.subTest(topic=topic, payload=payload):
                before = len(self.writes())
                self.pub(f"{BASE}/{topic}", payload)
                port = "lpt1" if address == 888 else "lpt2"
                self.wait_state(f"{BASE}/{port}/byte", str(byte))
                self.assertEqual(self.writes()[before:], [f"{address} 0x{byte:02x}"])
                self.assertEqual(self.register(address), byte)
                for n in range(1, 9):
                    self.assertEqual(self.latest(f"{BASE}/{port}/relay/{n}"), "ON" if byte & (1 << (n - 1)) else "OFF")

    def test_bad_input_writes_nothing(self):
        self.start_daemon()
        cases = [
            ("lpt1/relay/3/set", "BLINK", "must be ON, OFF or TOGGLE"),
            ("lpt1/relay/3/set", "", "must be ON, OFF or TOGGLE"),
            ("lpt1/relay/0/set", "ON", "a channel must be a whole number from 1 to 8, not '0'"),
            ("lpt1/relay/9/set", "ON", "not '9'"),
            ("lpt1/relay/x/set", "ON", "not 'x'"),
            ("lpt1/byte/set", "256", "a byte must be a number from 0 to 255, not '256'"),
            ("lpt1/byte/set", "-1", "not '-1'"),
            ("lpt1/byte/set", "0x1ff", "not '0x1ff'"),
            ("lpt1/relay/2/pulse", "0", "from 1 to 60000, not '0'"),
            ("lpt1/relay/2/pulse", "60001", "not '60001'"),
            ("lpt1/relay/2/pulse", "1.5", "not '1.5'"),
            ("lpt3/relay/1/set", "ON", "no port named 'lpt3'"),
            ("lpt1/relay/1/set/extra", "ON", None),
        ]
        for topic, payload, why in cases:
            with self.subTest(topic=topic, payload=payload):
                self.pub(f"{BASE}/{topic}", payload)
                if why:
                    line = f"ignored {BASE}/{topic} '{payload}': "
                    wait_until(lambda: line in self.log(), 5, "the log line")
                    self.assertIn(why, self.log().split(line, 1)[1].split("\n", 1)[0])
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")  # still alive, and nothing came before
        self.wait_state(f"{BASE}/lpt1/byte", "2")
        self.assertEqual(self.writes(), ["888 0x02"])

    def test_retained_command_is_ignored(self):
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON", retain=True)
        self.start_daemon()
        wait_until(lambda: "a retained command is never carried out" in self.log(), 5, "the log line")
        self.wait_state(f"{BASE}/lpt1/relay/2", "OFF")
        self.assertEqual(self.writes(), [])

    def test_pulse_keeps_what_happens_during_it(self):
        self.start_daemon()
        self.pub(f"{BASE}/lpt1/relay/1/pulse", "800")
        self.wait_state(f"{BASE}/lpt1/relay/1", "ON")
        self.pub(f"{BASE}/lpt1/relay/8/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "128", timeout=5)
        self.assertEqual(self.writes(), ["888 0x01", "888 0x81", "888 0x80"])
        # A pulse on a pulsing channel starts its time again: still on after the first end.
        self.pub(f"{BASE}/lpt1/relay/2/pulse", "1500")
        self.wait_state(f"{BASE}/lpt1/relay/2", "ON")
        time.sleep(0.8)
        self.pub(f"{BASE}/lpt1/relay/2/pulse", "1500")
        time.sleep(1.2)  # past the first pulse's end
        self.assertEqual(self.register(888), 0x82)
        self.wait_state(f"{BASE}/lpt1/byte", "128", timeout=5)

    def test_port_failure_and_recovery(self):
        self.start_daemon()
        open(os.path.join(self.root, "fail"), "w").close()
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")
        self.wait_state(f"{BASE}/lpt1/status", "offline")
        sentence = (f"Cannot read from LPT 1 (0x378): {self.root}/port: Input/output error. "
                    "Check the port's card and cable; the next command tries again.")
        wait_until(lambda: ("0", f"{BASE}/lpt1/error", sentence) in self.seen(), 5, "the error sentence")
        self.assertIn(sentence, self.log())
        self.assertEqual(self.writes(), [])
        os.remove(os.path.join(self.root, "fail"))
        self.wait_state(f"{BASE}/lpt1/status", "online")  # the next poll
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "2")

    def test_reconnects_and_publishes_again(self):
        self.set_register(888, 0x05)
        self.start_daemon()
        self.broker.stop()  # retained messages go with it (no persistence)
        time.sleep(0.5)
        self.broker.start()
        self.wait_retained(f"{BASE}/status", "online", timeout=15)
        self.wait_retained(f"{BASE}/lpt1/byte", "5")
        self.assertIn("lost the MQTT broker", self.log())

    def test_last_will_and_clean_stop(self):
        self.start_daemon()
        self.daemon.kill()
        self.daemon.wait()
        self.wait_retained(f"{BASE}/status", "offline")
        self.start_daemon()
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(10), 0)
        self.wait_retained(f"{BASE}/status", "offline")

    def test_sigterm_ends_a_pulse(self):
        self.start_daemon()
        self.pub(f"{BASE}/lpt1/relay/4/pulse", "30000")
        self.wait_state(f"{BASE}/lpt1/relay/4", "ON")
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(10), 0)
        self.assertEqual(self.register(888), 0x00)

    def test_discovery(self):
        prefix = "homeassistant/switch"
        # Left by an earlier configuration: lpt3 of this node goes; another node's entity stays.
        stale = {"name": "x", "unique_id": f"velmora_{NODE}_lpt3_1", "state_topic": f"{BASE}/lpt3/relay/1"}
        other = {"name": "y", "unique_id": "velmora_other_lpt1_1", "state_topic": "velmora/other/lpt1/relay/1"}
        self.pub(f"{prefix}/velmora_{NODE}_lpt3_1/config", json.dumps(stale), retain=True)
        self.pub(f"{prefix}/velmora_other_lpt1_1/config", json.dumps(other), retain=True)
        self.start_daemon()
        wait_until(lambda: f"velmora_{NODE}_lpt3_1/config" not in str(self.retained("homeassistant/#")), 5,
                   "the stale entity to go")
        configs = {t: json.loads(p) for t, p in self.retained("homeassistant/#").items()}
        self.assertIn(f"{prefix}/velmora_other_lpt1_1/config", configs)
        ours = {t: c for t, c in configs.items() if f"velmora_{NODE}_" in t}
        self.assertEqual(len(ours), 16)
        with open(os.path.join(HERE, "ha-mqtt-switch.schema.json")) as f:
            schema = json.load(f)
        ids = set()
        for topic, config in ours.items():
            with self.subTest(topic=topic):
                jsonschema.validate(config, schema)
                object_id = topic.split("/")[2]
                self.assertEqual(config["unique_id"], object_id)
                self.assertRegex(object_id, r"^[a-zA-Z0-9_-]+$")
                self.assertEqual(config["availability_mode"], "all")
                self.assertEqual([a["topic"] for a in config["availability"]],
                                 [f"{BASE}/status", f"{BASE}/{config['state_topic'].split('/')[2]}/status"])
                ids.add(config["unique_id"])
        self.assertEqual(len(ids), 16)
        self.assertEqual(ours[f"{prefix}/velmora_{NODE}_lpt1_1/config"]["name"], "Pump")
        self.assertEqual(ours[f"{prefix}/velmora_{NODE}_lpt1_3/config"]["name"], "Channel 3")
        self.assertEqual(ours[f"{prefix}/velmora_{NODE}_lpt1_1/config"]["device"]["model"],
                         "Parallel-port relay board on LPT 1 (0x378)")
        # Home Assistant's birth message asks for everything again.
        count = lambda: len([m for m in self.seen() if m[1].startswith(f"{prefix}/velmora_{NODE}_") and m[2]])
        before = count()
        self.pub("homeassistant/status", "online")
        wait_until(lambda: count() >= before + 16, 5, "discovery again")


class TestPasswordBroker(Fixture):
    def setUp(self):
        self.passwords = tempfile.mktemp(prefix="velmorad-passwd-")
        subprocess.run(["mosquitto_passwd", "-c", "-b", self.passwords, "velmora", "s3cret word"], check=True)
        os.chmod(self.passwords, 0o644)  # read by the broker as the user mosquitto
        self.broker_extra = f"allow_anonymous false\npassword_file {self.passwords}\n"
        self.client_args = ("-u", "velmora", "-P", "s3cret word")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        os.remove(self.passwords)

    def secret(self, text, mode):
        path = os.path.join(self.work, "mqtt-password")
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, mode)
        return path

    def test_connects_with_the_password_from_its_file(self):
        self.start_daemon(mqtt=f'username = "velmora"\npassword_file = "{self.secret("s3cret word", 0o600)}"')
        self.assertNotIn("s3cret", self.log())

    def test_wrong_password_is_refused_and_retried(self):
        self.start_daemon(wait_connected=False,
                          mqtt=f'username = "velmora"\npassword_file = "{self.secret("wrong", 0o600)}"')
        wait_until(lambda: "the broker refused" in self.log(), 10, "the refusal")
        self.assertIsNone(self.daemon.poll())
        self.assertNotIn("wrong", self.log())

    def test_password_file_readable_by_others_is_refused(self):
        path = self.secret("s3cret word", 0o644)
        out = subprocess.run([FAKEPORT, self.root, "--config",
                              self.config(mqtt=f'username = "velmora"\npassword_file = "{path}"')],
                             capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 2)
        self.assertIn(f"mqtt.password_file: {path} is readable by every user", out.stderr)
        self.assertNotIn("s3cret", out.stderr + out.stdout)


class TestTlsBroker(Fixture):
    def setUp(self):
        self.pki = tempfile.mkdtemp(prefix="velmorad-pki-")
        os.chmod(self.pki, 0o755)  # a broker started as root reads its files as the user mosquitto
        openssl = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.pki)
        for ca in ("ca", "otherca"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.crt",
                    "-days", "2", "-subj", f"/CN=Velmora test {ca}")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=localhost")
        with open(os.path.join(self.pki, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "server.crt", "-days", "2", "-extfile", "san.ext")
        os.chmod(os.path.join(self.pki, "server.key"), 0o644)
        self.broker_listener = (f"cafile {self.pki}/ca.crt\ncertfile {self.pki}/server.crt\n"
                                f"keyfile {self.pki}/server.key\n")
        self.client_args = ("--cafile", f"{self.pki}/ca.crt")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.pki, ignore_errors=True)

    def test_connects_over_tls_with_its_ca(self):
        self.start_daemon(mqtt=f'tls = true\nca_file = "{self.pki}/ca.crt"')
        self.pub(f"{BASE}/lpt1/relay/1/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "1")

    def test_certificate_of_another_ca_is_refused(self):
        self.start_daemon(wait_connected=False, mqtt=f'tls = true\nca_file = "{self.pki}/otherca.crt"')
        wait_until(lambda: "MQTT broker" in self.log(), 10, "a failed connection")
        time.sleep(1)
        self.assertNotIn("connected to the MQTT broker", self.log())


class TestConfig(unittest.TestCase):
    def run_check(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
            f.write(text)
        try:
            return subprocess.run([FAKEPORT, "/nonexistent", "--config", f.name, "--check-config"],
                                  capture_output=True, text=True, timeout=10), f.name
        finally:
            os.remove(f.name)

    def test_effective_configuration(self):
        out, _ = self.run_check('node_id = "cellar"\n[port.pumps]\nport = "0xd010"\nnames = ["Pump"]\n')
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("node_id = 'cellar'", out.stdout)
        self.assertIn("port = 1883", out.stdout)
        self.assertIn("names = [ 'Pump', 'Channel 2',", out.stdout)
        self.assertIn("# topics under velmora/cellar", out.stdout)
        out, _ = self.run_check('[port.lpt1]\nmax_on_s = [0, 600]\npower_on = "0x81"\n')
        self.assertIn("max_on_s = [ 0, 600, 0, 0, 0, 0, 0, 0 ]", out.stdout)
        self.assertIn("power_on = 129", out.stdout)

    def test_bad_configurations(self):
        cases = [
            ('poll_ms = "fast"\n', ":1: poll_ms: must be a whole number from 50 to 3600000"),
            ('[mqtt]\nport = 70000\n', ":2: mqtt.port: must be a whole number from 1 to 65535"),
            ('[mqtt]\npassword = "x"\n', ":2: mqtt.password: a password is never kept in this file"),
            ('[mqtt]\nhots = "x"\n', ":2: mqtt.hots: unknown key"),
            ('[mqtt]\nbase_topic = "a/#"\n', "mqtt.base_topic: must be topic levels"),
            ('node_id = "a b"\n', ":1: node_id: may hold only letters, digits"),
            ('[port.lpt1]\nport = "lpt3"\n', ":2: port.lpt1.port: a port is lpt1, lpt2"),
            ('[port.lpt1]\nnames = [1]\n', ":2: port.lpt1.names: each name must be text"),
            ('[port."a/b"]\n', "a port's name may hold only letters"),
            ('[port.lpt1]\nmax_on_s = [0, -1]\n', ":2: port.lpt1.max_on_s: each limit must be a whole number of seconds"),
            ('[port.lpt1]\nmax_on_s = [0, 0, 0, 0, 0, 0, 0, 0, 0]\n', ":2: port.lpt1.max_on_s: must be a list of up to eight"),
            ('[port.lpt1]\npower_on = "on"\n', ':2: port.lpt1.power_on: must be "keep", "off", "restore" or a byte'),
            ('[port.lpt1]\npower_on = 256\n', ":2: port.lpt1.power_on: must be"),
            ('node_id = \n', ":1: "),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                out, path = self.run_check(text)
                self.assertEqual(out.returncode, 2)
                self.assertIn(message, out.stderr)
                self.assertTrue(out.stderr.startswith(f"velmorad: {path}:"), out.stderr)

    def test_secret_is_never_shown(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as secret:
            secret.write("hunter2\n")
        os.chmod(secret.name, 0o600)
        try:
            out, _ = self.run_check(f'[mqtt]\nusername = "u"\npassword_file = "{secret.name}"\n')
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("password = '***'", out.stdout)
            self.assertNotIn("hunter2", out.stdout + out.stderr)
        finally:
            os.remove(secret.name)


def main():
    global FAKEPORT
    FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
