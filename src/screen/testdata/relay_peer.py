"""A scripted screen relay for the helper's tests, driven line by line over standard input and output.

    relay_peer.py

Serves WebSocket on 127.0.0.1 (a free port) and prints "listening PORT". For the one helper that
connects to /api/screen/helper it prints "key VALUE" (the X-Screen-Helper-Key header, "-" when
absent), then each message as "text PAYLOAD" or "binary LENGTH HEAD" (HEAD: the first 8 bytes in
hex), and "closed" when the helper goes. Commands on standard input: "text PAYLOAD" (sent to the
helper), "close".
"""

import asyncio
import sys

import websockets


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    connected = asyncio.get_running_loop().create_future()

    async def serve(ws, path):
        if path != "/api/screen/helper":
            await ws.close(1008, "not the helper route")
            return
        say("key " + ws.request_headers.get("X-Screen-Helper-Key", "-"))
        if not connected.done():
            connected.set_result(ws)
        try:
            async for message in ws:
                if isinstance(message, str):
                    say("text " + message)
                else:
                    say("binary %d %s" % (len(message), message[:8].hex()))
        except websockets.exceptions.ConnectionClosed:
            pass
        say("closed")

    server = await websockets.serve(serve, "127.0.0.1", 0, max_size=9 * 1024 * 1024,
                                    ping_interval=None, compression=None)
    say("listening %d" % server.sockets[0].getsockname()[1])
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.rstrip("\n")
        if line.startswith("text "):
            ws = await connected
            await ws.send(line[5:])
        elif line == "close":
            ws = await connected
            await ws.close()
    server.close()


asyncio.run(main())
