"""A TCP relay that plays a device's fault in front of a device that has none.

Reads each request from the gateway whole (TPKT for S7, MBAP for Modbus TCP), decides from the
request alone what the faulty device would do, and passes everything else on unchanged to the
device behind it, one link of its own per link of the gateway's.

    relay.py --framing s7|modbus --upstream PORT --fault KIND [--idle-s S]

Faults (each only while switched on):
  drop-db2      S7: a read job naming any item of data block 2 ends the link, unanswered
  drop-hr       Modbus: a read of holding registers that covers register 30 or 31 ends the link
  silent-many   S7: a read job of two items or more is never answered (the link stays up)
  idle-close    the link is ended once it has carried no request for --idle-s seconds
  none          passes everything on

Prints "port N" once it listens on 127.0.0.1. Lines on standard input: "on" switches the fault
on; "off" switches it off right after the next time it is played (a link ended or a request left
unanswered; at the latest after --off-wait-s), so that a recovery measured from then starts just
after the gateway's last try, whatever the phase of its waits, and is answered "off" once done;
"connections" is answered "connections N" (links accepted so far); end of input stops it.
"""
import argparse
import asyncio
import struct
import sys

S7_AREA_DB = 0x84
S7_READ_VAR = 0x04
S7_JOB = 0x01


def read_items(frame):
    """The (area, db) of every item of an S7 read job, or None for any other frame.

    frame: TPKT (4) + COTP data (3) + S7 header (10 for a job) + parameters.
    """
    if len(frame) < 7 + 10 + 2 or frame[5] != 0xF0:  # COTP DT only
        return None
    s7 = frame[7:]
    if s7[0] != 0x32 or s7[1] != S7_JOB:
        return None
    params = s7[10:]
    if params[0] != S7_READ_VAR:
        return None
    count = params[1]
    items = []
    at = 2
    for _ in range(count):
        item = params[at:at + 12]
        if len(item) < 12 or item[0] != 0x12:
            return items
        db = struct.unpack(">H", item[6:8])[0]
        items.append((item[8], db))
        at += 12
    return items


def modbus_range(frame):
    """(function, first register, count) of a Modbus TCP read, or None."""
    if len(frame) < 12:
        return None
    function = frame[7]
    if function not in (3, 4):
        return None
    first, count = struct.unpack(">HH", frame[8:12])
    return function, first, count


class Relay:
    def __init__(self, framing, upstream, fault, idle_s):
        self.framing = framing
        self.upstream = upstream
        self.fault = fault
        self.idle_s = idle_s
        self.on = False
        self.off_pending = False
        self.connections = 0

    def played(self):
        """The fault was just played: a pending "off" takes effect now."""
        if self.off_pending:
            self.switch_off()

    def switch_off(self):
        if self.off_pending:
            self.on = False
            self.off_pending = False
            print("off", flush=True)

    def header_size(self):
        return 4 if self.framing == "s7" else 6

    def frame_size(self, header):
        if self.framing == "s7":
            return struct.unpack(">H", header[2:4])[0]
        return 6 + struct.unpack(">H", header[4:6])[0]

    def verdict(self, frame):
        """"pass", "drop" (end the link) or "swallow" (never answer) for one request."""
        if not self.on:
            return "pass"
        if self.fault == "drop-db2" and self.framing == "s7":
            items = read_items(frame) or []
            if any(area == S7_AREA_DB and db == 2 for area, db in items):
                return "drop"
        if self.fault == "silent-many" and self.framing == "s7":
            items = read_items(frame) or []
            if len(items) >= 2:
                return "swallow"
        if self.fault == "drop-hr" and self.framing == "modbus":
            got = modbus_range(frame)
            if got and got[0] == 3 and got[1] <= 31 and got[1] + got[2] > 30:
                return "drop"
        return "pass"

    async def serve(self, reader, writer):
        self.connections += 1
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream)
        except OSError:
            writer.close()
            return
        back = asyncio.ensure_future(self.pump_back(up_reader, writer))
        try:
            while True:
                wait = None
                if self.on and self.fault == "idle-close":
                    wait = self.idle_s
                try:
                    header = await asyncio.wait_for(reader.readexactly(self.header_size()), wait)
                except asyncio.TimeoutError:
                    self.played()
                    break  # idle too long: ended by the device's side
                rest = await reader.readexactly(self.frame_size(header) - len(header))
                frame = header + rest
                verdict = self.verdict(frame)
                if verdict != "pass":
                    self.played()
                if verdict == "drop":
                    break
                if verdict == "swallow":
                    continue
                up_writer.write(frame)
                await up_writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            back.cancel()
            for w in (writer, up_writer):
                try:
                    w.close()
                except Exception:  # noqa: BLE001 - closing a link that is gone already
                    pass

    async def pump_back(self, up_reader, writer):
        try:
            while True:
                data = await up_reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            try:
                writer.close()
            except Exception:  # noqa: BLE001
                pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--framing", choices=("s7", "modbus"), required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--fault", default="none",
                        choices=("none", "drop-db2", "drop-hr", "silent-many", "idle-close"))
    parser.add_argument("--idle-s", type=float, default=0.5)
    parser.add_argument("--off-wait-s", type=float, default=70.0)
    args = parser.parse_args()
    relay = Relay(args.framing, args.upstream, args.fault, args.idle_s)
    server = await asyncio.start_server(relay.serve, "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        word = line.strip()
        if word == "on":
            relay.on = True
        elif word == "off":
            if not relay.on:
                print("off", flush=True)
            else:
                relay.off_pending = True
                loop.call_later(args.off_wait_s, relay.switch_off)
        elif word == "connections":
            print("connections %d" % relay.connections, flush=True)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
