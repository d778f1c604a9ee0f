"""A simulated mixer for the first-run example: a Modbus TCP server whose registers move.

    device.py [--port N] [--host ADDR]

Holding registers of unit 1 (zero-based), updated twice a second:
    0  temperature in tenths of a degree Celsius, between 20.0 and 32.0
    1  fill level in percent, rising and then emptying
    2  agitator speed in rpm
    3  batches completed, one more each time the tank empties
Prints "device: listening on HOST:PORT" once it serves, and stops on SIGINT or SIGTERM.
"""
import argparse
import asyncio
import logging
import math
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

logging.disable(logging.CRITICAL)

HOLDING = 3  # the function code that names the holding-register table


async def move(unit):
    tick = 0
    level = 0
    batches = 0
    while True:
        temperature = 260 + round(60 * math.sin(tick / 20))
        level += 4
        if level > 100:
            level = 0
            batches += 1
        speed = 0 if level == 0 else 900 + 5 * level
        unit.setValues(HOLDING, 0, [temperature, level, speed, batches % 65536])
        tick += 1
        await asyncio.sleep(0.5)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=15020)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    unit = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0] * 10), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves={1: unit}, single=False),
                             address=(args.host, args.port), allow_reuse_address=True)
    serving = asyncio.create_task(server.serve_forever())
    ready = asyncio.ensure_future(server.serving)
    await asyncio.wait({serving, ready}, return_when=asyncio.FIRST_COMPLETED)
    if not ready.done():
        error = serving.exception() if not serving.cancelled() else None
        print(f"device: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        sys.exit(1)
    print(f"device: listening on {args.host}:{args.port}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    mover = asyncio.create_task(move(unit))
    await stop.wait()
    mover.cancel()
    await server.shutdown()
    serving.cancel()


if __name__ == "__main__":
    asyncio.run(main())
