#!/usr/bin/python3
"""velmorad against brokers as users have them: one that speaks MQTT 3.1.1 alone (Debian's
RabbitMQ 3.10 with its MQTT plugin, and a small stand-in in front of Mosquitto for every way of
turning MQTT 5 down), and Mosquitto with the access control file velmorad ships.

    test_velmorad_brokers.py VELMORAD_FAKEPORT [unittest arguments]
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import test_velmorad as base
from test_velmorad import BASE, Fixture, Proxy, free_port, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
FALLBACK = "trying MQTT 3.1.1"


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


class VersionGate(Proxy):
    """A broker with MQTT 3.1.1 alone, as the daemon sees it: a 3.1.1 CONNECT goes through to the
    Mosquitto behind; an MQTT 5 CONNECT (or every CONNECT, with `everything`) gets `answer`. It
    relays and cuts as Proxy does."""

    ANSWERS = {
        "close": b"",                                   # RabbitMQ 3.10: the connection closed
        "refuse-3.1.1": bytes([0x20, 0x02, 0x00, 0x01]),  # 3.1.1's CONNACK: unacceptable protocol version
        "refuse-5": bytes([0x20, 0x03, 0x00, 0x84, 0x00]),  # MQTT 5's: unsupported protocol version
        "garble": b"HTTP/1.1 400 Bad Request\r\n\r\n",  # not MQTT at all
    }

    def __init__(self, target, answer, everything=False):
        self.answer, self.everything = self.ANSWERS[answer], everything
        self.levels = []  # the protocol level of every CONNECT, in order
        super().__init__(target)

    def link(self, client):
        threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        try:
            first = recv_exactly(client, 1)
            length_bytes, length, shift = b"", 0, 0
            while True:
                byte = recv_exactly(client, 1)
                length_bytes += byte
                length += (byte[0] & 0x7F) << shift
                shift += 7
                if not byte[0] & 0x80:
                    break
            body = recv_exactly(client, length)
            level = body[6]  # after the protocol name "MQTT" and its length
            self.levels.append(level)
            if level == 5 or self.everything:
                if self.answer:
                    client.sendall(self.answer)
                    time.sleep(0.1)
                client.close()
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            upstream.sendall(first + length_bytes + body)
        except OSError:
            client.close()
            return
        self.relay(client, upstream)


class TestFallback(Fixture):
    def start_through(self, gate, mqtt=""):
        path = self.config_with([(f"port = {self.broker.port}", f"port = {gate.port}")], mqtt=mqtt)
        self.daemon_log = os.path.join(self.work, "velmorad.log")
        self.daemon = subprocess.Popen([base.FAKEPORT, self.root, "--config", path], stderr=open(self.daemon_log, "w"))

    def stop_daemon(self):
        self.daemon.kill()
        self.daemon.wait()

    def lines(self, text):
        return [line for line in self.log().splitlines() if text in line]

    def test_mqtt_5_turned_down_falls_back_to_3_1_1_once_and_for_good(self):
        cases = [
            ("close", "closed the connection without answering MQTT 5's CONNECT"),
            ("refuse-3.1.1", "refused MQTT 5 (Unsupported Protocol Version)"),
            ("refuse-5", "refused MQTT 5 (Unsupported Protocol Version)"),
            ("garble", "answered MQTT 5's CONNECT with something that is not MQTT 5"),
        ]
        for value, (answer, said) in enumerate(cases, 1):
            with self.subTest(answer=answer):
                gate = VersionGate(self.broker.port, answer)
                self.addCleanup(gate.close)
                self.start_through(gate)
                wait_until(lambda: self.lines("connected to the MQTT broker"), what="the connection")
                # One line, naming the broker's answer; then 3.1.1 at once.
                self.assertEqual(len(self.lines(FALLBACK)), 1, self.log())
                self.assertIn(said, self.lines(FALLBACK)[0])
                self.assertIn("(MQTT 3.1.1)", self.lines("connected to the MQTT broker")[0])
                self.assertFalse(self.lines("cannot connect"), self.log())
                self.pub(f"{BASE}/lpt1/byte/set", str(value))
                self.wait_state(f"{BASE}/lpt1/byte", str(value))
                # A lost connection is taken up again in 3.1.1, without asking for 5 again.
                gate.cut()
                wait_until(lambda: len(self.lines("connected to the MQTT broker")) == 2, what="the reconnection")
                self.assertEqual(gate.levels, [5, 4, 4])
                self.assertEqual(len(self.lines(FALLBACK)), 1)
                self.stop_daemon()

    def test_the_protocol_key(self):
        cases = [  # protocol, what the gate saw, said in the log, not said
            ("5", [5, 5], 'a broker with MQTT 3.1.1 alone does that; set protocol = "auto" or "3.1.1"', FALLBACK),
            ("3.1.1", [4], "connected to the MQTT broker at", FALLBACK),
        ]
        for protocol, levels, said, unsaid in cases:
            with self.subTest(protocol=protocol):
                gate = VersionGate(self.broker.port, "close")
                self.addCleanup(gate.close)
                self.start_through(gate, mqtt=f'protocol = "{protocol}"')
                wait_until(lambda: len(gate.levels) >= len(levels) and self.lines(said), what=said)
                self.assertEqual(gate.levels[:len(levels)], levels)
                self.assertFalse(self.lines(unsaid))
                self.stop_daemon()

    def test_a_broker_that_closes_every_connect_is_not_taken_for_3_1_1_only(self):
        gate = VersionGate(self.broker.port, "close", everything=True)
        self.addCleanup(gate.close)
        self.start_through(gate)
        wait_until(lambda: len(gate.levels) >= 3, what="three tries")
        self.assertEqual(gate.levels[:3], [5, 4, 5])
        self.assertIn("MQTT 3.1.1's CONNECT too, so the version is not the reason", self.log())


class RabbitMq:
    """Debian's rabbitmq-server with its MQTT plugin, run by hand in a directory of its own on free
    loopback ports (never the system service)."""

    SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="velmorad-rabbitmq-")
        self.port = free_port()
        amqp, dist, self.epmd_port = free_port(), free_port(), free_port()
        with open(os.path.join(self.work, "rabbitmq.conf"), "w") as f:
            f.write(f"listeners.tcp.default = 127.0.0.1:{amqp}\nmqtt.listeners.tcp.default = 127.0.0.1:{self.port}\n"
                    "mqtt.allow_anonymous = true\nloopback_users = none\n")
        with open(os.path.join(self.work, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_mqtt].\n")
        os.makedirs(os.path.join(self.work, "home"))
        self.env = {**os.environ, "HOME": os.path.join(self.work, "home"),
                    "RABBITMQ_MNESIA_BASE": os.path.join(self.work, "mnesia"),
                    "RABBITMQ_LOG_BASE": os.path.join(self.work, "log"),
                    "RABBITMQ_NODENAME": f"velmorad-test-{self.port}@localhost",
                    "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1", "RABBITMQ_NODE_PORT": str(amqp),
                    "RABBITMQ_DIST_PORT": str(dist), "ERL_EPMD_PORT": str(self.epmd_port),
                    "RABBITMQ_CONFIG_FILE": os.path.join(self.work, "rabbitmq.conf"),
                    "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(self.work, "enabled_plugins")}
        self.proc = self.epmd = None

    def start(self, limit=120):
        """None once it listens for MQTT, else why not."""
        if not os.path.exists(self.SERVER):
            return f"{self.SERVER} is missing: install rabbitmq-server (scripts/deps.sh test)"
        self.log = open(os.path.join(self.work, "server.log"), "w")
        # Erlang's name server of its own, in the foreground: one the server started would live on.
        self.epmd = subprocess.Popen(["epmd", "-port", str(self.epmd_port), "-address", "127.0.0.1"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.proc = subprocess.Popen([self.SERVER], env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return f"rabbitmq-server ended with status {self.proc.returncode}; see {self.work}"
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return None
            except OSError:
                time.sleep(0.5)
        return f"rabbitmq-server did not listen for MQTT within {limit} s; see {self.work}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)  # the script and the Erlang machine it started
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.epmd:
            self.epmd.kill()
            self.epmd.wait()
        shutil.rmtree(self.work, ignore_errors=True)


class TestRabbitMq(Fixture):
    """RabbitMQ 3.10 speaks MQTT 3.1.1 alone and answers MQTT 5's CONNECT by closing the connection."""

    client_args = ("-V", "mqttv311")

    @classmethod
    def setUpClass(cls):
        cls.rabbit = RabbitMq()
        why = cls.rabbit.start()
        if why:
            cls.rabbit.stop()
            if os.environ.get("CI") == "true":
                raise AssertionError(f"RabbitMQ: {why}")
            raise unittest.SkipTest(f"RabbitMQ: {why}")

    @classmethod
    def tearDownClass(cls):
        cls.rabbit.stop()

    def make_broker(self):
        class Shared:  # the class's broker, started once
            port = self.rabbit.port

            def start(self):
                pass

            def stop(self):
                pass
        return Shared()

    def test_connects_after_one_line_and_stays_on_3_1_1(self):
        proxy = Proxy(self.rabbit.port)
        self.addCleanup(proxy.close)
        path = self.config_with([(f"port = {self.rabbit.port}", f"port = {proxy.port}")])
        self.daemon_log = os.path.join(self.work, "velmorad.log")
        self.daemon = subprocess.Popen([base.FAKEPORT, self.root, "--config", path], stderr=open(self.daemon_log, "w"))
        wait_until(lambda: "connected to the MQTT broker" in self.log(), what="the connection")
        fallback = [line for line in self.log().splitlines() if FALLBACK in line]
        self.assertEqual(len(fallback), 1, self.log())
        self.assertIn("closed the connection without answering MQTT 5's CONNECT", fallback[0])
        self.assertIn("(MQTT 3.1.1)", self.log())
        # State, discovery and commands, through RabbitMQ.
        self.wait_retained(f"{BASE}/lpt1/byte", "0")
        wait_until(lambda: self.retained("homeassistant/device/velmora_test_lpt1/config"), what="the device config")
        self.pub(f"{BASE}/lpt1/relay/2/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "2")
        self.assertEqual(self.writes(), ["888 0x02"])
        proxy.cut(0.5)
        wait_until(lambda: self.log().count("connected to the MQTT broker") == 2, what="the reconnection")
        self.assertEqual(self.log().count(FALLBACK), 1)
        self.pub(f"{BASE}/lpt1/relay/3/set", "ON")
        self.wait_state(f"{BASE}/lpt1/byte", "6")

    def test_protocol_5_says_what_to_set(self):
        self.start_daemon(wait_connected=False, mqtt='protocol = "5"')
        wait_until(lambda: "set protocol" in self.log(), what="the advice")
        self.assertNotIn(FALLBACK, self.log())
        self.assertNotIn("connected to the MQTT broker", self.log())


class AclFixture(Fixture):
    """Mosquitto with packaging/mosquitto-acl.example for the node cellar."""

    client_args = ("-u", "homeassistant", "-P", "ha secret")
    ready_topic = "velmora/ready"
    node = "cellar"

    def setUp(self):
        self.secrets = tempfile.mkdtemp(prefix="velmorad-acl-")
        os.chmod(self.secrets, 0o755)  # a broker started as root reads its files as the user mosquitto
        passwords = os.path.join(self.secrets, "passwd")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "velmora-cellar", "cellar secret"], check=True)
        subprocess.run(["mosquitto_passwd", "-b", passwords, "homeassistant", "ha secret"], check=True)
        self.acl = os.path.join(self.secrets, "acl")
        shutil.copy(os.path.join(SOURCE, "packaging", "mosquitto-acl.example"), self.acl)
        self.edit_acl()
        for path in (passwords, self.acl):
            os.chmod(path, 0o644)
        # Mosquitto's own queue limit, as users run it: with none (0), Mosquitto 2.0.11 drops a client
        # right after refusing one of its QoS 1 messages.
        self.broker_extra = (f"allow_anonymous false\npassword_file {passwords}\nacl_file {self.acl}\nlog_type all\n"
                             "max_queued_messages 1000\n")
        super().setUp()

    def edit_acl(self):
        pass

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.secrets, ignore_errors=True)

    def start_cellar(self):
        secret = os.path.join(self.work, "mqtt-password")
        with open(secret, "w") as f:
            f.write("cellar secret\n")
        os.chmod(secret, 0o600)
        path = self.config_with([(f'node_id = "{base.NODE}"', f'node_id = "{self.node}"')],
                                mqtt=f'username = "velmora-cellar"\npassword_file = "{secret}"',
                                ports='[port.pumps]\nport = "lpt1"\n[port.card]\nport = "lpt2"\n')
        self.daemon_log = os.path.join(self.work, "velmorad.log")
        self.daemon = subprocess.Popen([base.FAKEPORT, self.root, "--config", path], stderr=open(self.daemon_log, "w"))
        wait_until(lambda: "connected to the MQTT broker" in self.log(), what="the connection")
        wait_until(lambda: "velmora/cellar/status/discovery" in self.retained("velmora/cellar/#"), what="the record")

    def broker_log(self):
        with open(os.path.join(self.work, f"mosquitto-{self.broker.port}.log")) as f:
            return f.read()



