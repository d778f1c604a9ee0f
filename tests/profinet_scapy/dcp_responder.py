#!/usr/bin/env python3
"""PROFINET DCP stations answering Identify and Get requests on one interface, built with scapy's
pnio_dcp layers. Usage: dcp_responder.py IFACE STATIONS_JSON

STATIONS_JSON is a list of stations: {"name", "mac", "ip", "mask", "gateway", "vendor", "device",
"vlan" (answer inside an 802.1Q tag with this id), "answerName" (the name put in answers, to play
a station that answers for a name it does not have), "getFrom" (the source address of Get
answers, to play another station)}. Prints "ready" once listening; ends when standard input
closes."""
import json
import os
import select
import sys
import threading

from scapy.all import Dot1Q, Ether, conf
from scapy.contrib.pnio import ProfinetIO
from scapy.contrib.pnio_dcp import (DCPDeviceIDBlock, DCPDeviceInstanceBlock,
                                    DCPDeviceRoleBlock, DCPIPBlock, DCPManufacturerSpecificBlock,
                                    DCPNameOfStationBlock, ProfinetDCP)


def sized(length):
    # The layers write their pad field whatever the length: only an odd length gets a pad byte.
    return {"dcp_block_length": length, "padding": b"\x00" if length % 2 else b""}


def blocks_of(st):
    name = st.get("answerName", st["name"]).encode()
    kind = st.get("type", "scapy-station").encode()
    return (DCPIPBlock(block_info=1, ip=st["ip"], netmask=st.get("mask", "255.255.255.0"),
                       gateway=st.get("gateway", "0.0.0.0"), **sized(14)) /
            DCPManufacturerSpecificBlock(device_vendor_value=kind, **sized(len(kind) + 2)) /
            DCPNameOfStationBlock(name_of_station=name, **sized(len(name) + 2)) /
            DCPDeviceIDBlock(vendor_id=st.get("vendor", 0x002A), device_id=st.get("device", 0x0101),
                             **sized(6)) /
            DCPDeviceRoleBlock(device_role_details=1, **sized(4)) /
            DCPDeviceInstanceBlock(device_instance_high=0, device_instance_low=1, **sized(4)))


def answer(sock, st, asked, frame_id, service_id, src):
    dcp = ProfinetDCP(service_id=service_id, service_type=1, xid=asked[ProfinetDCP].xid)
    dcp = dcp / blocks_of(st)
    pkt = Ether(dst=asked[Ether].src, src=src)
    if st.get("vlan"):
        pkt = pkt / Dot1Q(vlan=st["vlan"], type=0x8892)
    else:
        pkt.type = 0x8892
    sock.send(pkt / ProfinetIO(frameID=frame_id) / dcp)


def main():
    iface, stations = sys.argv[1], json.loads(sys.argv[2])
    sock = conf.L2socket(iface=iface)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if not ready:
            continue
        pkt = sock.recv()
        if pkt is None or ProfinetDCP not in pkt or pkt[ProfinetDCP].service_type != 0:
            continue
        req = pkt[ProfinetDCP]
        frame_id = pkt[ProfinetIO].frameID
        dst = pkt[Ether].dst.lower()
        for st in stations:
            if frame_id == 0xFEFE and req.service_id == 5:
                if req.option == 2 and req.sub_option == 2:
                    if req.name_of_station != st["name"].encode():
                        continue
                elif not (req.option == 255 and req.sub_option == 255):
                    continue
                answer(sock, st, pkt, 0xFEFF, 5, st["mac"])
            elif frame_id == 0xFEFD and req.service_id == 3 and dst == st["mac"].lower():
                answer(sock, st, pkt, 0xFEFD, 3, st.get("getFrom", st["mac"]))
        print("answered", flush=True)


if __name__ == "__main__":
    main()
