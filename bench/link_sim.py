#!/usr/bin/env python3
"""A slow, far link on loopback: a TCP forwarder with a round-trip time and a rate.

    link_sim.py UPSTREAM_PORT [--port PORT] [--rtt-ms MS] [--mbit RATE] [--port-file FILE]

Listens on loopback PORT (default 0: a free one; the port is written to FILE, else printed)
and forwards every connection to 127.0.0.1:UPSTREAM_PORT. Each direction is one line shared by all connections: a chunk is
sent once the line has carried the chunks before it at RATE megabits per second (0: no limit),
and arrives half the round trip later. A connection's first bytes wait one round trip more, for
the handshake a real connection pays. No slow start, no loss: a real link of these figures is
slower still, so a program that falls behind this one loses to latency or to waiting, not to
the network. Runs until SIGTERM or SIGINT.
"""
import argparse
import asyncio
import os
import signal
import time

CHUNK = 64 * 1024
# How far a reader may run ahead of the line before it stops reading: a fast server then feels
# the line's pace through TCP instead of filling this process's memory.
AHEAD_BYTES = 4 * 1024 * 1024


class Line:
    def __init__(self, mbit, one_way_s):
        self.bytes_per_s = mbit * 1e6 / 8 if mbit > 0 else 0.0
        self.one_way_s = one_way_s
        self.busy_until = 0.0

    def due(self, size):
        """When a chunk of `size` bytes handed over now reaches the far end."""
        start = max(time.monotonic(), self.busy_until)
        if self.bytes_per_s:
            start += size / self.bytes_per_s
        self.busy_until = start
        return start + self.one_way_s


async def carry(reader, writer, line, handshake_s):
    """Moves one direction of a connection across `line`, ending it once the source ends."""
    loop = asyncio.get_running_loop()
    in_flight = 0
    room = asyncio.Event()
    room.set()
    done = loop.create_future()

    def arrive(data):
        nonlocal in_flight
        in_flight -= len(data)
        if in_flight < AHEAD_BYTES:
            room.set()
        if not writer.is_closing():
            writer.write(data)

    def finish():
        if not done.done():
            done.set_result(None)

    delay = handshake_s
    try:
        while True:
            await room.wait()
            data = await reader.read(CHUNK)
            if not data:
                break
            when = line.due(len(data)) + delay
            delay = 0.0
            in_flight += len(data)
            if in_flight >= AHEAD_BYTES:
                room.clear()
            # Arrivals of one direction are due in order, and the loop runs callbacks due at the
            # same moment in the order they were scheduled, so the bytes stay in order.
            loop.call_at(loop.time() + max(0.0, when - time.monotonic()), arrive, data)
    except (ConnectionError, OSError):
        pass
    loop.call_at(loop.time() + line.one_way_s + max(0.0, line.busy_until - time.monotonic()), finish)
    await done
    try:
        await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError, RuntimeError):
        pass


async def serve(args):
    one_way = args.rtt_ms / 2000.0
    down, up = Line(args.mbit, one_way), Line(args.mbit, one_way)

    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.upstream_port)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(carry(client_reader, server_writer, up, 2 * one_way),
                                 carry(server_reader, client_writer, down, 0.0))
        except asyncio.CancelledError:
            pass  # the forwarder is stopping with this connection still open
        finally:
            for w in (server_writer, client_writer):
                w.close()

    server = await asyncio.start_server(connection, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".part", "w") as f:
            f.write("%d\n" % port)
        # Renamed into place, so a reader that waits for the file never sees it half written.
        os.replace(args.port_file + ".part", args.port_file)
    else:
        print(port, flush=True)
    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(s, stop.set)
    async with server:
        await stop.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("upstream_port", type=int)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--rtt-ms", type=float, default=0.0)
    ap.add_argument("--mbit", type=float, default=0.0)
    ap.add_argument("--port-file")
    asyncio.run(serve(ap.parse_args()))


if __name__ == "__main__":
    main()
