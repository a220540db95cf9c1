#!/usr/bin/env python3
"""The hostile half of bench/serve-load: while the good clients run, other loopback
addresses send crafted heavy queries, hold idle connections and trickle requests a byte
at a time. Prints what each kind got back. Only 127.0.0.0/8 is used.

Usage: hostile-clients.py HOST:PORT KEY CODES.jsonl SECONDS [KINDS]
KINDS: a comma-separated choice of heavy, idle, trickle (default all three).
"""
import asyncio
import base64
import collections
import json
import sys
import zlib


def heavy_code_string(codes_file, count=8000):
    """A code string made of the most common codes of real queries, as an attacker who
    has seen some would make it: costly to look up, worthless to match."""
    seen = collections.Counter()
    for line in open(codes_file):
        code = json.loads(line).get("code", "")
        if not code:
            continue
        text = zlib.decompress(base64.urlsafe_b64decode(code)).decode()
        n = len(text) // 10
        seen.update(text[5 * n + 5 * i:5 * n + 5 * i + 5] for i in range(n))
    common = [c for c, _ in seen.most_common(64)] or ["00000"]
    codes = [common[i % len(common)] for i in range(count)]
    times = ["%05x" % (i // 4) for i in range(count)]
    return base64.urlsafe_b64encode(zlib.compress(("".join(times) + "".join(codes)).encode(), 9)).decode()


class Tally:
    def __init__(self):
        self.counts = collections.Counter()

    def add(self, what):
        self.counts[what] += 1


async def heavy(host, port, source, path, until, tally):
    """Keeps sending the heavy query on one kept-alive connection."""
    loop = asyncio.get_running_loop()
    while loop.time() < until:
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
            while loop.time() < until:
                writer.write(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
                await writer.drain()
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                status = head.split(b" ", 2)[1].decode()
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                await reader.readexactly(length)
                tally.add("heavy query answered " + status)
            writer.close()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, asyncio.LimitOverrunError):
            tally.add("heavy query connection lost")
            await asyncio.sleep(0.05)


async def idle(host, port, source, until, tally):
    """Opens a connection, sends nothing and waits for the service to close it."""
    loop = asyncio.get_running_loop()
    while loop.time() < until:
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
            tally.add("idle connection opened")
            data = await asyncio.wait_for(reader.read(), max(0.1, until - loop.time()))
            tally.add("idle connection refused with an answer" if data else "idle connection closed by the service")
            writer.close()
        except asyncio.TimeoutError:
            return
        except OSError:
            tally.add("idle connection not accepted")
            await asyncio.sleep(0.2)


async def trickle(host, port, source, until, tally):
    """Sends a request one byte a second."""
    loop = asyncio.get_running_loop()
    request = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"y" * 200 + b"\r\n\r\n"
    while loop.time() < until:
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
            for byte in request:
                if loop.time() >= until:
                    break
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.sleep(1)
            tally.add("trickle sent whole")
            writer.close()
        except OSError:
            tally.add("trickle cut off by the service")
            await asyncio.sleep(0.2)


async def main():
    address, key, codes_file, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    kinds = set((sys.argv[5] if len(sys.argv) > 5 else "heavy,idle,trickle").split(","))
    host, port = address.rsplit(":", 1)
    port = int(port)
    path = "/api/v4/song/identify?api_key=%s&version=4.11&code=%s" % (key, heavy_code_string(codes_file))
    tally = Tally()
    until = asyncio.get_running_loop().time() + seconds
    tasks = []
    if "heavy" in kinds:
        tasks += [heavy(host, port, "127.0.0.2", path, until, tally) for _ in range(30)]
    if "idle" in kinds:
        tasks += [idle(host, port, "127.0.0.%d" % (3 + i % 4), until, tally) for i in range(1000)]
    if "trickle" in kinds:
        tasks += [trickle(host, port, "127.0.0.7", until, tally) for _ in range(200)]
    await asyncio.gather(*tasks)
    print("hostile clients (%s; heavy: 30 connections sending queries of %d chars from 127.0.0.2, idle: 1000"
          " connections from 127.0.0.3-6, trickle: 200 connections from 127.0.0.7):" % (",".join(sorted(kinds)), len(path)))
    for what, count in sorted(tally.counts.items()):
        print("  %-45s %d" % (what, count))


asyncio.run(main())
