#!/usr/bin/env python3
"""Measures korvella-install against its floors and prints one table.

Run through bench/run, which builds the release binaries and sets the
bench-local demo settings. Every measurement of one repetition runs before
the next repetition starts, so a slow spell of the machine touches all of
them alike and the ratios, taken within a repetition, hold.
"""

import argparse
import datetime
import hashlib
import os
import platform
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import NamedTuple

MB = 1_000_000


class Failure(Exception):
    pass


class Run(NamedTuple):
    repairing: float  # seconds to the "Repairing Database..." line
    total: float
    rss: int  # peak resident set, bytes


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def parse_arguments():
    parser = argparse.ArgumentParser(prog="bench/run")
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--data", required=True, type=Path)
    parser.add_argument("--quick", action="store_true",
                        help="small size, one repetition: checks only that "
                             "everything works")
    parser.add_argument("--entries", type=int,
                        help="dictionary size (default 1000000, quick 2000)")
    parser.add_argument("--reps", type=int,
                        help="repetitions (default 5, quick 1)")
    parser.add_argument("--table", type=Path,
                        help="also write the table to this file")
    arguments = parser.parse_args()
    if arguments.entries is None:
        arguments.entries = 2000 if arguments.quick else 1_000_000
    if arguments.reps is None:
        arguments.reps = 1 if arguments.quick else 5
    if arguments.entries < 1 or arguments.reps < 1:
        parser.error("--entries and --reps must be positive")
    return arguments


