#!/usr/bin/env python3
"""PROFINET DCP stations answering Get and Set requests on one interface, built with scapy's
pnio_dcp layers. Usage: dcp_set_station.py IFACE STATIONS_JSON

STATIONS_JSON is a list of stations as dcp_responder.py takes them, plus "refuse" (names of
station whose Set is refused with block error 5, "set not possible") and "setFrom" (the source
address of Set answers, to play another station). A name that is set is kept: later Get answers
carry it. Prints "ready" once listening, then one line per answer ("get MAC", "set MAC NAME
ERROR"); ends when standard input closes."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dcp_responder import answer, serve  # noqa: E402
from scapy.all import Ether  # noqa: E402
from scapy.contrib.pnio import ProfinetIO  # noqa: E402
from scapy.contrib.pnio_dcp import DCPControlBlock, ProfinetDCP  # noqa: E402


def set_answer(sock, st, asked, option, sub, error):
    dcp = ProfinetDCP(service_id=4, service_type=1, xid=asked[ProfinetDCP].xid)
    dcp = dcp / DCPControlBlock(response=option, response_sub_option=sub, block_error=error,
                                dcp_block_length=3)
    pkt = Ether(dst=asked[Ether].src, src=st.get("setFrom", st["mac"]), type=0x8892)
    sock.send(pkt / ProfinetIO(frameID=0xFEFD) / dcp)


def main():
    iface, stations = sys.argv[1], json.loads(sys.argv[2])

    def handle(sock, pkt):
        if ProfinetIO not in pkt or pkt[ProfinetIO].frameID != 0xFEFD:
            return
        req = pkt[ProfinetDCP]
        dst = pkt[Ether].dst.lower()
        for st in stations:
            if dst != st["mac"].lower():
                continue
            if req.service_id == 3:
                answer(sock, st, pkt, 0xFEFD, 3, st["mac"])
                print("get", st["mac"], flush=True)
            elif req.service_id == 4:
                name = ""
                error = 0
                if req.option == 2 and req.sub_option == 2:
                    name = req.name_of_station.decode(errors="replace")
                    if name in st.get("refuse", []):
                        error = 5
                    else:
                        st["name"] = name
                set_answer(sock, st, pkt, req.option, req.sub_option, error)
                print("set", st["mac"], name or "-", error, flush=True)

    serve(iface, handle)


if __name__ == "__main__":
    main()
