#!/usr/bin/env python3
"""The host's side of the emulated Raspberry Pi 3 (run by run-emulated-pi.sh).

Starts a Mosquitto broker on a free loopback port, which the guest reaches through QEMU's user
network as 10.0.2.2, boots QEMU's raspi3b and answers each STEP of guest-pi-scenario.sh once the
pins are as that step wants them. The pins are read from outside the guest, through QEMU's
monitor (QMP): the BCM2835's function select register GPFSEL2 (0x3f200008: output or input, for
GPIO 20 to 29) and its level register GPLEV0 (0x3f200034). The guest's word is never taken.

    pi-host.py VMLINUZ DTB INITRD WORKDIR [--bench SECONDS]
"""
import argparse
import http.server
import json
import os
import queue
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt

GPFSEL2, GPLEV0 = 0x3F200008, 0x3F200034
RELAYS = (26, 20, 21)  # channel 1, 2, 3: the three-relay HAT's GPIO26, GPIO20, GPIO21
WAIT = 60  # a generous bound: the emulated CPU is slow, the machine may be busy


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Monitor:
    """QEMU's QMP socket; xp through the human monitor reads guest physical memory."""

    def __init__(self, path):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise Failure("QEMU's monitor never answered")
                time.sleep(0.1)
        self.file = self.sock.makefile("rw")
        self.file.readline()  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            answer = json.loads(self.file.readline())
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise Failure(f"QMP {name}: {answer['error']}")

    def word(self, address):
        text = self.command("human-monitor-command", **{"command-line": f"xp /1wx {address:#x}"})
        return int(text.split(":")[1].split()[0], 16)

    def pins(self):
        """{gpio: (is an output, level)} of the relays' pins"""
        fsel, lev = self.word(GPFSEL2), self.word(GPLEV0)
        return {pin: ((fsel >> ((pin - 20) * 3)) & 7 == 1, (lev >> pin) & 1) for pin in RELAYS}


def show(pins):
    return " ".join(f"GPIO{pin}={'out' if out else 'in'}/{'high' if level else 'low'}" for pin, (out, level) in pins.items())


