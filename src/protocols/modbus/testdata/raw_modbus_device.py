#!/usr/bin/python3
"""A Modbus TCP server written from the protocol's application and TCP messaging documents, with
faults a library server cannot be told to make: a register whose read ends the connection
unanswered, a device that ends every connection after one answer, or one that ends a connection
that carried no request for --idle-close seconds (an idle timer).

Prints "port N" once it listens on 127.0.0.1; a line "connections" on standard input is answered
with "connections N" (connections accepted so far); end of standard input stops it.

Holding and input register A holds 1000 + A for A below --registers; function codes 3 and 4 are
served, anything else is answered with exception 01, an address outside the map with 02 and a
quantity outside 1..125 with 03.
"""
import argparse
import asyncio
import struct
import sys

MAX_READ = 125


class Device:
    def __init__(self, registers, drop, end_after_answer, idle_close=None):
        self.idle_close = idle_close
        self.registers = registers
        self.drop = drop
        self.end_after_answer = end_after_answer
        self.connections = 0

    def answer(self, pdu):
        """The response PDU to a request PDU, or None to end the connection unanswered."""
        function = pdu[0]
        if function not in (3, 4):
            return bytes([function | 0x80, 0x01])
        if len(pdu) != 5:
            return bytes([function | 0x80, 0x03])
        address, quantity = struct.unpack(">HH", pdu[1:5])
        if not 1 <= quantity <= MAX_READ:
            return bytes([function | 0x80, 0x03])
        if address + quantity > self.registers:
            return bytes([function | 0x80, 0x02])
        if self.drop is not None and address <= self.drop < address + quantity:
            return None
        values = [1000 + a for a in range(address, address + quantity)]
        return bytes([function, 2 * quantity]) + struct.pack(">%dH" % quantity, *values)

    async def serve(self, reader, writer):
        self.connections += 1
        try:
            while True:
                try:
                    header = await asyncio.wait_for(reader.readexactly(7), self.idle_close)
                except asyncio.TimeoutError:
                    break  # idle too long
                transaction, protocol, length, unit = struct.unpack(">HHHB", header)
                if protocol != 0 or not 2 <= length <= 254:
                    break
                pdu = await reader.readexactly(length - 1)
                response = self.answer(pdu)
                if response is None:
                    break
                writer.write(struct.pack(">HHHB", transaction, 0, len(response) + 1, unit) + response)
                await writer.drain()
                if self.end_after_answer:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--registers", type=int, default=100)
    parser.add_argument("--drop", type=int, default=None)
    parser.add_argument("--end-after-answer", action="store_true")
    parser.add_argument("--idle-close", type=float, default=None)
    args = parser.parse_args()
    device = Device(args.registers, args.drop, args.end_after_answer, args.idle_close)
    server = await asyncio.start_server(device.serve, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print("port %d" % port, flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        if line.strip() == "connections":
            print("connections %d" % device.connections, flush=True)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
