"""A Modbus server for the tests, on pymodbus.

    modbus_peer.py tcp [OPTIONS]             listens on 127.0.0.1, a free port; prints the port
    modbus_peer.py rtu|ascii PATH [OPTIONS]  serves on the serial device PATH (9600 8N1); prints
                                             "ready"
Options:
    --units 1,2,5   the unit ids that answer (default 1); every one holds the same tables
    --sparse        holding registers only at 0..9, 20..24 and 40 (= 1000 + address)
    --host ADDR     the TCP address to listen on (default 127.0.0.1)
    --size N        each table holds addresses 0..N-1 (default 100)

A unit holds (N = --size): holding registers 0..N-1 = 1000 + address, input registers 0..N-1 =
2000 + address (both modulo 65536), coils 0..N-1 = address % 3 == 0, discrete inputs 0..N-1 =
address % 2 == 0. Addresses it lacks (from N on, or the holes of the sparse map) answer exception
02. The server stops when its standard input closes.
"""
import argparse
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext, ModbusSparseDataBlock)
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

logging.disable(logging.CRITICAL)


def unit_context(sparse, size):
    if sparse:
        holding = ModbusSparseDataBlock(
            {a: 1000 + a for a in list(range(0, 10)) + list(range(20, 25)) + [40]})
    else:
        holding = ModbusSequentialDataBlock(0, [(1000 + a) & 0xFFFF for a in range(size)])
    return ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [a % 2 == 0 for a in range(size)]),
        co=ModbusSequentialDataBlock(0, [a % 3 == 0 for a in range(size)]),
        hr=holding,
        ir=ModbusSequentialDataBlock(0, [(2000 + a) & 0xFFFF for a in range(size)]),
        zero_mode=True)


def context(units, sparse, size):
    return ModbusServerContext(slaves={u: unit_context(sparse, size) for u in units},
                               single=False)


def identity():
    ident = ModbusDeviceIdentification()
    ident.VendorName = "Peer Vendor"
    ident.ProductCode = "PV-1"
    ident.MajorMinorRevision = "3.0"
    return ident


async def wait_for_stdin_eof():
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["tcp", "rtu", "ascii"])
    parser.add_argument("path", nargs="?")
    parser.add_argument("--units", default="1")
    parser.add_argument("--sparse", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--size", type=int, default=100)
    args = parser.parse_args()
    mode = args.mode
    ctx = context([int(u) for u in args.units.split(",")], args.sparse, args.size)
    if mode == "tcp":
        server = ModbusTcpServer(ctx, identity=identity(), address=(args.host, 0))
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        print(server.server.sockets[0].getsockname()[1], flush=True)
    else:
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(ctx, framer=framer, identity=identity(),
                                    port=args.path, baudrate=9600, bytesize=8,
                                    parity="N", stopbits=1, timeout=0.05)
        await server.start()
        task = asyncio.create_task(server.serve_forever())
        print("ready", flush=True)
    await wait_for_stdin_eof()
    task.cancel()
    await server.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