class Guest:
    def __init__(self, args, work, broker_port):
        self.qmp_path = os.path.join(tempfile.mkdtemp(prefix="velmora-pi-"), "qmp")
        self.token = secrets.token_hex(32)
        self.answers = Answers(self.token)
        self.http_port = free_port()
        append = f"console=ttyAMA0 quiet loglevel=3 velmora_broker={broker_port} velmora_host={self.answers.port}"
        if args.bench:
            append += f" velmora_bench={args.bench}"
        self.console = open(os.path.join(work, "console.log"), "w")
        self.lines = queue.Queue()
        self.qemu = subprocess.Popen(
            ["qemu-system-aarch64", "-M", "raspi3b", "-m", "1G", "-smp", "4", "-display", "none", "-no-reboot",
             "-kernel", args.vmlinuz, "-dtb", args.dtb, "-initrd", args.initrd, "-append", append,
             "-serial", "stdio", "-monitor", "none", "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
             # The user network alone: the guest reaches the host's loopback as 10.0.2.2, nothing else.
             "-netdev", f"user,id=net0,hostfwd=tcp:127.0.0.1:{self.http_port}-10.0.2.15:8080",
             "-device", "usb-net,netdev=net0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()
        self.monitor = Monitor(self.qmp_path)

    def _read(self):
        for raw in self.qemu.stdout:
            line = raw.decode(errors="replace").replace("\r", "").replace("\0", "").rstrip("\n")
            self.console.write(line + "\n")
            self.console.flush()
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, pattern, seconds=240):
        """The first console line that matches, skipping the kernel's own."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                raise Failure(f"the guest never printed {pattern!r}")
            if line is None:
                raise Failure(f"QEMU ended before the guest printed {pattern!r}")
            if re.match(pattern, line):
                return line
            if "Kernel panic" in line:
                raise Failure(f"the guest's kernel panicked: {line}")
            if re.match(r"(STEP|PI-DONE|host said)", line):
                raise Failure(f"the guest printed {line!r} where {pattern!r} was awaited")

    def answer(self):
        self.answers.go.release()

    def wait_pins(self, want, what):
        """Polls the registers until every pin in `want` ({gpio: (out, level)}) is so."""
        deadline = time.monotonic() + WAIT
        while True:
            pins = self.monitor.pins()
            if all(pins[pin] == state for pin, state in want.items()):
                print(f"emulated Pi: {what}: {show(pins)}")
                return pins
            if time.monotonic() > deadline:
                raise Failure(f"{what}: the pins stayed {show(pins)}, wanted {show(want)}")
            time.sleep(0.2)

    def history(self):
        """The sources of the board's history, newest last, from velmorad's HTTP API in the guest."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.http_port}/api/v1/ports/hat/history",
                                         headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return [entry.get("source") for entry in json.load(answer)["history"]]

    def put(self, channel, on):
        """PUT to velmorad's HTTP API in the guest, through QEMU's forward, with the token."""
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.http_port}/api/v1/ports/hat/relays/{channel}", method="PUT",
            data=json.dumps({"on": on}).encode(),
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {self.token}"})
        deadline = time.monotonic() + WAIT
        while True:
            try:
                with urllib.request.urlopen(request, timeout=WAIT) as answer:
                    return answer.status
            except urllib.error.HTTPError as error:
                raise Failure(f"PUT relay {channel}: HTTP {error.code} {error.read()[:200]!r}")
            except OSError:  # the forward is there before the daemon listens
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def end(self):
        if self.qemu.poll() is None:
            self.qemu.kill()  # raspi3b does not stop at a poweroff: ended by its PID
        self.qemu.wait()
        self.answers.shutdown()
        shutil.rmtree(os.path.dirname(self.qmp_path), ignore_errors=True)


class Answers(http.server.ThreadingHTTPServer):
    """The guest's GET /step/NAME waits here until the host has checked that step."""

    def __init__(self, token):
        self.go = threading.Semaphore(0)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                if handler.path == "/token":
                    body = token.encode()
                else:
                    self.go.acquire()
                    body = b"go"
                handler.send_response(200)
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(handler, *_):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.daemon_threads = True
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


class Broker:
    def __init__(self, work):
        self.port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.retained = {}
        self.changed = threading.Condition()
        self.client = mqtt.Client(client_id="velmora-pi-host")
        self.client.on_message = self._message
        self.client.on_connect = lambda c, *_: c.subscribe("velmora/pi/#")
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self.client.connect("127.0.0.1", self.port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("the broker never listened")
                time.sleep(0.1)
        self.client.loop_start()

    def _message(self, client, userdata, message):
        with self.changed:
            self.retained[message.topic] = message.payload.decode(errors="replace")
            self.changed.notify_all()

    def wait(self, topic, value, seconds=WAIT):
        with self.changed:
            if not self.changed.wait_for(lambda: self.retained.get(topic) == value, timeout=seconds):
                raise Failure(f"{topic} is {self.retained.get(topic)!r}, not {value!r}")

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1).wait_for_publish()

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()
        self.process.terminate()
        self.process.wait()


