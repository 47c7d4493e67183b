#!/usr/bin/python3
"""velmorad's local socket: velmoractl through the daemon on a simulated board it shares (the
history names the CLI, MQTT and HTTP tell the change at once, interlocks and pulses are the
daemon's), peers the socket refuses, a socket left by a killed daemon, a second daemon that must
not take it, and a reload that keeps it; a real broker, mosquitto_sub and curl as clients.

    test_velmorad_local.py VELMORAD_FAKEPORT [unittest arguments]
"""
import os
import signal
import subprocess
import sys
import unittest

import test_velmorad as base
from test_velmorad import BASE, wait_until
from test_velmorad_http import HttpFixture

PORTS = '[port.bench]\nport = "sim"\ninterlock = [[1, 2]]\n'
# Opens the lock read-only, as flock allows, and holds it exclusively for as long as it may.
HOLDER = """import fcntl, sys, time
try:
    f = open(sys.argv[1])
except OSError as e:
    print("cannot open:", e, flush=True)
    sys.exit(0)
print("opened", flush=True)
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""
# A socket of another user's, that says what it was asked and answers nothing.
IMPOSTOR = """import os, socket, sys
if os.path.exists(sys.argv[1]):
    os.unlink(sys.argv[1])
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    asked = c.recv(65536).decode(errors="replace").split("\\r\\n")[0]
    if asked:
        print("asked", asked, flush=True)
    c.close()
