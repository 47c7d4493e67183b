"""A Modbus relay board played by pymodbus (Debian's python3-pymodbus 3.0), a Modbus implementation
none of ours: on loopback TCP, or as RTU on one end of a pty pair that socat makes. The tests read
and set its coils in pymodbus's own datastore; what our programs asked of it is in `log`, as
pymodbus's datastore saw it: (unit, function code, address, values or count)."""

import asyncio
import os
import shutil
import socket
import subprocess
import threading
import logging
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.pdu import ExceptionResponse, ModbusExceptions
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


# pymodbus logs every connection our programs close as an error.
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


class LoggedContext(ModbusSlaveContext):
    def __init__(self, peer, unit, coils):
        super().__init__(co=ModbusSequentialDataBlock(0, [0] * coils), di=ModbusSequentialDataBlock(0, [0]),
                         hr=ModbusSequentialDataBlock(0, [0]), ir=ModbusSequentialDataBlock(0, [0]), zero_mode=True)
        self.peer, self.unit = peer, unit

    def getValues(self, fc_as_hex, address, count=1):
        if fc_as_hex == 1:  # a write's answer reads its coils too: not a request of ours
            self.peer.log.append((self.unit, fc_as_hex, address, count))
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        self.peer.log.append((self.unit, fc_as_hex, address, [int(bool(v)) for v in values]))
        super().setValues(fc_as_hex, address, values)


class Peer:
    """units: the unit ids it answers (others get no answer, as on a real line); coils: how many
    each has, from address 0. tcp=True listens on host:port (127.0.0.1, or ::1); else serial names the pty end."""

    def __init__(self, units=(1,), coils=16, tcp=True, port=None, serial=None, baud=9600, host="127.0.0.1"):
        self.log = []
        self.busy = 0  # the next this many answers are "device busy" (exception 6)
        self.garble = 0  # the next this many RTU answers come with a wrong CRC
        self.units = {u: LoggedContext(self, u, coils) for u in units}
        self.context = ModbusServerContext(slaves=self.units, single=False)
        self.tcp, self.host, self.serial, self.baud = tcp, host, serial, baud
        self.port = port or free_port(host)
        self.loop = asyncio.new_event_loop()
        self.server = None
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.start()

    def _manipulate(self, response):
        if self.busy > 0:
            self.busy -= 1
            busy = ExceptionResponse(response.function_code & 0x7F, ModbusExceptions.SlaveBusy)
            busy.transaction_id, busy.unit_id = response.transaction_id, response.unit_id
            return busy, False
        if self.garble > 0 and not self.tcp:
            self.garble -= 1
            frame = bytearray(ModbusRtuFramer(None).buildPacket(response))
            frame[-1] ^= 0xFF
            return bytes(frame), True
        return response, False

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(30)

    def start(self):
        async def make():
            kwargs = dict(ignore_missing_slaves=True, response_manipulator=self._manipulate, loop=self.loop)
            if self.tcp:
                self.server = ModbusTcpServer(self.context, address=(self.host, self.port), allow_reuse_address=True,
                                              **kwargs)
                self.loop.create_task(self.server.serve_forever())
                await self.server.serving
            else:
                self.server = ModbusSerialServer(self.context, framer=ModbusRtuFramer, port=self.serial,
                                                 baudrate=self.baud, **kwargs)
                await self.server.start()
        self._call(make())

    def stop(self):
        async def down():
            if self.tcp:
                await self.server.server_close()
            else:
                await self.server.shutdown()
        self._call(down())

    def close(self):
        try:
            self.stop()
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(10)

    def coils(self, unit=1, first=0, count=8):
        """The coils as a byte, channel 1 in bit 0, straight from the datastore."""
        values = self.units[unit].store["c"].getValues(first, count)
        return sum(1 << n for n, v in enumerate(values) if v)

    def set_coils(self, byte, unit=1, first=0, count=8):
        self.units[unit].store["c"].setValues(first, [(byte >> n) & 1 for n in range(count)])

    def functions(self):
        """The function codes of the requests logged since the last call."""
        codes = [entry[1] for entry in self.log]
        self.log.clear()
        return codes


class PtyPair:
    """Two connected pseudo-terminals made by socat: ours (for our programs) and the board's."""

    def __init__(self, where):
        self.ours, self.board = os.path.join(where, "ttyOURS"), os.path.join(where, "ttyBOARD")
        self.process = subprocess.Popen([shutil.which("socat"), "-d", "-d",
                                         f"pty,raw,echo=0,link={self.ours}", f"pty,raw,echo=0,link={self.board}"],
                                        stderr=subprocess.DEVNULL)
        wait_for("socat's pty pair", lambda: os.path.exists(self.ours) and os.path.exists(self.board), 30)

    def close(self):
        self.process.terminate()
        self.process.wait(10)