def host_loop_ns():
    """The guest's do-nothing loop on this machine's own CPU, with its own busybox."""
    out = subprocess.run(["/bin/busybox", "sh", "-c",
                          'i=0; while [ $i -lt 100000 ]; do i=$((i + 1)); done; cut -d" " -f1 /proc/$$/schedstat'],
                         capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def scenario(guest, broker, args):
    left = {26: (False, 1), 20: (False, 1), 21: (False, 0)}
    off = {pin: (True, 1) for pin in RELAYS}

    # The window's package starts offscreen, says which board it has, and runs until it is stopped.
    line = guest.expect(r"WINDOW status")
    if line != "WINDOW status 143":
        raise Failure(f"the window did not run until SIGTERM: {line}")
    guest.expect(r"WINDOW: velmora: LPT 1 is simulated board sim")
    line = guest.expect(r"LIST status")
    if line != "LIST status 0 1 GPIO26":
        raise Failure(f"velmoractl list did not show pinctrl-bcm2835 with GPIO26: {line}")
    # QEMU's model starts every level low, as a Pi's pull-downs on these pins do: active-low, all on.
    guest.expect(r"^0x07$")
    line = guest.expect(r"GET status")
    if line != "GET status 0":
        raise Failure(f"velmoractl get: {line}")
    line = guest.expect(r"ON status")
    if line != "ON status 2":
        raise Failure(f"velmoractl on 1 on a GPIO board was not refused with status 2: {line}")
    guest.expect(r"STEP refused")
    # Nothing drives them: QEMU's model starts every pin an input (the level register reads 0 there).
    pins = guest.monitor.pins()
    if any(out for out, _ in pins.values()):
        raise Failure(f"a refused on left a line driven: {show(pins)}")
    print(f"emulated Pi: velmoractl on refused (exit 2), nothing driven: {show(pins)}")
    guest.answer()

    guest.expect(r"STEP daemon")
    base = "velmora/pi/hat/relay"
    for n in (1, 2, 3):
        broker.wait(f"{base}/{n}", "OFF", seconds=120)
    guest.wait_pins(off, "velmorad holds the board, power_on off")
    broker.publish(f"{base}/1/set", "ON")
    broker.wait(f"{base}/1", "ON")
    guest.wait_pins({26: (True, 0), 20: (True, 1), 21: (True, 1)}, "MQTT relay 1 ON: GPIO26 low, the others held high")
    broker.publish(f"{base}/3/set", "ON")
    broker.wait(f"{base}/3", "ON")
    guest.wait_pins({26: (True, 0), 20: (True, 1), 21: (True, 0)}, "MQTT relay 3 ON: GPIO21 low, GPIO26 still low")
    broker.publish(f"{base}/1/set", "OFF")
    broker.wait(f"{base}/1", "OFF")
    guest.wait_pins({26: (True, 1), 20: (True, 1), 21: (True, 0)}, "MQTT relay 1 OFF: GPIO26 high, GPIO21 held low")
    status = guest.put(2, True)
    broker.wait(f"{base}/2", "ON")
    guest.wait_pins({26: (True, 1), 20: (True, 0), 21: (True, 0)}, f"HTTP PUT relay 2 on (status {status}): GPIO20 low")
    guest.put(2, False)
    broker.wait(f"{base}/2", "OFF")
    guest.wait_pins({26: (True, 1), 20: (True, 1), 21: (True, 0)}, "HTTP PUT relay 2 off: GPIO20 high")
    # A second later nothing has let go: the daemon holds the lines.
    time.sleep(1)
    guest.wait_pins({26: (True, 1), 20: (True, 1), 21: (True, 0)}, "a second later, the lines still held")
    guest.answer()
    # velmoractl beside the daemon goes through it: the daemon's byte, and a switch that is the
    # daemon's own (its history names the CLI, MQTT tells at once).
    guest.expect(r"^0x04$")
    line = guest.expect(r"GET-HELD status")
    if line != "GET-HELD status 0":
        raise Failure(f"velmoractl get through the daemon: {line}")
    line = guest.expect(r"CTL-ON status")
    if line != "CTL-ON status 0":
        raise Failure(f"velmoractl on 2 through the daemon: {line}")
    guest.expect(r"STEP cli-on")
    broker.wait(f"{base}/2", "ON")
    guest.wait_pins({26: (True, 1), 20: (True, 0), 21: (True, 0)}, "velmoractl on 2 through velmorad: GPIO20 low")
    sources = guest.history()
    if not sources or sources[-1] != "CLI":
        raise Failure(f"velmorad's history does not name the CLI for velmoractl's on: {sources}")
    guest.answer()
    line = guest.expect(r"CTL-OFF status")
    if line != "CTL-OFF status 0":
        raise Failure(f"velmoractl off 2 through the daemon: {line}")
    broker.wait(f"{base}/2", "OFF")
    guest.wait_pins({26: (True, 1), 20: (True, 1), 21: (True, 0)}, "velmoractl off 2 through velmorad: GPIO20 high")

    if args.bench:
        lines = [guest.expect(r"BENCH seconds="), guest.expect(r"BENCH loop_ns=")]
        values = dict(kv.split("=") for line in lines for kv in line.split()[1:])
        seconds, ns, wakeups = int(values["seconds"]), int(values["ns"]), int(values["wakeups"])
        guest_loop, host_loop = int(values["loop_ns"]), host_loop_ns()
        per_wake = ns / max(wakeups, 1) / 1000
        print(f"velmorad idle on the emulated Pi over {seconds} s (gpio board, MQTT and HTTP on):")
        print(f"  CPU {ns / seconds / 1e7:.3f} %   wake-ups {wakeups / seconds:.1f}/s   CPU per wake-up {per_wake:.1f} us   "
              f"RSS {int(values['rss_kb']) / 1024:.1f} MiB")
        print(f"  a do-nothing busybox loop of 100000 rounds: {guest_loop / 1e6:.1f} ms on the emulated Pi, "
              f"{host_loop / 1e6:.1f} ms on this machine: the emulated CPU is {guest_loop / host_loop:.1f} times slower")
        print(f"  CPU per wake-up in loop rounds: {per_wake * 1000 / (guest_loop / 100000):.0f} "
              f"(the same daemon's wake-up on this machine's CPU would be about {per_wake * host_loop / guest_loop:.1f} us)")

    line = guest.expect(r"DAEMON status")
    if line not in ("DAEMON status 0", "DAEMON status 143"):
        raise Failure(f"velmorad stopped by SIGTERM: {line}")
    guest.expect(r"STEP daemon-stopped")
    # Stopped, it lets go and leaves each relay as it was (QEMU's model keeps the last levels).
    guest.wait_pins(left, "velmorad stopped: every line let go, relay 3 left on")
    guest.answer()
    guest.expect(r"^0x04$")
    line = guest.expect(r"GET-AFTER status")
    if line != "GET-AFTER status 0":
        raise Failure(f"velmoractl get after the daemon: {line}")
    guest.expect(r"STEP pulsing")
    guest.wait_pins({26: (True, 1), 20: (True, 0), 21: (True, 0)}, "velmoractl pulse 2: relay 2 on (GPIO20 low), 1 and 3 driven as they were")
    guest.answer()
    line = guest.expect(r"PULSE status")
    if line != "PULSE status 143":
        raise Failure(f"the pulse ended by SIGTERM: {line}, not 143")
    guest.expect(r"STEP pulse-ended")
    # The pulse's end drives relay 2 off (high) before it lets go; let go, the lines are inputs.
    guest.wait_pins(left, "the pulse ended by SIGTERM: relay 2 off (GPIO20 high), every line let go")
    guest.answer()

    guest.expect(r"PI-DONE")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vmlinuz")
    parser.add_argument("dtb")
    parser.add_argument("initrd")
    parser.add_argument("work")
    parser.add_argument("--bench", type=int, default=0, help="seconds of idle to measure")
    args = parser.parse_args()
    start = time.monotonic()
    broker = Broker(args.work)
    guest = None
    try:
        guest = Guest(args, args.work, broker.port)
        scenario(guest, broker, args)
    except Failure as failure:
        print(f"emulated Pi: {failure}", file=sys.stderr)
        if guest:
            guest.end()
            with open(os.path.join(args.work, "console.log")) as f:
                sys.stderr.write("---- guest console ----\n" + f.read())
        return 1
    finally:
        if guest:
            guest.end()
        broker.stop()
    print(f"emulated Pi: every pin as commanded, read from QEMU's GPIO registers ({time.monotonic() - start:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
