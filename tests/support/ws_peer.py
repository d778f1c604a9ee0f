"""A WebSocket client for tests, driven line by line over standard input and output.

    ws_peer.py URL [--header NAME:VALUE]... [--origin ORIGIN] [--cafile PEM] [--quiet]

Prints "open" once connected, or "refused STATUS" when the handshake is refused, or
"failed REASON". Then each message received as "text PAYLOAD" or "binary HEX" ("--quiet" only
counts them), and "closed CODE" (with " REASON" when the close carried one) when the connection ends. Commands on standard input:
"text PAYLOAD", "binary HEX", "ping" (prints "pong" when answered), "count" (prints
"count N", the messages received so far), "close".
"""

import argparse
import asyncio
import ssl
import sys

import websockets


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--origin")
    parser.add_argument("--cafile")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()

    headers = [tuple(h.split(":", 1)) for h in args.header]
    context = None
    if args.url.startswith("wss:"):
        context = ssl.create_default_context(cafile=args.cafile)
        context.check_hostname = False
    try:
        ws = await websockets.connect(args.url, extra_headers=headers, origin=args.origin,
                                      ssl=context, max_size=None, ping_interval=None,
                                      compression=None, open_timeout=10)
    except websockets.exceptions.InvalidStatusCode as e:
        say("refused %d" % e.status_code)
        return
    except Exception as e:  # noqa: BLE001 - any failure is reported to the test
        say("failed %s" % e)
        return
    say("open")
    received = 0

    async def reader():
        nonlocal received
        try:
            async for message in ws:
                received += 1
                if args.quiet:
                    continue
                if isinstance(message, str):
                    say("text " + message)
                else:
                    say("binary " + message.hex())
        except websockets.exceptions.ConnectionClosed:
            pass
        if ws.close_reason:
            say("closed %s %s" % (ws.close_code, ws.close_reason))
        else:
            say("closed %s" % ws.close_code)

    task = asyncio.ensure_future(reader())
    loop = asyncio.get_event_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        command, _, rest = line.rstrip("\n").partition(" ")
        try:
            if command == "text":
                await ws.send(rest)
            elif command == "binary":
                await ws.send(bytes.fromhex(rest))
            elif command == "ping":
                waiter = await ws.ping()
                await asyncio.wait_for(waiter, 10)
                say("pong")
            elif command == "count":
                say("count %d" % received)
            elif command == "close":
                await ws.close()
                break
        except Exception as e:  # noqa: BLE001
            say("error %s" % e)
    await ws.close()
    await task


asyncio.run(main())
