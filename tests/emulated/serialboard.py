#!/usr/bin/env python3
"""A serial relay board for the emulated PC, on the host: the other end of QEMU's usb-serial.

    serialboard.py SOCKET TRANSCRIPT

Listens on the UNIX socket SOCKET (QEMU's chardev connects to it), takes the bytes the guest's
ftdi_sio sends as a board behind a USB-serial chip takes them (9600 8N1; a frame [0xA0, relay,
0 off | 1 on, (0xA0 + relay + state) & 0xFF] switches one relay, relays 1..8), and writes to
TRANSCRIPT one line per frame, then the board's final state. A frame that is no frame (wrong start
byte, relay or checksum) is written as such and its first byte skipped, as a board's parser
would resynchronise. Between frames the byte 0xFF asks for the state: it answers a line a relay,
"CH1: ON\r\n" ... "CH8: OFF\r\n", as many of these boards do. Test code of ours.
"""
import socket
import sys


class Board:
    def __init__(self):
        self.state, self.lines, self.pending = 0, [], bytearray()

    def take(self, data):
        """Takes the bytes that came; returns what the board answers."""
        self.pending += data
        answer = b""
        while self.pending:
            if self.pending[0] == 0xFF:
                del self.pending[0]
                answer += b"".join(b"CH%d: %s\r\n" % (n, b"ON" if self.state >> (n - 1) & 1 else b"OFF")
                                   for n in range(1, 9))
                self.lines.append(f"SERIAL ff state asked: answered 0x{self.state:02x}")
                continue
            if len(self.pending) < 4:
                break
            start, relay, on, check = self.pending[:4]
            if start != 0xA0 or not 1 <= relay <= 8 or on > 1 or check != (0xA0 + relay + on) & 0xFF:
                self.lines.append("SERIAL bad frame " + self.pending[:4].hex(" "))
                del self.pending[0]
                continue
            self.state = self.state | (1 << (relay - 1)) if on else self.state & ~(1 << (relay - 1))
            self.lines.append(f"SERIAL {self.pending[:4].hex(' ')} relay {relay} {'on' if on else 'off'}")
            del self.pending[:4]
        return answer

    def end(self):
        if self.pending:
            self.lines.append("SERIAL incomplete frame " + self.pending.hex(" "))
        self.lines.append(f"SERIAL final state 0x{self.state:02x}")
        return self.lines


def main():
    path, transcript = sys.argv[1], sys.argv[2]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    open(path + ".ready", "w").close()
    server.settimeout(120)
    board = Board()
    try:
        conn, _ = server.accept()
        conn.settimeout(900)
        while chunk := conn.recv(4096):
            if answer := board.take(chunk):
                conn.sendall(answer)
    except socket.timeout:
        pass
    with open(transcript, "w") as out:
        out.write("\n".join(board.end()) + "\n")


if __name__ == "__main__":
    main()