"""
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class LocalFixture(HttpFixture):
    def setUp(self):
        super().setUp()
        # The simulated board's file, where velmoractl and the daemon (both root) find it.
        os.makedirs(os.path.join(self.root, "velmora"), mode=0o700)
        # Users other than root may look for the socket (its own rights are the daemon's).
        for path in (self.work, self.root, self.run_dir):
            os.chmod(path, 0o755)

    def socket(self):
        return os.path.join(self.run_dir, "velmorad.sock")

    def velmoractl(self, *args, user=(), port="sim", run_dir=None):
        ctl = os.path.join(os.path.dirname(base.FAKEPORT), "..", "..", "cli", "velmoractl")
        return subprocess.run([*user, ctl, "--port", port, *args], capture_output=True, text=True, timeout=60,
                              env={**os.environ, "XDG_RUNTIME_DIR": self.root,
                                   "VELMORA_RUNTIME_DIR": run_dir or self.run_dir})

    def history(self):
        status, answer = self.curl("GET", "/api/v1/ports/bench/history")
        self.assertEqual(status, 200)
        return [(entry["source"], entry["byte"]) for entry in answer["history"]]

    def byte(self):
        return self.curl("GET", "/api/v1/ports/bench")[1]["byte"]

    def start(self, **config):
        # A long poll: a change that shows within it was told by the daemon, not found by a read.
        self.start_http(ports=PORTS, poll_ms=30000, **config)
        wait_until(lambda: "serving velmoractl and the window on " + self.socket() in self.log(), what="the socket")


class TestThroughTheDaemon(LocalFixture):
    def test_commands_are_the_daemons(self):
        self.start()
        self.assertEqual(oct(os.stat(self.socket()).st_mode & 0o777), "0o660")
        out = self.velmoractl("on", "3")
        self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))
        self.assertEqual(self.history()[-1], ("CLI", 0x04))
        self.wait_state(f"{BASE}/bench/relay/3", "ON")
        self.assertIn("0x00 -> 0x04 by CLI", self.log())

        out = self.velmoractl("get")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("0x04\n3\nsimulated"), out.stdout)
        # The state shown is the daemon's, and so is the file named, whoever asks.
        self.assertIn("the state is in velmorad's file for it, through " + self.socket(), out.stdout)

        # Break before make: channel 2 on switches 1 off first; a byte with both is refused.
        self.assertEqual(self.velmoractl("on", "1").returncode, 0)
        self.assertEqual(self.velmoractl("on", "2").returncode, 0)
        self.assertEqual(self.byte(), 0x06)
        out = self.velmoractl("set", "0x03")
        self.assertEqual(out.returncode, 1)
        self.assertIn("interlocked", out.stderr)
        self.assertEqual(self.byte(), 0x06)

        # The daemon's pulse: the command lasts as long, and ends with the daemon's off.
        out = self.velmoractl("pulse", "5", "300")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.byte(), 0x06)
        self.assertEqual(self.history()[-2:], [("CLI", 0x16), ("pulse end", 0x06)])

        out = self.velmoractl("toggle", "2", "3")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.history()[-1], ("CLI", 0x00))
        self.wait_state(f"{BASE}/bench/relay/2", "OFF")
        self.assertEqual(self.velmoractl("all-on").returncode, 1)  # 1 and 2 together: refused
        # A channel the board does not have is bad usage, as without the daemon.
        self.assertEqual(self.velmoractl("on", "9").returncode, 2)
        self.assertTrue(all(source in ("CLI", "pulse end") for source, _ in self.history()), self.history())

    # A pulse through the daemon is the daemon's: velmoractl killed outright, its end is still
    # written; ended by a signal, velmoractl switches the channel off first, as it does on its own.
    def test_over_tcp_the_header_names_nobody(self):
        self.start()
        # A change from there is HTTP's, whatever it says.
        for client in ("cli", "window", "bogus"):
            status, _ = self.curl("PUT", "/api/v1/ports/bench/relays/8", {"on": client != "window"},
                                  headers=[f"X-Velmora-Client: {client}"])
            self.assertEqual(status, 200)
            self.assertEqual(self.history()[-1][0], "HTTP")
        self.assertEqual([source for source, _ in self.history()], ["HTTP"] * 3)

    def test_a_pulse_outlives_its_velmoractl(self):
        self.start()
        ctl = os.path.join(os.path.dirname(base.FAKEPORT), "..", "..", "cli", "velmoractl")
        env = {**os.environ, "XDG_RUNTIME_DIR": self.root, "VELMORA_RUNTIME_DIR": self.run_dir}
        for sig, channel in ((signal.SIGKILL, 6), (signal.SIGTERM, 7)):
            proc = subprocess.Popen([ctl, "--port", "sim", "pulse", str(channel), "5000" if sig == signal.SIGTERM else "3000"],
                                    env=env, stderr=subprocess.PIPE, text=True)
            wait_until(lambda: self.byte() == 1 << (channel - 1), what=f"channel {channel} on")
            proc.send_signal(sig)
            self.assertEqual(proc.wait(60), -signal.SIGKILL if sig == signal.SIGKILL else 128 + signal.SIGTERM)
            wait_until(lambda: self.byte() == 0, what=f"channel {channel} off")
            self.assertEqual(self.history()[-1], ("pulse end" if sig == signal.SIGKILL else "CLI", 0))

    # The port named another way (0x378 for lpt1) is the daemon's port all the same: break before
    # make on the port's own log of writes.
    def test_a_parallel_port_by_its_address(self):
        self.start_http(ports='[port.pumps]\nport = "lpt1"\ninterlock = [[1, 2]]\n', poll_ms=30000)
        wait_until(lambda: "serving velmoractl" in self.log(), what="the socket")
        self.assertEqual(self.velmoractl("on", "1", port="0x378").returncode, 0)
        out = self.velmoractl("on", "2", port="lpt1")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.register(888), 0x02)
        lpt1 = [int(line.split()[1], 16) for line in self.writes() if line.startswith("888 ")]
        self.assertEqual(lpt1[-3:], [0x01, 0x00, 0x02])
        out = self.velmoractl("get", port="0x378")
        self.assertEqual((out.returncode, out.stdout), (0, "0x02\n2\n"))
        status, answer = self.curl("GET", "/api/v1/ports/pumps/history")
        self.assertEqual([e["source"] for e in answer["history"]][-2:], ["CLI", "CLI"])

    def test_peers_the_daemon_refuses(self):
        self.start()
        self.assertEqual(self.velmoractl("on", "4").returncode, 0)
        # The socket's rights keep the user out: told, and the board is not gone to behind the daemon.
        out = self.velmoractl("on", "5", user=NOBODY)
        self.assertEqual(out.returncode, 1)
        self.assertIn("refuses this user", out.stderr)
        self.assertIn("Permission denied", out.stderr)
        # Past the socket's rights (CAP_DAC_OVERRIDE): the daemon's own check, and one log line.
        out = self.velmoractl("on", "5", user=[*NOBODY, "--inh-caps=+dac_override", "--ambient-caps=+dac_override"])
        self.assertEqual(out.returncode, 1)
        self.assertIn("uid 65534 (pid", out.stderr)
        self.assertIn("usermod -aG lp", out.stderr)
        self.assertEqual(self.log().count("local socket: refused uid 65534"), 1)
        self.assertEqual(self.byte(), 0x08)
        # A member of lp is served.
        out = self.velmoractl("on", "6", user=["setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=lp"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.history()[-1], ("CLI", 0x28))


class TestTheSocketsOwner(LocalFixture):
    def test_a_killed_daemons_socket(self):
        self.start()
        self.assertEqual(self.velmoractl("on", "1").returncode, 0)
        self.daemon.kill()
        self.daemon.wait()
        self.assertTrue(os.path.exists(self.socket()))
        # Nobody answers: straight to the board.
        self.assertEqual(self.velmoractl("on", "7").returncode, 0)
        self.assertTrue(self.velmoractl("get").stdout.startswith("0x41\n"))
        # A new daemon takes the socket over, and velmoractl goes through it again.
        self.wait_state(f"{BASE}/status", "offline")  # the last will: the new one's "online" is its own
        os.remove(self.daemon_log)
        self.start()
        self.assertEqual(self.velmoractl("off", "7").returncode, 0)
        self.assertEqual(self.history()[-1], ("CLI", 0x01))

    def test_a_second_daemon_leaves_it_alone(self):
        self.start()
        inode = os.stat(self.socket()).st_ino
        second_log = os.path.join(self.work, "second.log")
        config = os.path.join(self.work, "second.toml")
        with open(config, "w") as f:
            f.write(f'node_id = "second"\n[mqtt]\nenabled = false\n[http]\nlisten = "127.0.0.1:{base.free_port()}"\n'
                    '[port.other]\nport = "sim:other"\n')
        second = subprocess.Popen([base.FAKEPORT, self.root, "--config", config], stdout=subprocess.DEVNULL,
                                  stderr=open(second_log, "w"), env={**os.environ, "RUNTIME_DIRECTORY": self.run_dir})
        try:
            wait_until(lambda: "serving HTTP" in open(second_log).read(), what="the second daemon")
            self.assertIn("another velmorad serves " + self.socket(), open(second_log).read())
            self.assertEqual(os.stat(self.socket()).st_ino, inode)
            self.assertEqual(self.velmoractl("on", "2").returncode, 0)
            self.assertEqual(self.history()[-1], ("CLI", 0x02))
        finally:
            second.terminate()
            second.wait(60)
        # The second one's end took nothing of the first's.
        self.assertEqual(self.velmoractl("off", "2").returncode, 0)
        self.assertEqual(self.history()[-1], ("CLI", 0x00))

    def test_another_user_cannot_hold_the_lock(self):
        self.start()
        lock = os.path.join(self.run_dir, "velmorad.lock")
        self.daemon.terminate()
        self.daemon.wait(60)
        # A user who waits for the lock while the daemon runs, to hold it once it ends: every
        # daemon started after would then leave the socket alone.
        holder = subprocess.Popen([*NOBODY, sys.executable, "-c", HOLDER, lock], stdout=subprocess.PIPE, text=True)
        # The lock of earlier versions, open to all, held by the user since before an upgrade.
        old_lock = os.path.join(self.run_dir, "velmorad.sock.lock")
        open(old_lock, "w").close()
        os.chmod(old_lock, 0o644)
        old_holder = subprocess.Popen([*NOBODY, sys.executable, "-c", HOLDER, old_lock], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(old_holder.stdout.readline() + old_holder.stdout.readline(), "opened\nheld\n")
            line = holder.stdout.readline()
            if line.startswith("opened"):
                line = holder.stdout.readline()  # "held": the worst case, before the daemon starts
            os.remove(self.daemon_log)
            self.start_http(ports=PORTS, poll_ms=30000)
            wait_until(lambda: "serving velmoractl" in self.log() or "another velmorad" in self.log(),
                       what="the socket")
            self.assertIn("serving velmoractl and the window on " + self.socket(), self.log())
            self.assertEqual(oct(os.stat(lock).st_mode & 0o777), "0o600")
        finally:
            for process in (holder, old_holder):
                process.kill()
                process.wait()
        self.assertEqual(self.velmoractl("on", "3").returncode, 0)
        self.assertEqual(self.history()[-1], ("CLI", 0x04))

    def test_a_socket_another_user_could_have_put_there(self):
        # Root's job with VELMORA_RUNTIME_DIR in a place open to all: /tmp itself, or a directory
        # another user made there first. That user's socket is told nothing, and nothing is switched.
        shared = os.path.join(self.work, "tmp")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        made = os.path.join(shared, "velmora")
        os.mkdir(made)
        os.chown(made, 65534, 65534)
        for place in (shared, made):
            with self.subTest(place=place):
                impostor = subprocess.Popen([*NOBODY, sys.executable, "-c", IMPOSTOR, os.path.join(place, "velmorad.sock")],
                                            stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(impostor.stdout.readline(), "listening\n")
                    out = self.velmoractl("on", "1", run_dir=place)
                    self.assertEqual(out.returncode, 1)
                    self.assertIn("cannot be trusted", out.stderr)
                    self.assertIn("VELMORA_RUNTIME_DIR", out.stderr)
                    self.assertIn("nothing was switched", out.stderr)
                finally:
                    impostor.kill()
                self.assertEqual(impostor.stdout.read(), "")
                impostor.wait()
        # Its own place, for the user himself: believed.
        impostor = subprocess.Popen([*NOBODY, sys.executable, "-c", IMPOSTOR, os.path.join(made, "velmorad.sock")],
                                    stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(impostor.stdout.readline(), "listening\n")
            self.velmoractl("get", run_dir=made, user=NOBODY)
            self.assertEqual(impostor.stdout.readline(), "asked GET /api/v1/ports HTTP/1.1\n")
        finally:
            impostor.kill()
            impostor.wait()

    def test_a_reload_keeps_it(self):
        self.start()
        inode = os.stat(self.socket()).st_ino
        self.daemon.send_signal(signal.SIGHUP)
        wait_until(lambda: self.log().count("serving HTTP") == 2, what="the reload")
        self.assertEqual(os.stat(self.socket()).st_ino, inode)
        self.assertEqual(self.log().count("serving velmoractl"), 1)
        self.assertEqual(self.velmoractl("on", "8").returncode, 0)
        self.assertEqual(self.history()[-1], ("CLI", 0x80))


if __name__ == "__main__":
    base.FAKEPORT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