class Bench:
    def __init__(self, arguments):
        self.build = arguments.build.resolve()
        self.data = arguments.data.resolve()
        self.entries = arguments.entries
        # The same entries shuffled, and three times as many shuffled: what
        # the entries' order and the dictionary's size do to the import.
        self.large_entries = 3 * arguments.entries
        self.reps = arguments.reps
        self.quick = arguments.quick
        self.work = self.data / "work"
        self.password = os.environ["KORVELLA_DB_PASSWORD"]
        self.samples = {}  # measurement -> one value per repetition
        self.stage_samples = {}  # stage -> bytes per second, per run
        self.stage_bytes = {}  # stage -> bytes one run handles
        self.load_at_start = os.getloadavg()[0]
        # Generous for a busy machine, short enough that a hung run fails.
        self.timeout = 60 + self.large_entries / 2000

    # ----- set-up -----------------------------------------------------------

    def env(self, encrypted=False):
        env = dict(os.environ)
        env["KORVELLA_DB_PASSWORD"] = self.password if encrypted else ""
        env.pop("KORVELLA_DB_PASSWORD_FILE", None)
        env["KORVELLA_CODEPAGE"] = "1252"
        env["KORVELLA_UI"] = "terminal"
        return env

    def dataset(self, entries, shuffled=False):
        """The generated files for `entries` (in ShuffledOrder when
        `shuffled`), made once and kept while the generator, its rows and
        the key text stay the same."""
        folder = self.data / (f"{entries}-shuffled" if shuffled
                              else str(entries))
        digest = hashlib.sha256()
        for source in ("bench_rows.h", "make_dictionary.cc"):
            digest.update((Path(__file__).parent / source).read_bytes())
        digest.update(os.environ["KORVELLA_KEY_TEXT_U"].encode())
        digest.update(str(entries).encode())
        digest.update(b"shuffled" if shuffled else b"")
        stamp = folder / "stamp"
        if stamp.exists() and stamp.read_text() == digest.hexdigest():
            return folder
        log(f"generating the {entries}-entry dictionary in {folder}")
        if folder.exists():
            shutil.rmtree(folder)
        self.check_call([self.build / "bench" / "make_dictionary",
                         "--entries", str(entries), "--out", str(folder)]
                        + (["--shuffled"] if shuffled else []),
                        env=self.env())
        stamp.write_text(digest.hexdigest())
        return folder

    def prepare(self):
        self.big = self.dataset(self.entries)
        self.shuffled = self.dataset(self.entries, shuffled=True)
        self.large = self.dataset(self.large_entries, shuffled=True)
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)
        self.templates = {}
        for kind, encrypted in (("plain", False), ("encrypted", True)):
            template = self.work / f"template-{kind}.accdb"
            self.check_call([self.build / "korvella-db", "init", str(template)],
                            env=self.env(encrypted), quiet=True)
            self.templates[encrypted] = template
        # One folder per installer run, each with its own copy of the binary:
        # the installer writes the database beside itself.
        self.folders = {}
        for name in ("plain", "encrypted", "ansi"):
            folder = self.work / name
            folder.mkdir()
            shutil.copy2(self.build / "korvella-install", folder)
            self.folders[name] = folder

    def fresh_database(self, path, encrypted):
        for leftover in (path, path.with_name("Compact.mdb")):
            leftover.unlink(missing_ok=True)
        shutil.copyfile(self.templates[encrypted], path)
        # What earlier runs left for the kernel to write must not be written
        # during the next measurement.
        os.sync()
        return path

    def check_call(self, command, env, quiet=False):
        result = subprocess.run([str(c) for c in command], env=env,
                                capture_output=True, timeout=self.timeout)
        if result.returncode != 0:
            raise Failure(f"{Path(str(command[0])).name} failed "
                          f"(exit {result.returncode}): "
                          f"{result.stderr.decode(errors='replace').strip()}")
        if not quiet and result.stderr:
            sys.stderr.buffer.write(result.stderr)
        return result.stdout.decode()

    def record(self, name, value):
        self.samples.setdefault(name, []).append(value)

    # ----- the installer ----------------------------------------------------

    def run_installer(self, folder, package, encrypted, entries):
        """Runs one import in terminal mode into a fresh database. Returns a
        Run: the seconds to the "Repairing Database..." line (the import is
        committed and the database closed by then), the total seconds and
        the peak resident set in bytes."""
        database = self.fresh_database(folder / "korvella.accdb", encrypted)
        start = time.monotonic()
        process = subprocess.Popen(
            [str(folder / "korvella-install"), str(package)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, env=self.env(encrypted))
        killer = threading.Timer(self.timeout, process.kill)
        killer.start()
        repairing = None
        lines = []
        for raw in process.stderr:
            now = time.monotonic()
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            if repairing is None and line.startswith("Repairing Database..."):
                repairing = now - start
            lines.append(line)
        _, status, usage = os.wait4(process.pid, 0)
        total = time.monotonic() - start
        killer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        process.stderr.close()
        where = f"import of {package.name} ({folder.name})"
        if total >= self.timeout:
            raise Failure(f"{where} did not end within {self.timeout:.0f} s")
        if process.returncode != 0:
            raise Failure(f"{where} exited with {process.returncode}: "
                          + " | ".join(lines[-3:]))
        expected = (f"{entries} entries read, {entries} word rows "
                    f"and {entries} meaning rows stored, 0 refused")
        if not lines or expected not in lines[-1] or repairing is None:
            raise Failure(f"{where} did not end as expected: "
                          + " | ".join(lines[-2:]))
        if "not compacted" in lines[-1]:
            raise Failure(f"{where}: {lines[-1]}")
        if database.with_name("Compact.mdb").exists():
            raise Failure(f"{where} left Compact.mdb behind")
        return Run(repairing, total, usage.ru_maxrss * 1024)

    def installer_job(self, name, folder, package, encrypted=False,
                      entries=None):
        def job():
            log(name)
            run = self.run_installer(self.folders[folder], package, encrypted,
                                     entries or self.entries)
            self.record(f"{name} import", run.repairing)
            self.record(f"{name} compaction", run.total - run.repairing)
            self.record(f"{name} rss", run.rss)
        return job

    def jobs(self):
        """One repetition's measurements. Each sits next to what it is held
        against, so that a slow spell of the machine falls on both."""
        big_utf16 = self.big / "dictionary-utf16.kdic"
        return [
            lambda: self.window_job("offscreen", self.big),
            lambda: self.window_job("xvfb", self.big),
            self.installer_job("installer plain", "plain", big_utf16),
            lambda: self.peer_job(self.big, "peer import"),
            lambda: self.floor_job("plain", False),
            self.installer_job("installer encrypted", "encrypted", big_utf16,
                               encrypted=True),
            lambda: self.floor_job("encrypted", True),
            self.installer_job("installer ansi", "ansi",
                               self.big / "dictionary-ansi.kdic"),
            self.installer_job("installer shuffled plain", "plain",
                               self.shuffled / "dictionary-utf16.kdic"),
            lambda: self.peer_job(self.shuffled, "peer shuffled import"),
            self.installer_job("installer shuffled encrypted", "encrypted",
                               self.shuffled / "dictionary-utf16.kdic",
                               encrypted=True),
            lambda: self.window_job("offscreen", self.shuffled, encrypted=True,
                                    gap_only=True),
            self.installer_job("installer large plain", "plain",
                               self.large / "dictionary-utf16.kdic",
                               entries=self.large_entries),
            lambda: self.window_job("offscreen", self.large,
                                    entries=self.large_entries,
                                    gap_only=True),
        ]

    def window_job(self, display, dataset, encrypted=False, entries=None,
                   gap_only=False):
        """The window's share of the entry loop, timed inside the import
        (yield_cost): on Qt's offscreen platform, and on an X server (Xvfb),
        where every change of the fill is a round trip to the server. And
        the longest the window waited for the import between two yields.
        With `gap_only` (for the slowest imports: the shuffled dictionary
        into an encrypted database, and the largest one), only that longest
        wait is kept."""
        entries = entries or self.entries
        name = f"{display} {dataset.name}" + (" encrypted" if encrypted
                                              else "")
        log(f"window, {name}")
        database = self.fresh_database(
            self.work / f"window-{name.replace(' ', '-')}.accdb", encrypted)
        command = [self.build / "bench" / "yield_cost", database,
                   dataset / "dictionary-utf16.kdic"]
        env = self.env(encrypted)
        if display == "offscreen":
            env["QT_QPA_PLATFORM"] = "offscreen"
        else:
            env.pop("QT_QPA_PLATFORM", None)
            command = ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24",
                       *command]
        # Qt's warnings (no XDG_RUNTIME_DIR as root) are not the bench's.
        fields = self.check_call(command, env=env, quiet=True).split()
        loop, window = float(fields[1]), float(fields[3])
        # One yield every 100 entries, and more while a large batch commits.
        if int(fields[5]) < entries // 100 + (entries % 100 > 1):
            raise Failure(f"the window yielded {fields[5]} times")
        self.record("longest gap between yields", float(fields[7]))
        if gap_only:
            return
        self.record(f"window {display} loop", loop)
        self.record(f"window {display} share", window / (loop - window))

    # ----- floors and the peer ----------------------------------------------

    def floor(self, *arguments, encrypted):
        output = self.check_call([self.build / "bench" / "floor", *arguments],
                                 env=self.env(encrypted))
        return float(output.split()[0])

    def timed_shell(self, shell, database, script):
        start = time.monotonic()
        result = subprocess.run([shell, "-bail", str(database)],
                                input=script.encode(), capture_output=True,
                                timeout=self.timeout)
        seconds = time.monotonic() - start
        if result.returncode != 0 or result.stderr:
            raise Failure(f"{shell} on {database.name} failed: "
                          f"{result.stderr.decode(errors='replace').strip()}")
        return seconds, result.stdout.decode()

    def check_counts(self, output, what, entries=None):
        entries = entries or self.entries
        counts = output.split()
        if counts[-2:] != [str(entries)] * 2:
            raise Failure(f"{what} holds {counts} rows, not {entries}")

    def floor_job(self, kind, encrypted):
        log(f"floor, {kind}")
        database = self.fresh_database(self.work / f"floor-{kind}.accdb",
                                       encrypted)
        self.record(f"floor {kind} insert",
                    self.floor("insert", database, self.entries,
                               encrypted=encrypted))
        copy = self.work / f"export-{kind}.accdb"
        copy.unlink(missing_ok=True)
        os.sync()
        if encrypted:
            # The sqlcipher shell could only take the key as SQL text; the
            # floor program binds it and runs the same statements.
            self.record(f"export {kind}",
                        self.floor("export", database, copy, encrypted=True))
            self.record(f"check {kind}",
                        self.floor("check", copy, encrypted=True))
            return
        seconds, _ = self.timed_shell(
            "sqlcipher", database,
            f"ATTACH DATABASE '{copy}' AS compact KEY '';\n"
            "BEGIN;\nSELECT sqlcipher_export('compact');\nCOMMIT;\n"
            "DETACH DATABASE compact;\n")
        self.record(f"export {kind}", seconds)
        seconds, output = self.timed_shell(
            "sqlcipher", copy,
            "PRAGMA quick_check;\n"
            "SELECT count(*) FROM dictionaries;\n"
            "SELECT count(*) FROM sqlite_sequence;\n"
            "SELECT count(*) FROM words;\n"
            "SELECT count(*) FROM wordmeaning;\n")
        if output.split()[0] != "ok":
            raise Failure(f"the exported copy fails its check: {output}")
        self.check_counts(output, "the exported copy")
        self.record(f"check {kind}", seconds)

    def peer_job(self, dataset, name):
        log(f"peer: sqlite3 .import of {dataset.name}")
        database = self.fresh_database(self.work / "peer.accdb", False)
        dictionary_row = (dataset / "dictionary.sql").read_text()
        seconds, _ = self.timed_shell(
            "sqlite3", database,
            ".mode csv\nBEGIN;\n" + dictionary_row +
            f".import '{dataset / 'words.csv'}' words\n"
            f".import '{dataset / 'wordmeaning.csv'}' wordmeaning\n"
            "COMMIT;\n")
        self.record(name, seconds)
        _, output = self.timed_shell(
            "sqlite3", database,
            "SELECT count(*) FROM words;\nSELECT count(*) FROM wordmeaning;\n")
        self.check_counts(output, "the .import peer's database")

    # ----- stages -----------------------------------------------------------

    def stage_runs(self):
        log("stages")
        output = self.check_call(
            [self.build / "bench" / "stages",
             self.big / "dictionary-utf16.kdic",
             self.big / "dictionary-ansi.kdic", max(self.reps, 3)],
            env=self.env())
        for line in output.splitlines():
            name, size, seconds = line.split("\t")
            self.stage_bytes[name] = int(size)
            self.stage_samples[name] = [int(size) / float(s)
                                        for s in seconds.split(",")]

    # ----- the table --------------------------------------------------------

    def verdict(self, met):
        if self.quick:
            return "  (not judged at this size)"
        return "  ok" if met else "  MISSED"

    def per_rep(self, function):
        return [function(i) for i in range(self.reps)]

    def sample(self, name, i):
        return self.samples[name][i]

    def table(self):
        rows = []

        def spread(values, scale=1.0, digits=2):
            values = [v * scale for v in values]
            median = statistics.median(values)
            if len(values) == 1:
                return f"{median:.{digits}f}", ""
            return (f"{median:.{digits}f}",
                    f"[{min(values):.{digits}f} - {max(values):.{digits}f}]")

        def measured(label, name, unit="s", scale=1.0, digits=2):
            rows.append((label, *spread(self.samples[name], scale, digits),
                         unit, ""))

        def ratio(label, values, target=None, passes=None):
            median, span = spread(values, digits=3)
            verdict = ""
            if target is not None:
                verdict = target + self.verdict(
                    passes(statistics.median(values)))
            rows.append((label, median, span, "", verdict))

        def stage(label, name, unit, scale, floor_value=None):
            values = [v * scale for v in self.stage_samples[name]]
            median, span = spread(values, digits=2)
            verdict = ""
            if floor_value is not None:
                verdict = f">= {floor_value:g}" + self.verdict(
                    statistics.median(values) >= floor_value)
            rows.append((label, median, span, unit, verdict))

        def heading(text):
            rows.append((text, None, None, None, None))

        sizes = {name: (self.big / f"dictionary-{name}.kdic").stat().st_size
                 for name in ("utf16", "ansi")}
        sizes["large"] = (self.large / "dictionary-utf16.kdic").stat().st_size
        heading("installer, end to end (terminal)")
        for kind, label in (("plain", "plain, UTF-16 scrambled"),
                            ("encrypted", "encrypted, UTF-16 scrambled"),
                            ("ansi", "plain, ANSI"),
                            ("shuffled plain", "shuffled, plain"),
                            ("shuffled encrypted", "shuffled, encrypted"),
                            ("large plain",
                             f"{self.large_entries:,} shuffled, plain")):
            measured(f"  {label}: import", f"installer {kind} import")
            measured(f"  {label}: compaction", f"installer {kind} compaction")
            measured(f"  {label}: peak RSS", f"installer {kind} rss", "MB",
                     1 / MB, 0)
        measured("  window, offscreen: entry loop", "window offscreen loop")
        measured("  window, X server (Xvfb): entry loop", "window xvfb loop")
        measured("  longest gap between two yields (any run above)",
                 "longest gap between yields", "ms", 1000, 0)
        heading("floors and peer, same rows and schema")
        measured("  (a) insert floor, plain", "floor plain insert")
        measured("  (a) insert floor, encrypted", "floor encrypted insert")
        measured("  (b) sqlite3 .import peer, plain", "peer import")
        measured("  (b) sqlite3 .import peer, shuffled, plain",
                 "peer shuffled import")
        measured("  (c) sqlcipher_export floor, plain", "export plain")
        measured("  (c) export floor, encrypted (bound key)", "export encrypted")
        measured("  copy check floor, plain", "check plain")
        measured("  copy check floor, encrypted", "check encrypted")
        heading("stages, in-process")
        stage("  GetDecode", "GetDecode", "GB/s", 1e-9, 1)
        stage("  BytesToText UTF-16", "BytesToText UTF-16", "GB/s", 1e-9, 1)
        stage("  BytesToText ANSI", "BytesToText ANSI", "GB/s", 1e-9, 1)
        stage("  document load (UTF-16 text)", "document load", "MB/s", 1e-6,
              150)
        stage("  machine: first touch of fresh memory", "first-touch", "MB/s",
              1e-6)

        load_seconds = (self.stage_bytes["document load"] /
                        statistics.median(self.stage_samples["document load"]))
        heading("ratios (per repetition)")
        ratio("  installer plain / insert floor plain",
              self.per_rep(lambda i: self.sample("installer plain import", i) /
                           self.sample("floor plain insert", i)))
        ratio("  installer plain / .import peer",
              self.per_rep(lambda i: self.sample("installer plain import", i) /
                           self.sample("peer import", i)),
              "<= 0.75", lambda r: r <= 0.75)
        ratio("  installer ANSI / .import peer",
              self.per_rep(lambda i: self.sample("installer ansi import", i) /
                           self.sample("peer import", i)))
        ratio("  installer encrypted / insert floor encrypted",
              self.per_rep(lambda i:
                           self.sample("installer encrypted import", i) /
                           self.sample("floor encrypted insert", i)))
        ratio("  installer encrypted / (floor encrypted + document load)",
              self.per_rep(lambda i:
                           self.sample("installer encrypted import", i) /
                           (self.sample("floor encrypted insert", i) +
                            load_seconds)),
              "<= 1.15", lambda r: r <= 1.15)
        for kind in ("plain", "encrypted"):
            ratio(f"  installer shuffled / in binary order, {kind}",
                  self.per_rep(lambda i, k=kind:
                               self.sample(f"installer shuffled {k} import", i)
                               / self.sample(f"installer {k} import", i)),
                  "<= 1.3", lambda r: r <= 1.3)
        ratio("  installer shuffled plain / .import peer of the same rows",
              self.per_rep(lambda i:
                           self.sample("installer shuffled plain import", i) /
                           self.sample("peer shuffled import", i)),
              "<= 0.5", lambda r: r <= 0.5)
        ratio(f"  time per entry, shuffled {self.large_entries:,} / "
              f"{self.entries:,}",
              self.per_rep(lambda i:
                           self.sample("installer large plain import", i) /
                           self.sample("installer shuffled plain import", i) *
                           self.entries / self.large_entries),
              "<= 1.2", lambda r: r <= 1.2)
        for kind in ("plain", "encrypted"):
            ratio(f"  compaction {kind} / export floor",
                  self.per_rep(lambda i, k=kind:
                               self.sample(f"installer {k} compaction", i) /
                               self.sample(f"export {k}", i)),
                  "<= 2.2", lambda r: r <= 2.2)
        for kind, package in (("plain", "utf16"), ("ansi", "ansi"),
                              ("shuffled encrypted", "utf16"),
                              ("large plain", "large")):
            size = sizes[package]
            ratio(f"  peak RSS / package size ({kind}, {package}, "
                  f"{size / MB:.0f} MB)",
                  [r / size for r in self.samples[f"installer {kind} rss"]],
                  f"<= 2.5 + 64 MB ({(2.5 * size + 64 * 2**20) / size:.2f})",
                  lambda r, s=size: r * s <= 2.5 * s + 64 * 2**20)
        for display, label in (("offscreen", "offscreen"),
                               ("xvfb", "X server")):
            ratio(f"  window yields and fill / rest of the loop, {label}",
                  self.samples[f"window {display} share"],
                  "< 0.05", lambda r: r < 0.05)
        gap = max(self.samples["longest gap between yields"])
        rows.append(("  longest gap between two yields, slowest run",
                     f"{gap * 1000:.0f}", "", "ms",
                     "<= 100" + self.verdict(gap <= 0.1)))
        width = max(len(r[0]) for r in rows) + 2
        lines = [
            f"korvella-install benchmark: {self.entries:,} entries, "
            f"{self.reps} repetition(s); median [min - max]",
            f"machine: {machine(self.load_at_start)}",
            f"date: {datetime.date.today().isoformat()}",
            f"packages: UTF-16 scrambled {sizes['utf16'] / MB:.1f} MB, "
            f"ANSI plain {sizes['ansi'] / MB:.1f} MB; times in seconds",
            "",
        ]
        for label, median, span, unit, verdict in rows:
            if median is None:
                lines.append(label)
                continue
            lines.append(f"{label:<{width}}{median:>9} {unit:<5}{span:<20}"
                         f"{verdict}".rstrip())
        return "\n".join(lines)



def machine(load_at_start):
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    return (f"{os.cpu_count()} cores, {model}, {memory / 2**30:.1f} GiB, "
            f"Linux {platform.release()}; load average {load_at_start:.2f} "
            f"at the start, {os.getloadavg()[0]:.2f} at the end")


def main():
    arguments = parse_arguments()
    bench = Bench(arguments)
    started = time.monotonic()
    try:
        bench.prepare()
        for rep in range(bench.reps):
            log(f"repetition {rep + 1} of {bench.reps}")
            # Every other repetition runs backwards, so that neither side of
            # a pair always comes first.
            jobs = bench.jobs()
            for job in jobs if rep % 2 == 0 else reversed(jobs):
                job()
        bench.stage_runs()
        table = bench.table()
    except (Failure, OSError, subprocess.SubprocessError) as error:
        log(f"FAILED: {error}")
        return 1
    print(table)
    if arguments.table:
        arguments.table.write_text(table + "\n")
    log(f"done in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
