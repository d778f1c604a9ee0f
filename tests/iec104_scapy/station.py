#!/usr/bin/python3
"""A controlled IEC 60870-5-104 station whose frames scapy's IEC 104 layers build and read.

station.py [--points N] [--silent-tests] [--answer-reads]

Listens on 127.0.0.1 at a free port and prints "port <n>", then serves one connection after the
other at common address 1: STARTDT act is confirmed, every I-frame acknowledged; a station
interrogation is confirmed, answered with N measured values (scaled, IOA 1 to N, value IOA modulo
1000, cause "interrogated by station", 80 to an ASDU) and terminated; a counter interrogation is
confirmed and terminated; a read is refused (unknown information object), or with --answer-reads
answered for IOA 1 to N with the point's value plus 1000 (cause "requested"), so a value read by
the command is told from one the interrogation reported. A link test is confirmed unless
--silent-tests is given. Each connection's end prints "closed <n>", n counting
from 1.

A line "bad-sequence" on standard input makes the station skip five send sequence numbers and
send a spontaneous value on the open connection. The station ends with its standard input.
"""
import select
import socket
import sys

from scapy.contrib.scada import iec104 as m

CA = 1
PER_ASDU = 80  # 13 + 3 * 80 = 253, the longest APDU


class Link:
    def __init__(self, conn, opts):
        self.conn = conn
        self.opts = opts
        self.ns = 0
        self.nr = 0

    def send_i(self, frame):
        frame.tx_seq_num = self.ns
        frame.rx_seq_num = self.nr
        self.conn.sendall(bytes(frame))
        self.ns = (self.ns + 1) & 0x7FFF

    def command_reply(self, io, cot, ack=0):
        return m.IEC104_I_Message_SingleIOA(cot=cot, ack=ack, common_asdu_address=CA, io=[io])

    def interrogated(self, qoi):
        self.send_i(self.command_reply(m.IEC104_IO_C_IC_NA_1_IOA(qoi=qoi), 7))
        points = self.opts["points"]
        for first in range(1, points + 1, PER_ASDU):
            count = min(PER_ASDU, points + 1 - first)
            io = [m.IEC104_IO_M_ME_NB_1(scaled_value=(first + i) % 1000) for i in range(count)]
            self.send_i(m.IEC104_I_Message_SeqIOA(cot=20, common_asdu_address=CA,
                                                  information_object_address=first, io=io))
        self.send_i(self.command_reply(m.IEC104_IO_C_IC_NA_1_IOA(qoi=qoi), 10))

    def bad_sequence(self):
        self.ns = (self.ns + 5) & 0x7FFF
        self.send_i(m.IEC104_I_Message_SingleIOA(
            cot=3, common_asdu_address=CA,
            io=[m.IEC104_IO_M_ME_NB_1_IOA(information_object_address=1, scaled_value=7)]))

    def handle(self, frame):
        apdu = m.iec104_decode(frame)
        if isinstance(apdu, m.IEC104_U_Message):
            if apdu.startdt_act:
                self.conn.sendall(bytes(m.IEC104_U_Message(startdt_con=1)))
            if apdu.testfr_act and not self.opts["silent_tests"]:
                self.conn.sendall(bytes(m.IEC104_U_Message(testfr_con=1)))
            return
        if isinstance(apdu, m.IEC104_S_Message):
            return
        if not isinstance(apdu, m.IEC104_I_Message):
            raise ValueError("not an IEC 104 frame: " + frame.hex())
        self.nr = (self.nr + 1) & 0x7FFF
        self.conn.sendall(bytes(m.IEC104_S_Message(rx_seq_num=self.nr)))
        if apdu.type_id == m.IEC104_IO_ID_C_IC_NA_1:
            self.interrogated(apdu.io[0].qoi)
        elif apdu.type_id == m.IEC104_IO_ID_C_CI_NA_1:
            io = apdu.io[0]
            self.send_i(self.command_reply(m.IEC104_IO_C_CI_NA_1_IOA(rqt=io.rqt, frz=io.frz), 7))
            self.send_i(self.command_reply(m.IEC104_IO_C_CI_NA_1_IOA(rqt=io.rqt, frz=io.frz), 10))
        elif apdu.type_id == m.IEC104_IO_ID_C_RD_NA_1:
            ioa = apdu.io[0].information_object_address
            if self.opts["answer_reads"] and 1 <= ioa <= self.opts["points"]:
                self.send_i(self.command_reply(m.IEC104_IO_M_ME_NB_1_IOA(
                    information_object_address=ioa, scaled_value=ioa % 1000 + 1000), 5))
                return
            self.send_i(self.command_reply(
                m.IEC104_IO_C_RD_NA_1_IOA(information_object_address=ioa), 47, ack=1))

    def serve(self):
        buf = b""
        while True:
            if command_waiting(self.conn) == "bad-sequence":
                self.bad_sequence()
                continue
            data = self.conn.recv(4096)
            if not data:
                return
            buf += data
            while len(buf) >= 2 and len(buf) >= 2 + buf[1]:
                frame, buf = buf[:2 + buf[1]], buf[2 + buf[1]:]
                self.handle(frame)


def command_waiting(sock):
    """Waits for `sock` or a line on standard input: the line, or None when `sock` is readable.
    The end of standard input ends the station."""
    ready, _, _ = select.select([sock, sys.stdin], [], [])
    if sys.stdin not in ready:
        return None
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    return line.strip()


def main(argv):
    opts = {"points": 0, "silent_tests": False, "answer_reads": False}
    args = iter(argv)
    for a in args:
        if a == "--points":
            opts["points"] = int(next(args))
        elif a == "--silent-tests":
            opts["silent_tests"] = True
        elif a == "--answer-reads":
            opts["answer_reads"] = True
        else:
            raise SystemExit("unknown argument " + a)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port", listener.getsockname()[1], flush=True)
    served = 0
    while True:
        if command_waiting(listener) is not None:
            continue  # no connection to misbehave on
        conn, _ = listener.accept()
        served += 1
        try:
            Link(conn, opts).serve()
        except OSError:
            pass
        finally:
            conn.close()
        print("closed", served, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
