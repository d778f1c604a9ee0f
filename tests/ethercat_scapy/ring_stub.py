#!/usr/bin/env python3
"""Two EtherCAT slaves answering datagrams on one interface, built with scapy's ethercat layers.
Usage: ring_stub.py IFACE

Each slave has a register space of 4 KiB (ESC type 0x11 + position, alias 0x0042 + position at
0x0012); reads and writes by ring position (APRD/APWR), by station address (FPRD/FPWR, the
address written at 0x0010) and the broadcast read (BRD) raise the working counter as a ring
would. Prints "ready" once listening; ends when standard input closes."""
import os
import select
import sys
import threading

from scapy.all import Ether, conf
from scapy.contrib.ethercat import EtherCat, EtherCatType12DLPDU

OWN = "02:ec:00:00:00:01"
SLAVES = []
for pos in range(2):
    regs = bytearray(0x1000)
    regs[0] = 0x11 + pos
    regs[0x12] = 0x42 + pos
    SLAVES.append(regs)


def station(regs):
    return regs[0x10] | regs[0x11] << 8


def answer(dg):
    cmd, adp, ado, data = dg._cmd, dg.adp, dg.ado, bytes(dg.data)
    wkc = 0
    out = bytearray(data)
    for pos, regs in enumerate(SLAVES):
        if cmd in (1, 2):
            hit = (adp + pos) & 0xFFFF == 0
        elif cmd in (4, 5):
            hit = station(regs) == adp
        else:
            hit = cmd == 7
        if not hit or ado + len(data) > len(regs):
            continue
        wkc += 1
        if cmd in (2, 5):
            regs[ado:ado + len(data)] = data
        elif cmd != 7:
            out = bytearray(regs[ado:ado + len(data)])
    return out, wkc


def main():
    iface = sys.argv[1]
    sock = conf.L2socket(iface=iface)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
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
        while isinstance(layer, EtherCatType12DLPDU):
            data, wkc = answer(layer)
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
        print("answered", flush=True)


if __name__ == "__main__":
    main()
