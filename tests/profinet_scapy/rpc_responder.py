#!/usr/bin/env python3
"""A PROFINET IO device's read implicit service on UDP, answering with responses built by scapy's
dcerpc and pnio_rpc layers. Usage: rpc_responder.py PORT

What a read gets is chosen by its slot (index 0xAFF0, 0xAFF1 and 0xF000 by the index):
  1 inputs 12 34 (IOPS 0x80), 2 IOPS 0x40, 3 IOPS 0x60; outputs (index 0x8029) 56 78 with the
    same IOPS, IOCS 0x20, and a substitute value block behind them
  10 PNIOStatus DE80B000 little-endian, 11 the same big-endian, 12 ErrorCode1 0xBB
  13 an answer for an older sequence number, then the right one
  14 RecordDataLength larger than the record, 15 fault, 16 reject, 17 no answer
Prints "ready" once listening; ends when standard input closes."""
import os
import socket
import struct
import sys
import threading

from scapy.contrib.pnio_rpc import Block, IM0Block, IM1Block, IODReadRes, PNIOServiceResPDU
from scapy.layers.dcerpc import DceRpc4
from scapy.packet import Raw, raw


def io_block(block_type, iops, data, outputs):
    if not outputs:
        # LengthIOCS, IOCS, LengthIOPS, IOPS, LengthData, Data.
        body = bytes([1, 0x80, 1, iops]) + struct.pack(">H", len(data)) + data
        return Block(block_type=block_type, load=body)
    # SubstituteActiveFlag, LengthIOCS, LengthIOPS, LengthData, then IOCS, Data, IOPS and the
    # SubstituteValue block (SubstitutionMode, IOCS, substitute data, IOPS). The consumer status
    # differs from the provider status so that a reader that swaps them shows it.
    substitute = Block(block_type=0x0014,
                       load=struct.pack(">H", 0) + b"\x80" + bytes(len(data)) + b"\x80")
    body = struct.pack(">HBBH", 0, 1, 1, len(data)) + b"\x20" + data + bytes([iops]) + \
        raw(substitute)
    return Block(block_type=block_type, load=body)


def two_apis_with_one():
    # NumberOfAPIs 2; API 0 with one slot (1, module 0x10) of two subslots.
    body = struct.pack(">HIH", 2, 0, 1) + struct.pack(">HIH", 1, 0x10, 2) + \
        struct.pack(">HI", 1, 0x101) + struct.pack(">HI", 0x8000, 0x102)
    return Block(block_type=0x0013, load=body)


def response(req, seq, slot, index, status=0, endian="little", ptype=2, record=None,
             record_length=None):
    rpc = DceRpc4(ptype=ptype, endian="little", seqnum=seq, object=req.object, act_id=req.act_id,
                  opnum=5)
    if record is None:
        record = b""
    res = IODReadRes(seqNum=seq & 0xFFFF, slotNumber=slot, subslotNumber=1, index=index,
                     recordDataLength=len(record) if record_length is None else record_length)
    # The arguments are the read response header and the record behind it.
    args = 64 + len(record)
    pdu = PNIOServiceResPDU(status=status, args_length=args, max_count=args, actual_count=args,
                            blocks=[res])
    # The record rides in the fragment, so the fragment length counts it.
    out = bytearray(raw(rpc / pdu / Raw(record)))
    if endian == "big":
        # A device that marks its data big-endian: the status and the NDR numbers read so; the
        # RPC header's sequence number stays where the client reads it.
        out[4] = 0x00
        out[80:100] = struct.pack(">IIIII", status, args, args, 0, args)
    return bytes(out)


def answers(req, data):
    seq = req.seqnum
    body = data[80:]
    slot, subslot, _, index = struct.unpack(">HHHH", body[48:56])
    if index == 0xAFF0:
        rec = raw(IM0Block(VendorIDHigh=0, VendorIDLow=0x2A, OrderID=b"6ES7 155-6AU01-0BN0 ",
                           IMSerialNumber=b"S C-X4U421302020", IMHardwareRevision=3,
                           IMSWRevisionFunctionalEnhancement=4, IMSWRevisionBugFix=1,
                           IMSWRevisionInternalChange=0, IMRevisionCounter=0,
                           IMProfileID=0, IMProfileSpecificType=5, IMSupported=0x1E))
        return [response(req, seq, slot, index, record=rec)]
    if index == 0xAFF1:
        rec = raw(IM1Block(IMTagFunction=b"pump station".ljust(32), IMTagLocation=b"hall 2".ljust(22)))
        return [response(req, seq, slot, index, record=rec)]
    if index == 0xF000:
        return [response(req, seq, slot, index, record=raw(two_apis_with_one()))]
    outputs = index == 0x8029
    block_type = 0x0016 if outputs else 0x0015
    data_bytes = b"\x56\x78" if outputs else b"\x12\x34"
    if slot in (1, 2, 3):
        iops = {1: 0x80, 2: 0x40, 3: 0x60}[slot]
        return [response(req, seq, slot, index, record=raw(io_block(block_type, iops, data_bytes, outputs)))]
    if slot == 10:
        return [response(req, seq, slot, index, status=0xDE80B000)]
    if slot == 11:
        return [response(req, seq, slot, index, status=0xDE80B000, endian="big")]
    if slot == 12:
        return [response(req, seq, slot, index, status=0xDE80BB00)]
    if slot == 13:
        rec = raw(io_block(block_type, 0x80, data_bytes, outputs))
        return [response(req, seq - 1, slot, index, record=b"\x00\x15\x00\x04\x01\x00\xff\xff"),
                response(req, seq, slot, index, record=rec)]
    if slot == 14:
        rec = raw(io_block(block_type, 0x80, data_bytes, outputs))
        return [response(req, seq, slot, index, record=rec, record_length=len(rec) + 100)]
    if slot == 15:
        return [response(req, seq, slot, index, ptype=3)]
    if slot == 16:
        return [response(req, seq, slot, index, ptype=6)]
    return []


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", int(sys.argv[1])))
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("ready", flush=True)
    while True:
        data, peer = sock.recvfrom(65535)
        req = DceRpc4(data)
        for out in answers(req, data):
            sock.sendto(out, peer)


if __name__ == "__main__":
    main()
