#!/usr/bin/env python3
"""Two EtherCAT slaves answering datagrams on one interface, built with scapy's ethercat layers.
Usage: ring_stub.py IFACE [FRAMES]

Each slave has a register space of 8 KiB (ESC type 0x11 + position, alias 0x0042 + position at
0x0012); reads and writes by ring position (APRD/APWR), by station address (FPRD/FPWR, the
address written at 0x0010) and the broadcast read (BRD) raise the working counter as a ring
would. Behind the registers, as an EtherCAT slave controller has them:
  - the SII EEPROM (control 0x0502, word address 0x0504, data 0x0508): vendor 0x00000002,
    product 0x11 + position, revision 1, serial 0x1000 + position, a receive mailbox at 0x1000
    and a send mailbox at 0x1080 of 128 bytes each, CoE as the mailbox protocol;
  - the AL state machine (control 0x0120, status 0x0130, status code 0x0134): a slave starts in
    INIT and refuses PRE-OPERATIONAL (code 0x0016) until both mailbox sync managers are set up;
  - a CoE SDO server behind the mailbox (sync manager 0 receives, 1 sends, "mailbox full" is bit
    3 of 0x080D): expedited uploads and downloads of 0x6000/1 (0x1234 on slave 0, -2 on slave 1)
    and 0x1018/1 (the vendor); any other object is refused with abort code 0x06020000.
A line "forget N" on standard input makes slave N lose what a power cycle loses: its station
address, its sync managers and mailbox, and its AL state (back to INIT); "forgot N" answers it.
With FRAMES, every answered frame that carries a mailbox is appended to that file as one line of
hex (the whole Ethernet frame).
Prints "ready" once listening; ends when standard input closes."""
import os
import select
import struct
import sys
import threading

from scapy.all import Ether, conf, raw
from scapy.contrib.ethercat import EtherCat, EtherCatType12DLPDU

OWN = "02:ec:00:00:00:01"
RX_OFF, TX_OFF, MBX_SIZE = 0x1000, 0x1080, 128
LOCK = threading.Lock()


class Slave:
    def __init__(self, pos):
        self.pos = pos
        self.regs = bytearray(0x2000)
        self.regs[0] = 0x11 + pos
        self.regs[4] = 8   # FMMUs
        self.regs[5] = 4   # sync managers
        self.regs[0x12] = 0x42 + pos
        words = [0] * 0x40
        for at, value in ((0x08, 0x00000002), (0x0A, 0x11 + pos), (0x0C, 1),
                          (0x0E, 0x1000 + pos)):
            words[at], words[at + 1] = value & 0xFFFF, value >> 16
        words[0x18:0x1D] = [RX_OFF, MBX_SIZE, TX_OFF, MBX_SIZE, 0x0004]
        self.sii = words
        self.objects = {(0x6000, 1): struct.pack("<h", 0x1234 if pos == 0 else -2),
                        (0x1018, 1): struct.pack("<I", 2)}
        self.power_up()

    def power_up(self):
        """What a slave holds after power on: no station address, no sync managers, INIT."""
        self.regs[0x10:0x12] = b"\x00\x00"
        self.regs[0x0800:0x0810] = bytes(16)
        self.regs[RX_OFF:TX_OFF + MBX_SIZE] = bytes(TX_OFF + MBX_SIZE - RX_OFF)
        self.set16(0x0130, 1)
        self.set16(0x0134, 0)

    def get16(self, at):
        return self.regs[at] | self.regs[at + 1] << 8

    def set16(self, at, value):
        self.regs[at:at + 2] = struct.pack("<H", value)

    def station(self):
        return self.get16(0x10)

    def sm_active(self, n):
        base = 0x0800 + 8 * n
        return self.regs[base + 6] & 1 and self.get16(base + 2) > 0

    def after_write(self, ado, length):
        end = ado + length
        if ado <= 0x0120 < end:
            self.request_state(self.get16(0x0120) & 0x0F)
        if ado <= 0x0502 < end and self.get16(0x0502) & 0x0100:
            word = self.get16(0x0504)
            lo = self.sii[word] if word < len(self.sii) else 0xFFFF
            hi = self.sii[word + 1] if word + 1 < len(self.sii) else 0xFFFF
            self.regs[0x0508:0x050C] = struct.pack("<HH", lo, hi)
            self.set16(0x0502, 0)  # done: not busy, no error
        if self.sm_active(0):
            start, size = self.get16(0x0800), self.get16(0x0802)
            # The mailbox counts as written once its last byte is.
            if ado <= start + size - 1 < end:
                self.serve(bytes(self.regs[start:start + size]))

    def after_read(self, ado, length):
        if self.sm_active(1):
            start, size = self.get16(0x0808), self.get16(0x080A)
            if ado <= start + size - 1 < ado + length:
                self.regs[0x080D] &= ~0x08 & 0xFF  # read out: the send mailbox is empty

    def request_state(self, state):
        current = self.get16(0x0130) & 0x0F
        if state == 1:
            self.regs[0x0800:0x0810] = bytes(16)
        elif state == 2 and not (self.sm_active(0) and self.sm_active(1)):
            self.set16(0x0130, current | 0x10)
            self.set16(0x0134, 0x0016)  # invalid mailbox configuration (pre-op)
            return
        self.set16(0x0130, state)
        self.set16(0x0134, 0)

    def serve(self, message):
        length, _, _, kind = struct.unpack_from("<HHBB", message)
        if kind & 0x0F != 3 or length < 10:
            return
        counter = kind & 0x70
        command, index, sub = message[8], struct.unpack_from("<H", message, 9)[0], message[11]
        value = self.objects.get((index, sub))
        if value is None:
            sdo = struct.pack("<BHBI", 0x80, index, sub, 0x06020000)
        elif command & 0xE0 == 0x40:  # upload
            sdo = struct.pack("<BHB", 0x43 | (4 - len(value)) << 2, index, sub) + \
                value.ljust(4, b"\x00")
        elif command & 0xE0 == 0x20:  # expedited download
            n = 4 - (command >> 2 & 3)
            self.objects[(index, sub)] = bytes(message[12:12 + n])
            sdo = struct.pack("<BHBI", 0x60, index, sub, 0)
        else:
            return
        coe = struct.pack("<H", 3 << 12) + sdo  # SDO response
        reply = struct.pack("<HHBB", len(coe), 0, 0, 3 | counter) + coe
        start, size = self.get16(0x0808), self.get16(0x080A)
        self.regs[start:start + size] = reply.ljust(size, b"\x00")
        self.regs[0x080D] |= 0x08


