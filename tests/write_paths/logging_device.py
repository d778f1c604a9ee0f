"""A Modbus TCP device on pymodbus that prints every write it takes.

    logging_device.py     listens on 127.0.0.1, a free port; prints the port, then one line per
                          write: "write <first address> <register> <register> ..." (holding
                          registers, decimal), flushed at once

It holds 100 holding registers, all 0 at start. It stops when its standard input closes.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer

logging.disable(logging.CRITICAL)


class LoggingBlock(ModbusSequentialDataBlock):
    def setValues(self, address, values):  # noqa: N802 (pymodbus' name)
        if not isinstance(values, list):
            values = [values]
        print("write", address, *[int(v) for v in values], flush=True)
        super().setValues(address, values)


async def main():
    slave = ModbusSlaveContext(hr=LoggingBlock(0, [0] * 100), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=slave, single=True),
                             address=("127.0.0.1", 0))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print(server.server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    await server.shutdown()
    task.cancel()


asyncio.run(main())