class TestShippedAcl(AclFixture):
    def test_the_daemon_is_refused_nothing_and_writes_no_other_node(self):
        self.start_cellar()
        state = self.retained("velmora/cellar/#")
        self.assertEqual((state["velmora/cellar/status"], state["velmora/cellar/pumps/byte"]), ("online", "0"))
        devices = self.retained("homeassistant/#")
        self.assertIn("homeassistant/device/velmora_cellar_pumps/config", devices)
        self.assertIn("homeassistant/device/velmora_cellar_card/config", devices)
        self.pub("velmora/cellar/card/relay/1/set", "ON")  # as Home Assistant
        self.wait_state("velmora/cellar/card/byte", "1")
        self.assertNotIn("refused", self.log())
        self.assertFalse([line for line in self.broker_log().splitlines()
                          if "Denied" in line and "velmorad-cellar" in line])
        # The node's user may not write another node's topics, nor Home Assistant's status.
        for topic in ("velmora/attic/pumps/relay/1/set", "velmora/attic/status",
                      "homeassistant/device/velmora_attic_pumps/config", "homeassistant/status"):
            with self.subTest(topic=topic):
                out = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-V", "mqttv5",
                                      "-u", "velmora-cellar", "-P", "cellar secret", "-q", "1", "-r", "-t", topic,
                                      "-m", "x", "-d"], capture_output=True, text=True, timeout=60)
                self.assertIn("RC:135", out.stdout)  # not authorised
        self.assertFalse({"velmora/attic/status", "homeassistant/device/velmora_attic_pumps/config"}
                         & set(self.retained("#")))


class TestAclWithoutACardLine(AclFixture):
    def edit_acl(self):
        with open(self.acl) as f:
            lines = [line for line in f if "velmora_cellar_card" not in line]
        with open(self.acl, "w") as f:
            f.writelines(lines)

    def test_a_refusal_is_named(self):
        self.start_cellar()
        wait_until(lambda: "refused" in self.log(), what="the refusal")
        self.assertIn("refused to take homeassistant/device/velmora_cellar_card/config (Not authorized); "
                      "let the user 'velmora-cellar' write it", self.log())


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
