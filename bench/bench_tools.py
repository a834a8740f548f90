#!/usr/bin/env python3
"""Helpers the benchmark scripts share.

  bench_tools.py tree FOLDER MIB     a tree of 1 MiB files, every other one incompressible
  bench_tools.py files FOLDER COUNT BYTES [FIRST]
      COUNT files of BYTES each below FOLDER (data<i % 8>/file<i>.pak from i = FIRST), every
      other one incompressible, the rest word soup; made fast enough for trees of gigabytes
  bench_tools.py best RUNS COMMAND   seconds of the fastest of RUNS runs of a shell command
  bench_tools.py download BENCH FILE RUNS REPORT
      serves FILE from a local static server, prints the seconds of curl's fastest of RUNS
      transfers of it (request sent to last byte) and has the download bench BENCH fetch it
      too, its JSON report going to REPORT
"""
import os
import random
import socket
import subprocess
import sys
import time


def make_tree(root, count):
    # Word soup compresses about as well as game data does, random bytes not at all: half and
    # half keeps both the compressor's slow and its fast case in every figure.
    rng = random.Random(5)
    words = [b"texture ", b"vertex ", b"shader ", b"level ", b"sound ", b"model "]
    for i in range(count):
        folder = os.path.join(root, "data%d" % (i % 8))
        os.makedirs(folder, exist_ok=True)
        if i % 2 == 0:
            content = os.urandom(1 << 20)
        else:
            content = b"".join(rng.choice(words) for _ in range(150000))[: 1 << 20]
        with open(os.path.join(folder, "part%d.pak" % i), "wb") as f:
            f.write(content)


def write_content(path, size, kind, rng):
    """One file of `size` bytes: "random" (incompressible), "soup" (compresses as game data
    does) or "fill" (zero bytes: bzip2's run-length stage makes them cheap to pack, where a
    repeated pattern is its slowest case)."""
    words = [b"texture ", b"vertex ", b"shader ", b"level ", b"sound ", b"model "]
    piece = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(piece, left)
            if kind == "random":
                f.write(os.urandom(n))
            elif kind == "soup":
                f.write(b"".join(rng.choices(words, k=n // 6 + 1))[:n])
            else:
                f.write(bytes(n))
            left -= n


def make_files(root, count, size, first=0, kinds=("random", "soup"), seed=5):
    """COUNT files of SIZE bytes as data<i % 8>/file<i>.pak, i from FIRST, their kinds in turn;
    returns their names relative to ROOT. Another FIRST gives other names, so a release can
    add files to a tree without touching the ones before."""
    rng = random.Random(seed + first)
    names = []
    for i in range(first, first + count):
        name = "data%d/file%d.pak" % (i % 8, i)
        os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
        write_content(os.path.join(root, name), size, kinds[i % len(kinds)], rng)
        names.append(name)
    return names


def best_seconds(runs, command):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(["sh", "-c", command], stdout=subprocess.DEVNULL, check=True)
        took = time.perf_counter() - start
        best = took if best is None or took < best else best
    return best


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl_seconds(runs, url):
    # A server started just before may not listen yet.
    for _ in range(50):
        if subprocess.run(["curl", "-s", "-o", "/dev/null", url]).returncode == 0:
            break
        time.sleep(0.1)
    best = None
    for _ in range(runs):
        timing = subprocess.run(["curl", "-sf", "-o", "/dev/null", "-w", "%{time_pretransfer} %{time_total}", url],
                                capture_output=True, text=True, check=True).stdout.split()
        took = float(timing[1]) - float(timing[0])
        best = took if best is None or took < best else best
    return best


def download(bench, path, runs, report):
    port = free_port()
    folder, name = os.path.split(os.path.abspath(path))
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                               "--directory", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        curl = curl_seconds(runs, "http://127.0.0.1:%d/%s" % (port, name))
        env = dict(os.environ, KORVALUME_BENCH_URL="127.0.0.1:%d/%s" % (port, name),
                   KORVALUME_BENCH_SIZE=str(os.path.getsize(path)))
        with open(report, "w") as out:
            subprocess.run([bench, "--benchmark_format=json"], stdout=out, env=env, check=True)
    finally:
        server.terminate()
        server.wait()
    return curl


def main(argv):
    if len(argv) == 3 and argv[0] == "tree":
        make_tree(argv[1], int(argv[2]))
    elif len(argv) in (4, 5) and argv[0] == "files":
        make_files(argv[1], int(argv[2]), int(argv[3]), int(argv[4]) if len(argv) == 5 else 0)
    elif len(argv) == 3 and argv[0] == "best":
        print(best_seconds(int(argv[1]), argv[2]))
    elif len(argv) == 5 and argv[0] == "download":
        print(download(argv[1], argv[2], int(argv[3]), argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
