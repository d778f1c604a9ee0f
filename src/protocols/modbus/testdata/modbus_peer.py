"""A Modbus server for the tests, on pymodbus.

    modbus_peer.py tcp             listens on 127.0.0.1, a free port; prints the port
    modbus_peer.py rtu|ascii PATH  serves on the serial device PATH (9600 8N1); prints "ready"

Unit 1 holds: holding registers 0..99 = 1000 + address, input registers 0..99 = 2000 +
address, coils 0..99 = address % 3 == 0, discrete inputs 0..99 = address % 2 == 0. Addresses
from 100 on answer exception 02. The server stops when its standard input closes.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

logging.disable(logging.CRITICAL)


def context():
    unit = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [a % 2 == 0 for a in range(100)]),
        co=ModbusSequentialDataBlock(0, [a % 3 == 0 for a in range(100)]),
        hr=ModbusSequentialDataBlock(0, [1000 + a for a in range(100)]),
        ir=ModbusSequentialDataBlock(0, [2000 + a for a in range(100)]),
        zero_mode=True)
    return ModbusServerContext(slaves={1: unit}, single=False)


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
    mode = sys.argv[1]
    if mode == "tcp":
        server = ModbusTcpServer(context(), identity=identity(), address=("127.0.0.1", 0))
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        print(server.server.sockets[0].getsockname()[1], flush=True)
    else:
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(context(), framer=framer, identity=identity(),
                                    port=sys.argv[2], baudrate=9600, bytesize=8,
                                    parity="N", stopbits=1, timeout=0.05)
        await server.start()
        task = asyncio.create_task(server.serve_forever())
        print("ready", flush=True)
    await wait_for_stdin_eof()
    task.cancel()
    await server.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
