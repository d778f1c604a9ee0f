#!/usr/bin/python3
"""IEC 60870-5-104 frames built and read by scapy's IEC 104 layers, for the codec's tests.

build: prints one line per frame, "<name> <hex of the whole APDU>".
parse HEX...: dissects each APDU and prints "<type_id> <cot> <common address>" and then one line
per information object, "  <ioa> <field>=<value> ...".
"""
import sys

from scapy.contrib.scada import iec104 as m


def build():
    frames = {
        "me_na": m.IEC104_I_Message_SingleIOA(
            tx_seq_num=0, rx_seq_num=0, cot=3, common_asdu_address=1,
            io=[m.IEC104_IO_M_ME_NA_1_IOA(information_object_address=201, normed_value=16384)]),
        "me_nc_seq": m.IEC104_I_Message_SeqIOA(
            tx_seq_num=1, rx_seq_num=0, cot=20, common_asdu_address=1, information_object_address=700,
            io=[m.IEC104_IO_M_ME_NC_1(scaled_value=1.5), m.IEC104_IO_M_ME_NC_1(scaled_value=-2.25, iv=1)]),
        "sp_tb": m.IEC104_I_Message_SingleIOA(
            tx_seq_num=2, rx_seq_num=0, cot=3, common_asdu_address=1,
            io=[m.IEC104_IO_M_SP_TB_1_IOA(information_object_address=10, spi_value=1, sec_milli=7250,
                                          minutes=5, hours=14, weekday=7, day_of_month=10, month=3,
                                          year=24)]),
        "it_na": m.IEC104_I_Message_SingleIOA(
            tx_seq_num=3, rx_seq_num=0, cot=37, common_asdu_address=1,
            io=[m.IEC104_IO_M_IT_NA_1_IOA(information_object_address=40, counter_value=-5, sq=3, cy=1)]),
        "st_na": m.IEC104_I_Message_SingleIOA(
            tx_seq_num=4, rx_seq_num=0, cot=3, common_asdu_address=1,
            io=[m.IEC104_IO_M_ST_NA_1_IOA(information_object_address=50, value=-3, transient_state=1)]),
    }
    for name, frame in frames.items():
        print(name, bytes(frame).hex())


def describe(layer):
    skip = {"information_object_address", "reserved", "reserved_2", "reserved_3", "reserved_4"}
    return " ".join(f"{f.name}={layer.getfieldval(f.name)}" for f in layer.fields_desc if f.name not in skip)


def parse(hexes):
    for h in hexes:
        apdu = m.IEC104_I_Message(bytes.fromhex(h))
        print(apdu.type_id, apdu.cot, apdu.common_asdu_address)
        ioa = getattr(apdu, "information_object_address", None)
        for i, io in enumerate(apdu.io):
            addr = io.getfieldval("information_object_address") if "information_object_address" in io.fields else ioa + i
            print(" ", addr, describe(io))


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build()
    else:
        parse(sys.argv[2:])