SLAVES = [Slave(0), Slave(1)]


def answer(dg):
    cmd, adp, ado, data = dg._cmd, dg.adp, dg.ado, bytes(dg.data)
    wkc = 0
    out = bytearray(data)
    for pos, slave in enumerate(SLAVES):
        if cmd in (1, 2):
            hit = (adp + pos) & 0xFFFF == 0
        elif cmd in (4, 5):
            hit = slave.station() == adp
        else:
            hit = cmd == 7
        if not hit or ado + len(data) > len(slave.regs):
            continue
        wkc += 1
        if cmd in (2, 5):
            slave.regs[ado:ado + len(data)] = data
            slave.after_write(ado, len(data))
        elif cmd != 7:
            out = bytearray(slave.regs[ado:ado + len(data)])
            slave.after_read(ado, len(data))
    return out, wkc


def commands():
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "forget":
            with LOCK:
                SLAVES[int(words[1])].power_up()
            print("forgot", words[1], flush=True)
    os._exit(0)


def main():
    iface = sys.argv[1]
    frames = open(sys.argv[2], "a", encoding="ascii") if len(sys.argv) > 2 else None
    sock = conf.L2socket(iface=iface)
    threading.Thread(target=commands, daemon=True).start()
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if not ready:
            continue
        pkt = sock.recv()
        if pkt is None or EtherCat not in pkt or pkt[Ether].src.lower() == OWN:
            continue
        layer = pkt[EtherCat].payload
        answered = []
        mailbox = False
        with LOCK:
            while isinstance(layer, EtherCatType12DLPDU):
                data, wkc = answer(layer)
                mailbox = mailbox or (wkc > 0 and layer.ado >= RX_OFF)
                reply = layer.copy()
                reply.remove_payload()
                reply.data = list(data)
                reply.wkc = wkc
                answered.append(reply)
                layer = layer.payload
        if not answered:
            continue
        frame = Ether(dst="ff:ff:ff:ff:ff:ff", src=OWN) / EtherCat(type=1)
        for reply in answered:
            frame = frame / reply
        sock.send(frame)
        if frames and mailbox:
            frames.write(raw(frame).hex() + "\n")
            frames.flush()


if __name__ == "__main__":
    main()
