#!/usr/bin/env python3
"""A HART-IP server with one HART field device behind it, written from the protocol's published
layouts (HART-IP message header and session services, the token-passing frame, the universal
command 0 reply of each revision). Usage: field_device.py REVISION [CONVERSATION]

REVISION is 5, 6 or 7: the device's universal command revision, which sets its command 0 reply
and so how its unique (long) address is formed:
  5  manufacturer 0x51, device type 0x8C, device id 0x0A0B0C; command 0 answers 12 bytes
  6  manufacturer 0x66, device type 0x06, device id 0x00BEEF; command 0 answers 17 bytes
  7  expanded device type 0xE1A5, manufacturer 0x6026, device id 0x7E5A01; 22 bytes
The unique address is 38 bits: for revisions 5 and 6 the manufacturer code's low 6 bits, the
device type and the device id; for revision 7 the expanded device type's low 14 bits and the
device id. The top two bits of the first address byte are the master bit and the burst bit.

The device sits at polling address 0 and answers command 0 by short frame there and by long
frame at its unique address. Commands 1 (primary variable), 2 (loop current and percent of
range) and 3 (dynamic variables) are answered by long frame at its unique address only; a frame
for any other address, or a command it does not know, gets no answer at all, as on a multidrop
loop. Session initiate, keep alive and session close are answered as a HART-IP server does.

The primary variable reads 1.5 bar, or the number the environment's HART_PV gives ("nan" for a
sensor that has no reading).

With CONVERSATION, every message read and sent is appended to that file as "C <hex>" (from the
client) or "S <hex>" (from the server). Listens on 127.0.0.1 on a free port and prints
"ready PORT"; ends when standard input closes."""
import os
import socket
import struct
import sys
import threading

DEVICES = {
    5: dict(manufacturer=0x51, device_type=0x8C, device_id=0x0A0B0C),
    6: dict(manufacturer=0x66, device_type=0x06, device_id=0x00BEEF),
    7: dict(manufacturer=0x6026, device_type=0xE1A5, device_id=0x7E5A01),
}
POLLING_ADDRESS = 0
PV_UNITS, PV = 7, float(os.environ.get("HART_PV", "1.5"))  # bar
CURRENT, PERCENT = 14.0, 62.5


def unique_address(revision, dev):
    """The five address bytes without the master and burst bits."""
    if revision >= 7:
        first = dev["device_type"] >> 8 & 0x3F
        second = dev["device_type"] & 0xFF
    else:
        first = dev["manufacturer"] & 0x3F
        second = dev["device_type"]
    return bytes([first, second]) + dev["device_id"].to_bytes(3, "big")


def identity(revision, dev):
    """The command 0 reply data after the status bytes."""
    if revision >= 7:
        head = bytes([254]) + dev["device_type"].to_bytes(2, "big")
    else:
        head = bytes([254, dev["manufacturer"], dev["device_type"]])
    out = head + bytes([5, revision, 2, 3, 1 << 3 | 0, 0]) + dev["device_id"].to_bytes(3, "big")
    if revision >= 6:
        # Preambles slave to master, last device variable, configuration change counter, extended
        # field device status.
        out += bytes([5, 4]) + struct.pack(">H", 3) + bytes([0])
    if revision >= 7:
        # Manufacturer code, private label distributor, device profile (process automation).
        out += struct.pack(">HH", dev["manufacturer"], dev["manufacturer"]) + bytes([1])
    return out


def checksum(data):
    x = 0
    for b in data:
        x ^= b
    return x


def parse_frame(body):
    """(long, address bytes with the master and burst bits, command, data) or None."""
    at = 0
    while at < len(body) and body[at] == 0xFF:
        at += 1
    frame = body[at:]
    if not frame:
        return None
    delimiter = frame[0]
    long_frame = delimiter & 0x80 != 0
    if delimiter & 0x07 != 2:  # only master-to-slave (STX) frames are requests
        return None
    n_addr = 5 if long_frame else 1
    expansion = delimiter >> 5 & 3
    head = 1 + n_addr + expansion
    if len(frame) < head + 3:
        return None
    command, count = frame[head], frame[head + 1]
    end = head + 2 + count
    if len(frame) < end + 1 or checksum(frame[:end]) != frame[end]:
        return None
    return long_frame, frame[1:1 + n_addr], command, frame[head + 2:end]


def reply_frame(long_frame, address, command, data):
    """The slave-to-master (ACK) frame echoing the request's address, master bit included."""
    frame = bytes([0x86 if long_frame else 0x06]) + address + bytes([command, len(data)]) + data
    return frame + bytes([checksum(frame)])


def answer(revision, frame):
    dev = DEVICES[revision]
    long_frame, address, command, _ = frame
    if long_frame:
        if bytes([address[0] & 0x3F]) + address[1:] != unique_address(revision, dev):
            return None
    elif address[0] & 0x3F != POLLING_ADDRESS or command != 0:
        return None
    status = bytes([0, 0])
    if command == 0:
        data = identity(revision, dev)
    elif command == 1:
        data = bytes([PV_UNITS]) + struct.pack(">f", PV)
    elif command == 2:
        data = struct.pack(">ff", CURRENT, PERCENT)
    elif command == 3:
        data = struct.pack(">f", CURRENT) + bytes([PV_UNITS]) + struct.pack(">f", PV)
    else:
        return None
    # A reply carries the request's address with the burst bit clear (not in burst mode).
    return reply_frame(long_frame, bytes([address[0] & 0xBF]) + address[1:], command,
                       status + data)


def serve(conn, revision, log):
    def read(n):
        out = b""
        while len(out) < n:
            chunk = conn.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def send(msg):
        if log:
            log.write("S " + msg.hex() + "\n")
            log.flush()
        conn.sendall(msg)

    while True:
        head = read(8)
        if head is None:
            return
        version, _, msg_id, _, seq, count = struct.unpack(">BBBBHH", head)
        body = read(count - 8) if count > 8 else b""
        if body is None:
            return
        if log:
            log.write("C " + (head + body).hex() + "\n")
            log.flush()

        def response(data=b"", status=0):
            return struct.pack(">BBBBHH", 1, 1, msg_id, status, seq, 8 + len(data)) + data

        if msg_id == 0:  # session initiate: the offered master type and timer stand
            send(response(body))
        elif msg_id == 1:  # session close
            send(response())
            return
        elif msg_id == 2:  # keep alive
            send(response())
        elif msg_id == 3:  # token-passing PDU
            frame = parse_frame(body)
            reply = answer(revision, frame) if frame else None
            if reply is not None:
                send(response(reply))
        else:
            send(response(status=2))  # not supported


def main():
    revision = int(sys.argv[1])
    if revision not in DEVICES:
        sys.exit("revision must be 5, 6 or 7")
    log = open(sys.argv[2], "a", encoding="ascii") if len(sys.argv) > 2 else None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("ready", listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, revision, log), daemon=True).start()


if __name__ == "__main__":
    main()
