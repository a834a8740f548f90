#!/usr/bin/env python3
"""The player's table: what a player and a publisher wait for, measured with the real programs.

Releases are made with `updater-publish release`, served by lighttpd on loopback and, for the
long-link rows, through bench/link_sim.py; the updater runs in a game folder of its own as a
player starts it and starts the installed game, bench's first_instruction_game, which writes
down when it began. Every figure is printed beside the one before the speed work and the
target. Run it through bench/player_table.sh, which checks the build and the tools.
"""
import argparse
import calendar
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no cache of the shared helpers left in the source tree
sys.path.insert(0, here)
import bench_tools  # noqa: E402

MIB = 1 << 20
EDITION = "live"
PLATFORM = "linux"


def say(text):
    print("player_table: " + text, file=sys.stderr, flush=True)


class Failed(Exception):
    """A step of the table that could not run; its row says why, the others go on."""


def wait_for_port(port, what, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise Failed("%s did not answer on port %d" % (what, port))


def log_time(stamp):
    """Seconds since the epoch of an updater.log line's UTC stamp YYYYmmddHHMMSSmmm."""
    t = time.strptime(stamp[:14], "%Y%m%d%H%M%S")
    return calendar.timegm(t) + int(stamp[14:17]) / 1000.0


class Table:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(args.build, "bin")
        self.work = tempfile.mkdtemp(prefix="korvalume-player-table.")
        self.site = os.path.join(self.work, "site")
        os.makedirs(self.site)
        self.children = []
        self.server = None
        self.link = None
        self.silent = None
        self.rows = []
        self.notes = []

    # --- servers -------------------------------------------------------------------------

    def start(self, argv, **kw):
        child = subprocess.Popen(argv, **kw)
        self.children.append(child)
        return child

    def stop(self, child):
        if child is None or child.poll() is not None:
            return
        child.terminate()
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()

    def close(self):
        for child in self.children:
            self.stop(child)
        if self.silent is not None:
            self.silent.close()
        if self.args.keep:
            say("kept " + self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def start_server(self):
        """lighttpd on a free loopback port, serving the site with an access log of the bytes sent."""
        self.access_log = os.path.join(self.work, "access.log")
        for _ in range(5):
            self.port = bench_tools.free_port()
            conf = os.path.join(self.work, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write('server.document-root = "%s"\n' % self.site)
                f.write('server.bind = "127.0.0.1"\nserver.port = %d\n' % self.port)
                f.write('server.modules = ("mod_accesslog")\n')
                f.write('accesslog.filename = "%s"\n' % self.access_log)
                f.write('accesslog.format = "%r %>s %b"\n')
                f.write('server.errorlog = "%s"\n' % os.path.join(self.work, "lighttpd.err"))
                f.write('mimetype.assign = ("" => "application/octet-stream")\n')
                # Many packets in flight must not meet a server that limits them.
                f.write("server.max-connections = 1024\nserver.max-keep-alive-requests = 1000\n")
            self.server = self.start(["lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL)
            try:
                wait_for_port(self.port, "lighttpd", 5)
                self.link_port = bench_tools.free_port()
                return
            except Failed:
                self.stop(self.server)  # most likely the free port was taken meanwhile
        raise Failed("lighttpd would not start (see %s)" % os.path.join(self.work, "lighttpd.err"))

    def set_link(self, rtt_ms, mbit):
        """The forwarder on its fixed port, with this round trip and rate (0: none)."""
        self.stop(self.link)
        ready = os.path.join(self.work, "link.port")
        if os.path.exists(ready):
            os.remove(ready)
        self.link = self.start([sys.executable, os.path.join(here, "link_sim.py"), str(self.port),
                                "--port", str(self.link_port), "--rtt-ms", str(rtt_ms), "--mbit", str(mbit),
                                "--port-file", ready])
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.link.poll() is not None or time.monotonic() > deadline:
                raise Failed("the link simulator did not start")
            time.sleep(0.02)

    def address(self, through_link):
        return "127.0.0.1:%d" % (self.link_port if through_link else self.port)

    def silent_port(self):
        """A port that takes connections and never answers: the kernel completes the handshake."""
        if self.silent is None:
            self.silent = socket.socket()
            self.silent.bind(("127.0.0.1", 0))
            self.silent.listen(128)
        return self.silent.getsockname()[1]

    # --- publishing ----------------------------------------------------------------------

    def publisher(self, *argv):
        run = subprocess.run([os.path.join(self.bin, "updater-publish")] + list(argv), capture_output=True, text=True)
        if run.returncode != 0:
            raise Failed("updater-publish %s: %s" % (argv[0], (run.stderr or run.stdout).strip()[-300:]))
        return run.stdout

    def prepare_keys(self):
        self.key = os.path.join(self.work, "key")
        self.publisher("keygen", self.key)
        self.public_key = open(self.key + ".pub").read().strip()
        # Every game folder gets this same updater, named by the first release, so no run renews it.
        self.updater = os.path.join(self.work, "updater")
        shutil.copy2(os.path.join(self.bin, "updater"), self.updater)

    def new_tree(self, game):
        tree = os.path.join(self.work, "tree-" + game)
        os.makedirs(os.path.join(tree, "bin"))
        shutil.copy2(os.path.join(self.bin, "first_instruction_game"), os.path.join(tree, "bin", "game"))
        return tree

    def release(self, game, tree, number, through_link=False):
        """Release NUMBER of GAME from TREE into the site; returns the seconds it took and its packet folder."""
        address = self.address(through_link)
        url = "%s/%s/r%d" % (address, game, number)
        argv = ["release", self.key, tree, "-" if number == 1 else self.site, self.site, "--game", game,
                "--edition", EDITION, "--platform", PLATFORM, "--url", url]
        if number == 1:
            argv += ["--updater", self.updater, "%s/%s/updater" % (address, game)]
        start = time.perf_counter()
        self.publisher(*argv)
        return time.perf_counter() - start, os.path.join(self.site, game, "r%d" % number)

    def game_folder(self, game):
        folder = os.path.join(self.work, "game-" + game)
        os.makedirs(folder)
        shutil.copy2(self.updater, os.path.join(folder, "updater"))
        plain = os.path.join(self.work, "config-%s.txt" % game)
        with open(plain, "w") as f:
            f.write("-language en\n-edition %s\n-game %s\n-execute bin/game\n" % (EDITION, game))
        self.publisher("scramble", "config.bin", plain, os.path.join(folder, "config.bin"))
        return folder

    # --- running the updater -------------------------------------------------------------

    def run_updater(self, folder, through_link=False, scene="", trace=None):
        """One start of the updater in FOLDER as a player starts it; what it left behind."""
        started = os.path.join(self.work, "started.txt")
        if os.path.exists(started):
            os.remove(started)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(KORVALUME_UI="console", KORVALUME_UPDATE_SERVER=self.address(through_link),
                   KORVALUME_PUBLIC_KEY=self.public_key, KORVALUME_SCENE_SERVICE=scene,
                   KORVALUME_BUGREPORT="127.0.0.1:9", KORVALUME_BENCH_STARTED=started)
        argv = ["./updater"]
        if trace:
            argv = ["strace", "-f", "-ttt", "-e", "trace=nanosleep,clock_nanosleep", "-o", trace] + argv
        out_path = os.path.join(self.work, "updater.out")
        out = open(out_path, "wb")
        begin = time.time()
        child = subprocess.Popen(argv, cwd=folder, env=env, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + self.args.timeout
        pid = 0
        anon_kib, sampled = 0, 0.0
        try:
            while True:
                pid, status, usage = os.wait4(child.pid, os.WNOHANG)
                if pid:
                    break
                # The peak of what the process holds itself: a packet read through a mapping of
                # its file counts in the resident size as well, but is the page cache's to drop.
                if time.monotonic() - sampled > 0.05:
                    sampled = time.monotonic()
                    try:
                        for line in open("/proc/%d/status" % child.pid):
                            if line.startswith("RssAnon:"):
                                anon_kib = max(anon_kib, int(line.split()[1]))
                    except OSError:
                        pass
                if time.monotonic() > deadline:
                    raise Failed("the updater ran longer than %d s" % self.args.timeout)
                time.sleep(0.005)
        finally:
            if not pid:  # a timeout or a signal that ends the table: the updater goes with it
                child.kill()
                child.wait()
        child.returncode = os.waitstatus_to_exitcode(status)
        out.close()
        run = {"code": child.returncode, "begin": begin, "peak_mib": usage.ru_maxrss / 1024.0,
               "anon_mib": anon_kib / 1024.0,
               "said": [line for line in open(out_path, "rb").read().decode("latin-1").splitlines() if line.strip()]}
        run["game"] = float(open(started).read()) - begin if os.path.exists(started) else None
        run["log"] = []
        log_path = os.path.join(folder, "updater.log")
        if os.path.exists(log_path):
            for line in open(log_path, "rb").read().decode("latin-1").split("\r\n"):
                m = re.match(r"^(\d{17})\|(.*)", line.lstrip("\ufeff\xef\xbb\xbf"))
                if m:
                    run["log"].append((log_time(m.group(1)) - begin, m.group(2)))
        return run

    @staticmethod
    def when(run, text):
        """Seconds from the start to the first log line holding TEXT, or None."""
        return next((t for t, line in run["log"] if text in line), None)

    def packets(self, run):
        """The packets the run asked for, by its own log (lighttpd writes its access log late),
        each with the size of the file the server holds."""
        found = []
        for _, line in run["log"]:
            m = re.match(r"^download \S+?:\d+(/\S+\.gar)$", line)
            if m:
                served = os.path.join(self.site, m.group(1).lstrip("/"))
                found.append((m.group(1), os.path.getsize(served) if os.path.exists(served) else 0))
        return found

    def installed(self, run, folder, tree):
        """Whether the run ended well, started the game and left the tree's files in the folder."""
        if run["code"] != 0 or run["game"] is None:
            return False
        for base, _, files in os.walk(tree):
            for name in files:
                mine = os.path.join(folder, os.path.relpath(os.path.join(base, name), tree))
                if not os.path.exists(mine) or os.path.getsize(mine) != os.path.getsize(os.path.join(base, name)):
                    return False
        return True

    def fresh_install(self, game, tree, through_link=False):
        folder = self.game_folder(game)
        run = self.run_updater(folder, through_link)
        if not self.installed(run, folder, tree):
            raise Failed("fresh install of %s failed: exit %d, log ends %s" %
                         (game, run["code"], [line for _, line in run["log"][-3:]]))
        return folder, run

    def warm_starts(self, folder, through_link=False):
        """A start to settle the folder, then the runs: the median run by time to the game."""
        self.run_updater(folder, through_link)
        runs = []
        for _ in range(self.args.runs):
            run = self.run_updater(folder, through_link)
            if run["code"] != 0 or run["game"] is None:
                raise Failed("an up-to-date start failed: exit %d" % run["code"])
            if self.packets(run):
                raise Failed("an up-to-date start downloaded packets")
            runs.append(run)
        runs.sort(key=lambda r: r["game"])
        return runs[len(runs) // 2]

    @staticmethod
    def ticks(run):
        """The ticks that wrote to updater.log: lines more than 50 ms after the one before begin a
        new one. Ticks that log nothing are not seen, so this is a lower bound."""
        count, last = 0, None
        for t, _ in run["log"]:
            if last is None or t - last > 0.05:
                count += 1
            last = t
        return count

    def curl(self, urls, parallel=False):
        argv = ["curl", "-sf", "--no-progress-meter"] + (["-Z", "--parallel-max", "50"] if parallel else [])
        for url in urls:
            argv += ["-o", "/dev/null", url]
        start = time.perf_counter()
        subprocess.run(argv, check=True, stderr=subprocess.DEVNULL)
        return time.perf_counter() - start

    def row(self, figure, reference, measured, target, met):
        self.rows.append((figure, reference, measured, target, met))

    # --- the rows ------------------------------------------------------------------------

    def big_release(self):
        """1 GiB in 128 files as one first release: its build and fresh install beside one-core
        bzip2, then the up-to-date start on loopback and behind the long link."""
        a = self.args
        game, size = "start", a.start_mib * MIB
        tree = self.new_tree(game)
        say("a %d MiB tree in %d files" % (a.start_mib, a.start_files))
        bench_tools.make_files(tree, a.start_files, size // a.start_files)
        subprocess.run(["sh", "-c", "find . -type f -exec cat {} + >/dev/null"], cwd=tree, check=True)
        say("its first release: one packet")
        took, packets = self.release(game, tree, 1)
        packet = os.path.join(packets, "%s_patch_%s.gar" % (game, PLATFORM))
        tarball = os.path.join(self.work, "start.tar.bz2")
        say("one-core tar | bzip2 -9 and bunzip2 of the same tree")
        bzip_s = bench_tools.best_seconds(1, "cd '%s' && taskset -c 0 sh -c 'tar cf - . | bzip2 -9 >%s'" % (tree, tarball))
        bunzip_s = bench_tools.best_seconds(1, "taskset -c 0 bunzip2 -c '%s' >/dev/null" % tarball)
        os.remove(tarball)
        cores = os.cpu_count()
        label = "%d MiB" % a.start_mib
        self.row("a first release of %s in one packet (`updater-publish release`) vs one-core `tar \\| bzip2 -9`" % label,
                 "not in the issue's table",
                 "%.2fx (%.1f s vs %.1f s; packet %.0f MiB)" % (took / bzip_s, took, bzip_s, os.path.getsize(packet) / MIB),
                 "<= 0.25x on 8+ cores", self.verdict(took / bzip_s <= 0.25, cores >= 8))
        say("its fresh install")
        folder, run = self.fresh_install(game, tree)
        done = self.when(run, "GAME_UPDATE_DONE")
        self.row("its fresh install (to \"Status: GAME_UPDATE_DONE\") vs one-core `bunzip2` of the tarball",
                 "about 60 s for 1 GiB: one stream on one core",
                 "%.2fx (%.1f s vs %.1f s; %.1f s to the game)" % (done / bunzip_s, done, bunzip_s, run["game"]),
                 "<= 0.25x on 8+ cores", self.verdict(done / bunzip_s <= 0.25, cores >= 8))
        shutil.rmtree(tree)
        shutil.rmtree(packets)

        say("up-to-date starts on loopback")
        parallel_sha = bench_tools.best_seconds(
            a.runs, "cd '%s' && find . -type f -name '*.pak' -print0 | xargs -0 -P %d -n 4 sha256sum >/dev/null" % (folder, cores))
        best = self.warm_starts(folder)
        self.row("start to the game's first instruction, nothing to update, %s in %d files, loopback (median of %d)"
                 % (label, a.start_files, a.runs), "1.72 s (a parallel `sha256sum` of the tree: 0.56 s)",
                 "%.2f s (a parallel `sha256sum`: %.2f s)" % (best["game"], parallel_sha), "<= 0.70 s",
                 self.verdict(best["game"] <= 0.7))
        states = sum(1 for _, line in best["log"] if line.startswith("state "))
        quit_at = self.when(best, "Status: QUIT")
        self.row("where that time goes (`updater.log` of the median run)",
                 "about 14 ticks of 100 ms, then the fixed 500 ms before the start",
                 "%d ticks wrote to the log, %d state lines, first line at %.2f s, \"Status: QUIT\" at %.2f s, game at %.2f s"
                 % (self.ticks(best), states, best["log"][0][0] if best["log"] else -1, quit_at or -1, best["game"]),
                 "no state change waits for a tick", "-")
        say("up-to-date starts behind %g ms / %g Mbit/s" % (a.rtt_ms, a.mbit))
        self.set_link(a.rtt_ms, a.mbit)
        best = self.warm_starts(folder, through_link=True)
        limit = 0.7 + 4 * a.rtt_ms / 1000.0
        self.row("the same behind a %g ms link" % a.rtt_ms, "1.77 s",
                 "%.2f s (%d ticks wrote to the log)" % (best["game"], self.ticks(best)), "<= %.2f s (0.7 s + four round trips)" % limit,
                 self.verdict(best["game"] <= limit))
        shutil.rmtree(folder)

    def chain_of_releases(self, game, total_mib, count, through_link=False):
        """COUNT releases that each add total/count of new files: a fresh install then walks
        them all, a packet per release. Returns the tree and the files each release added."""
        tree = self.new_tree(game)
        added = []
        per_release = total_mib * MIB // count
        files = max(1, per_release // MIB)
        for k in range(count):
            names = bench_tools.make_files(tree, files, per_release // files, first=k * files)
            if k == 0:
                names.append("bin/game")
            added.append(names)
            self.release(game, tree, k + 1, through_link)
        return tree, added

    def packets_row(self):
        """11 packets of 40 MiB through the forwarder without delay: what each packet costs."""
        a = self.args
        say("11 releases of %d MiB in all, through the forwarder" % a.packets_mib)
        self.set_link(0, 0)
        tree, _ = self.chain_of_releases("eleven", a.packets_mib, 11, through_link=True)
        folder, run = self.fresh_install("eleven", tree, through_link=True)
        fetched = self.packets(run)
        curl_s = self.curl(["http://%s%s" % (self.address(True), path) for path, _ in fetched])
        done = self.when(run, "GAME_UPDATE_DONE")
        first = next((t for t, line in run["log"] if line.startswith("download") and ".gar" in line), None)
        self.row("fresh install of 11 packets (%d MiB), loopback through the forwarder" % a.packets_mib,
                 "4.9 s; `curl` of the same packets 0.1 s",
                 "%.2f s to the game (%.2f s to \"GAME_UPDATE_DONE\", first packet asked at %.2f s, %d packets); `curl` %.2f s"
                 % (run["game"], done, first or -1, len(fetched), curl_s),
                 "no fixed cost per packet: <= `curl` + 0.7 s", self.verdict(run["game"] <= curl_s + 0.7))
        shutil.rmtree(folder)
        shutil.rmtree(tree)

    def link_row(self):
        """A game of one big release and a small update behind the long link."""
        a = self.args
        game = "far"
        say("a %d MiB game behind %g ms / %g Mbit/s" % (a.link_mib, a.rtt_ms, a.mbit))
        self.set_link(a.rtt_ms, a.mbit)
        tree = self.new_tree(game)
        bench_tools.make_files(tree, a.link_mib, MIB)
        self.release(game, tree, 1, through_link=True)
        with open(os.path.join(tree, "settings.ini"), "w") as f:
            f.write("detail=high\n")
        self.release(game, tree, 2, through_link=True)
        folder, run = self.fresh_install(game, tree, through_link=True)
        fetched = self.packets(run)
        got = sum(size for _, size in fetched)
        limit = got * 8 / (a.mbit * 1e6) + 2 * a.rtt_ms / 1000.0
        done = self.when(run, "GAME_UPDATE_DONE")
        curl_s = self.curl(["http://%s%s" % (self.address(True), path) for path, _ in fetched], parallel=True)
        self.row("fresh install of %d MiB behind a %g ms / %g Mbit/s link (to \"GAME_UPDATE_DONE\")" % (a.link_mib, a.rtt_ms, a.mbit),
                 "3.8-4.2x the link's limit; `curl -Z` 1.05x",
                 "%.2fx (%.2f s; limit %.2f s for the %d packets, %.1f MiB, it fetched; %.2f s to the game); `curl -Z` %.2fx"
                 % (done / limit, done, limit, len(fetched), got / MIB, run["game"], curl_s / limit),
                 "<= 1.15x", self.verdict(done / limit <= 1.15))
        shutil.rmtree(folder)
        shutil.rmtree(tree)

    def update_rows(self):
        """A chain of 3 MiB releases installed fresh beside the one-core tools, then the
        up-to-date run over it beside one `sha256sum`."""
        a = self.args
        game = "chain"
        count = max(2, a.update_mib // 3)
        say("%d releases of 3 MiB each (%d MiB)" % (count, count * 3))
        tree, added = self.chain_of_releases(game, count * 3, count)
        tools = os.path.join(self.site, "tools", game)
        os.makedirs(tools)
        # The tools get the same files, one bzip2 -9 tarball per packet, made side by side.
        makers = []
        for k, names in enumerate(added):
            makers.append(subprocess.Popen(["sh", "-c", "tar -C '%s' -cf - %s | bzip2 -9 >'%s/%03d.tar.bz2'"
                                            % (tree, " ".join(names), tools, k)]))
            if len(makers) >= os.cpu_count():
                makers.pop(0).wait()
        for m in makers:
            m.wait()
        out = os.path.join(self.work, "tools-out")
        urls = " ".join("http://%s/tools/%s/%03d.tar.bz2" % (self.address(False), game, k) for k in range(count))
        baseline = bench_tools.best_seconds(a.runs, (
            "rm -rf '{out}' && mkdir '{out}' && taskset -c 0 sh -c 'for u in {urls}; do curl -sf $u | bunzip2 | tar -C {out} -xf -; done;"
            " find {out} -type f -print0 | xargs -0 sha256sum >/dev/null'").format(out=out, urls=urls))
        shutil.rmtree(out, ignore_errors=True)
        say("its fresh install")
        folder, run = self.fresh_install(game, tree)
        done = self.when(run, "GAME_UPDATE_DONE")
        self.row("fresh update of %d MiB (%d packets of 3 MiB) vs one-core `curl` + `bunzip2 \\| tar x` + `sha256sum`"
                 % (count * 3, len(self.packets(run))), "0.92x",
                 "%.2fx (%.2f s to \"GAME_UPDATE_DONE\" vs %.2f s; %.2f s to the game)" % (done / baseline, done, baseline, run["game"]),
                 "<= 0.30x", self.verdict(done / baseline <= 0.3))
        say("up-to-date runs over it")
        sha = bench_tools.best_seconds(a.runs, "cd '%s' && find . -type f -name '*.pak' -print0 | sort -z | xargs -0 sha256sum >/dev/null" % folder)
        best = self.warm_starts(folder)
        limit = 0.25 * sha + 0.7
        self.row("up-to-date run over %d MiB (to the game) vs one `sha256sum` of the tree" % (count * 3), "1.98x",
                 "%.2fx (%.2f s vs %.2f s; \"GAME_UPDATE_DONE\" at %.2f s)"
                 % (best["game"] / sha, best["game"], sha, self.when(best, "GAME_UPDATE_DONE") or -1),
                 "<= 0.25x + the fixed start (%.2f s)" % limit, self.verdict(best["game"] <= limit))
        self.scene_row(folder)
        shutil.rmtree(folder)
        shutil.rmtree(tree)
        shutil.rmtree(tools)

    def scene_row(self, folder):
        """The longest the console shell goes without its tick while the scene service is silent."""
        figure = "a silent scene file: the longest gap between the owner's ticks"
        reference = "about 30 s per file inside one `Step`, the window frozen"
        if shutil.which("strace") is None:
            self.row(figure, reference, "not measured: strace is needed", "ticks keep coming", "-")
            return
        say("a start with a silent scene service, traced")
        trace = os.path.join(self.work, "trace.txt")
        run = self.run_updater(folder, scene="127.0.0.1:%d" % self.silent_port(), trace=trace)
        begin = self.when(run, "download file:")
        end = next((t for t, line in run["log"] if t > (begin or 0) and "_UPDATE_DONE" in line and "GAME_" not in line), None)
        if begin is None or end is None:
            self.row(figure, reference, "failed: no scene update in the log", "ticks keep coming", "no")
            return
        # The console shell sleeps 100 ms between ticks on its main thread; a scene fetch that
        # holds the tick polls in 10 ms sleeps. Sleeps of 20 ms or more are taken as ticks.
        calls = []
        for line in open(trace):
            m = re.match(r"^(\d+)\s+(\d+\.\d+) (?:clock_)?nanosleep\((?:[A-Z_]+, 0, )?\{tv_sec=(\d+), tv_nsec=(\d+)\}", line)
            if m:
                calls.append((int(m.group(1)), float(m.group(2)) - run["begin"], int(m.group(3)) + int(m.group(4)) / 1e9))
        # The main thread's id is the process id, below those of the threads it starts.
        main = min((pid for pid, _, _ in calls), default=None)
        sleeps = [at for pid, at, asked in calls if pid == main and asked >= 0.02]
        inside = [begin] + [t for t in sleeps if begin <= t <= end] + [end]
        gap = max(b - a for a, b in zip(inside, inside[1:]))
        self.row(figure + " (console shell, main thread's tick sleeps under strace)", reference,
                 "%.2f s longest gap in a scene update of %.1f s" % (gap, end - begin), "<= 0.20 s (a tick and its budget)",
                 self.verdict(gap <= 0.2))

    def choice_row(self):
        """A fresh install to release 2, where release 2 changed every file."""
        a = self.args
        game = "choice"
        say("a %d MiB game whose release 2 changes every file" % a.choice_mib)
        tree = self.new_tree(game)
        bench_tools.make_files(tree, a.choice_mib, MIB)
        self.release(game, tree, 1)
        bench_tools.make_files(tree, a.choice_mib, MIB, seed=77)
        _, own = self.release(game, tree, 2)
        own_bytes = sum(os.path.getsize(os.path.join(own, n)) for n in os.listdir(own))
        folder, run = self.fresh_install(game, tree)
        got = sum(size for _, size in self.packets(run))
        self.row("bytes fetched by a fresh install to release 2 vs release 2's own packets",
                 "every patch since version 0 (a 52.7 MB game: 105.4 MB fetched)",
                 "%.2fx (%.1f MB fetched in %d packets, its own %.1f MB)" % (got / own_bytes, got / 1e6, len(self.packets(run)), own_bytes / 1e6),
                 "<= 1.00x", self.verdict(got <= own_bytes))
        shutil.rmtree(folder)
        shutil.rmtree(tree)

    def big_packet_row(self):
        """One packet above 2 GiB: is it installed, how long, how much memory."""
        a = self.args
        game = "huge"
        figure = "a packet of %d MiB (incompressible, one file)" % a.packet_mib
        if a.packet_mib * MIB <= 2 << 30:
            figure += " - not above 2 GiB at these sizes"
        say(figure)
        tree = self.new_tree(game)
        bench_tools.make_files(tree, 1, a.packet_mib * MIB, kinds=("random",))
        reference = "cannot be installed: sizes clamped to 32 bits, the body held in memory"
        try:
            took, packets = self.release(game, tree, 1)
        except Failed as e:
            self.row(figure, reference, "release refused: %s" % e, "installs, memory bounded", "no")
            shutil.rmtree(tree)
            return
        size = sum(os.path.getsize(os.path.join(packets, n)) for n in os.listdir(packets))
        folder = self.game_folder(game)
        run = self.run_updater(folder)
        ok = self.installed(run, folder, tree)
        done = self.when(run, "GAME_UPDATE_DONE")
        # What the player was told says why, where the log only says how the run ended.
        said = " / ".join(run["said"][-2:])
        self.row(figure, reference,
                 "%s (packet %.0f MiB, release %.0f s; updater exit %d after %.0f s%s; peak memory %.0f MiB"
                 " of its own, sampled, %.0f MiB resident with mapped files)"
                 % ("installed" if ok else "not installed", size / MIB, took, run["code"],
                    (done or (run["log"][-1][0] if run["log"] else 0)), "" if ok else ", it said: " + said[:120],
                    run["anon_mib"], run["peak_mib"]),
                 "installs, memory well below the packet", self.verdict(ok and run["anon_mib"] * MIB < size / 4))
        shutil.rmtree(folder)
        shutil.rmtree(tree)
        shutil.rmtree(packets)

    def huge_tree_row(self):
        """The up-to-date start over many gigabytes: a chain of releases of a cheap-to-pack pattern
        (the start reads every byte, whatever it holds)."""
        a = self.args
        game = "vast"
        total = int(a.big_gib * 1024) * MIB
        say("an up-to-date start over %.3g GiB" % a.big_gib)
        tree = self.new_tree(game)
        size = min(128 * MIB, total)
        count = -(-total // size)
        # A packet's unpacked size must stay below 4 GiB: a release adds at most 3 GiB.
        per_release = max(1, (3 << 30) // size)
        for number, first in enumerate(range(0, count, per_release), 1):
            bench_tools.make_files(tree, min(per_release, count - first), size, first=first, kinds=("fill",))
            self.release(game, tree, number)
        folder, _ = self.fresh_install(game, tree)
        shutil.rmtree(tree)
        best = self.warm_starts(folder)
        self.row("up-to-date start at %.3g GiB (to the game, median of %d)" % (a.big_gib, a.runs),
                 "grows with the bytes installed", "%.2f s" % best["game"], "<= 0.70 s, as at 1 GiB", self.verdict(best["game"] <= 0.7))
        shutil.rmtree(folder)

    @staticmethod
    def verdict(ok, enough_cores=True):
        if not enough_cores:
            return "n/a (%d cores)" % os.cpu_count()
        return "yes" if ok else "no"


ROWS = ("start", "packets", "link", "update", "choice", "packet")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rows", default=",".join(ROWS), help="a comma-separated choice of " + ", ".join(ROWS))
    ap.add_argument("--runs", type=int)
    ap.add_argument("--start-mib", type=int)
    ap.add_argument("--start-files", type=int)
    ap.add_argument("--packets-mib", type=int)
    ap.add_argument("--link-mib", type=int)
    ap.add_argument("--update-mib", type=int)
    ap.add_argument("--choice-mib", type=int)
    ap.add_argument("--packet-mib", type=int)
    ap.add_argument("--big", action="store_true")
    ap.add_argument("--big-gib", type=float)
    ap.add_argument("--rtt-ms", type=float, default=60)
    ap.add_argument("--mbit", type=float, default=200)
    ap.add_argument("--timeout", type=int, default=1800)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    full = dict(runs=5, start_mib=1024, start_files=128, packets_mib=40, link_mib=60, update_mib=200,
                choice_mib=50, packet_mib=2200, big_gib=16)
    quick = dict(runs=1, start_mib=32, start_files=16, packets_mib=4, link_mib=6, update_mib=12,
                 choice_mib=4, packet_mib=16, big_gib=0.05)
    for name, value in (quick if a.quick else full).items():
        if getattr(a, name) is None:
            setattr(a, name, value)
    chosen = [r for r in a.rows.split(",") if r]
    unknown = [r for r in chosen if r not in ROWS]
    if unknown:
        ap.error("unknown rows: " + ", ".join(unknown))

    table = Table(a)
    # A signal ends the table through its cleanup: servers stopped, the work folder removed.
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(130))
    load_before = open("/proc/loadavg").read().split()[:3]
    try:
        table.start_server()
        table.prepare_keys()
        steps = {"start": table.big_release, "packets": table.packets_row, "link": table.link_row,
                 "update": table.update_rows, "choice": table.choice_row, "packet": table.big_packet_row}
        plan = [steps[r] for r in ROWS if r in chosen] + ([table.huge_tree_row] if a.big else [])
        for step in plan:
            try:
                step()
            except (Failed, subprocess.CalledProcessError, OSError) as e:
                say("%s failed: %s" % (step.__name__, e))
                table.row(step.__doc__.split(":")[0].split(".")[0].strip(), "", "failed: %s" % e, "", "no")
    finally:
        table.close()
    load_after = open("/proc/loadavg").read().split()[:3]
    print("%d hardware threads; load average %s before and %s after%s" %
          (os.cpu_count(), " ".join(load_before), " ".join(load_after),
           "; --quick sizes, not the table's" if a.quick else ""))
    print()
    print("| figure | before | now | target | met? |")
    print("|---|---|---|---|---|")
    for r in table.rows:
        print("| " + " | ".join(r) + " |")
    sys.exit(1 if any(r[2].startswith("failed") for r in table.rows) else 0)


if __name__ == "__main__":
    main()
