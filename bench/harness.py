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
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import NamedTuple

MB = 1_000_000

# Real dictionaries, as Debian's dict-freedict-* packages install them
# (scripts/install-deps); the benchmark turns each into a package with
# korvella-pack. The quick run keeps one small one.
DICTD_FOLDER = Path("/usr/share/dictd")
REAL_DICTIONARIES = ("freedict-deu-eng", "freedict-jpn-eng")
QUICK_REAL_DICTIONARIES = ("freedict-ita-eng",)
# The key suffix the benchmark's packages carry (as make_dictionary's).
KEY_SUFFIX = "Bn006"


class Failure(Exception):
    pass


class Run(NamedTuple):
    repairing: float  # seconds to the "Repairing Database..." line
    total: float
    rss: int  # peak resident set, bytes


# The installer's last line: what it read, stored and refused.
SUMMARY = re.compile(r"(\d+) entries read, (\d+) word rows and (\d+) "
                     r"meaning rows stored, (\d+) refused")


class RealDictionary(NamedTuple):
    name: str
    folder: Path  # the package, words.csv, wordmeaning.csv, dictionary.sql
    package: Path
    entries: int
    words: int
    meanings: int
    refused: int

    def summary(self):
        return (f"{self.entries} entries read, {self.words} word rows and "
                f"{self.meanings} meaning rows stored, {self.refused} refused")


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
    parser.add_argument("--real-only", action="store_true",
                        help="only the real dictionaries and their peers")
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
        self.real_only = arguments.real_only
        self.real_names = (QUICK_REAL_DICTIONARIES if self.quick
                           else REAL_DICTIONARIES)
        self.real = {}  # name -> RealDictionary
        self.work = self.data / "work"
        self.password = os.environ["KORVELLA_DB_PASSWORD"]
        self.samples = {}  # measurement -> one value per repetition
        self.stage_samples = {}  # stage -> bytes per second, per run
        self.stage_bytes = {}  # stage -> bytes one run handles
        self.load_at_start = os.getloadavg()[0]
        # Generous for a busy machine, short enough that a hung run fails
        # (the largest real dictionary takes about 20 s into an encrypted
        # database on this machine).
        self.timeout = 60 + max(self.large_entries / 2000,
                                0 if self.quick else 240)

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
        if not self.real_only:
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
        for name in self.real_names:
            self.real[name] = self.real_dataset(name)

    def real_dataset(self, name):
        """A real dictionary's package (UTF-16, scrambled with the key text
        U, as the synthetic ones) made by korvella-pack from the dictd
        files, and the rows the installer stores from it, dumped for the
        peers' .import: made once and kept while the dictd files, the
        converter's and the installer's binaries and the key text stay the
        same."""
        index = DICTD_FOLDER / f"{name}.index"
        body = DICTD_FOLDER / f"{name}.dict.dz"
        if not index.exists() or not body.exists():
            raise Failure(f"{index} or {body} is missing: "
                          "scripts/install-deps installs them")
        folder = self.data / f"real-{name}"
        digest = hashlib.sha256()
        for source in (index, body, self.build / "korvella-pack",
                       self.build / "korvella-install"):
            digest.update(source.read_bytes())
        digest.update(os.environ["KORVELLA_KEY_TEXT_U"].encode())
        stamp = folder / "stamp"
        package = folder / "dictionary-utf16.kdic"
        if not (stamp.exists() and stamp.read_text() == digest.hexdigest()):
            log(f"packing {name} into {folder}")
            if folder.exists():
                shutil.rmtree(folder)
            folder.mkdir(parents=True)
            self.check_call([self.build / "korvella-pack", "--from", "dictd",
                             index, package, "--scramble", "U",
                             "--suffix", KEY_SUFFIX], env=self.env(),
                            quiet=True)
            self.dump_rows(name, package, folder)
            stamp.write_text(digest.hexdigest())
        counts = [int(n) for n in (folder / "counts").read_text().split()]
        return RealDictionary(name, folder, package, *counts)

    def dump_rows(self, name, package, folder):
        """Imports the package once, untimed, into a plain database and
        writes its rows as the .import peers read them: words.csv and
        wordmeaning.csv in the rows' order (the document's), and the
        dictionary's row as an INSERT statement. Keeps the summary's counts
        for the timed runs' check."""
        scratch = self.work / "dump"
        scratch.mkdir(exist_ok=True)
        shutil.copy2(self.build / "korvella-install", scratch)
        database = self.fresh_database(scratch / "korvella.accdb", False)
        result = subprocess.run(
            [str(scratch / "korvella-install"), str(package)],
            stdin=subprocess.DEVNULL, capture_output=True,
            env=self.env(), timeout=self.timeout)
        lines = result.stderr.decode(errors="replace").splitlines()
        summary = SUMMARY.search(lines[-1]) if lines else None
        if result.returncode != 0 or summary is None:
            raise Failure(f"the untimed import of {name} failed "
                          f"(exit {result.returncode}): "
                          + " | ".join(lines[-3:]))
        entries, words, meanings, refused = (int(n) for n in summary.groups())
        for table in ("words", "wordmeaning"):
            self.check_call(["sqlite3", "-bail", database,
                             ".headers off", ".mode csv",
                             f".once {folder / (table + '.csv')}",
                             f"SELECT * FROM {table} ORDER BY rowid;"],
                            env=self.env(), quiet=True)
        self.check_call(["sqlite3", "-bail", database,
                         ".mode insert dictionaries",
                         f".once {folder / 'dictionary.sql'}",
                         "SELECT * FROM dictionaries;"],
                        env=self.env(), quiet=True)
        (folder / "counts").write_text(
            f"{entries} {words} {meanings} {refused}\n")
        shutil.rmtree(scratch)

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

    def run_installer(self, folder, package, encrypted, entries,
                      expected=None):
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
        expected = expected or (f"{entries} entries read, {entries} word "
                                f"rows and {entries} meaning rows stored, "
                                "0 refused")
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

    def real_jobs(self):
        """Each real dictionary, plain and encrypted, each run next to its
        peer doing the same job on the same rows."""
        jobs = []
        for real in self.real.values():
            for encrypted in (False, True):
                jobs.append(lambda r=real, e=encrypted:
                            self.real_installer_job(r, e))
                jobs.append(lambda r=real, e=encrypted:
                            self.real_peer_job(r, e))
        return jobs

    def real_installer_job(self, real, encrypted):
        kind = "encrypted" if encrypted else "plain"
        name = f"{real.name} {kind}"
        log(f"installer, {name}")
        run = self.run_installer(self.folders[kind], real.package, encrypted,
                                 real.entries, expected=real.summary())
        self.record(f"{name} import", run.repairing)
        self.record(f"{name} compaction", run.total - run.repairing)
        self.record(f"{name} rss", run.rss)

    def jobs(self):
        """One repetition's measurements. Each sits next to what it is held
        against, so that a slow spell of the machine falls on both."""
        if self.real_only:
            return self.real_jobs()
        big_utf16 = self.big / "dictionary-utf16.kdic"
        return self.real_jobs() + [
            lambda: self.window_job("offscreen", self.big),
            lambda: self.window_job("xvfb", self.big),
            self.installer_job("installer plain", "plain", big_utf16),
            lambda: self.peer_job(self.big, "peer import", vacuum=True),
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

    def peer_job(self, dataset, name, vacuum=False):
        log(f"peer: sqlite3 .import of {dataset.name}")
        database = self.fresh_database(self.work / "peer.accdb", False)
        self.record(name, self.peer_import(dataset, database))
        if vacuum:
            self.record(f"{name} vacuum", self.peer_vacuum(database))
        _, output = self.timed_shell(
            "sqlite3", database,
            "SELECT count(*) FROM words;\nSELECT count(*) FROM wordmeaning;\n")
        self.check_counts(output, "the .import peer's database")

    def peer_import(self, dataset, database, key_sql=""):
        """The shell's .import of a dataset's rows into `database` in one
        transaction: the sqlite3 shell, or for an encrypted database (a
        `key_sql` given) the sqlcipher shell, keyed on its standard input.
        Returns the seconds."""
        dictionary_row = (dataset / "dictionary.sql").read_text()
        seconds, _ = self.timed_shell(
            "sqlcipher" if key_sql else "sqlite3", database,
            key_sql + ".mode csv\nBEGIN;\n" + dictionary_row +
            f".import '{dataset / 'words.csv'}' words\n"
            f".import '{dataset / 'wordmeaning.csv'}' wordmeaning\n"
            "COMMIT;\n")
        return seconds

    def peer_vacuum(self, database, key_sql=""):
        """VACUUM of `database` in place, in a shell of its own, with the
        shell's defaults. Returns the seconds."""
        os.sync()
        seconds, _ = self.timed_shell(
            "sqlcipher" if key_sql else "sqlite3", database,
            key_sql + "VACUUM;\n")
        return seconds

    def key_sql(self):
        """The statement that keys the sqlcipher shell with the database's
        password, with SQLCipher's default cipher settings, as the installer
        keys its connection; read by the shell from its standard input, so
        that the password is on no command line."""
        return "PRAGMA key = '" + self.password.replace("'", "''") + "';\n"

    def real_peer_job(self, real, encrypted):
        """The peer of a real dictionary's import: .import of the rows the
        installer stores plus VACUUM in place, timed apart; for an encrypted
        database through the sqlcipher shell with the same key."""
        kind = "encrypted" if encrypted else "plain"
        log(f"peer, {real.name} {kind}")
        database = self.fresh_database(self.work / f"peer-{kind}.accdb",
                                       encrypted)
        key_sql = self.key_sql() if encrypted else ""
        self.record(f"peer {real.name} {kind}",
                    self.peer_import(real.folder, database, key_sql))
        self.record(f"peer {real.name} {kind} vacuum",
                    self.peer_vacuum(database, key_sql))
        _, output = self.timed_shell(
            "sqlcipher" if encrypted else "sqlite3", database,
            key_sql + "SELECT count(*) FROM words;\n"
            "SELECT count(*) FROM wordmeaning;\n")
        counts = output.split()[-2:]
        if counts != [str(real.words), str(real.meanings)]:
            raise Failure(f"the peer's database of {real.name} holds "
                          f"{counts} rows, not {real.words} and "
                          f"{real.meanings}")
        if encrypted:
            self.record(f"peer {real.name} {kind} warm vacuum",
                        self.warm_vacuum(real.folder, key_sql))
        # The engine alone storing the same rows, read from no text: what
        # bounds the installer's import against .import.
        self.record(f"floor {real.name} {kind}",
                    self.floor("insert-rows",
                               self.fresh_database(
                                   self.work / f"floor-{kind}.accdb",
                                   encrypted),
                               real.folder, encrypted=encrypted))

    def warm_vacuum(self, dataset, key_sql):
        """What the engine alone needs to compact an encrypted database on
        the connection that has just imported its rows, as the installer
        does, with a page cache that holds the whole database (the
        installer's largest, 256 MiB): the sqlcipher shell's .import of the
        rows, then VACUUM in the same session. Returns the VACUUM's seconds,
        as the shell's timer gives them."""
        database = self.fresh_database(self.work / "peer-warm.accdb", True)
        dictionary_row = (dataset / "dictionary.sql").read_text()
        _, output = self.timed_shell(
            "sqlcipher", database,
            key_sql + "PRAGMA cache_size = -262144;\n"
            "PRAGMA temp_store = MEMORY;\nPRAGMA synchronous = EXTRA;\n"
            ".mode csv\nBEGIN;\n" + dictionary_row +
            f".import '{dataset / 'words.csv'}' words\n"
            f".import '{dataset / 'wordmeaning.csv'}' wordmeaning\n"
            "COMMIT;\n.timer on\nVACUUM;\n")
        times = re.findall(r"Run Time: real ([0-9.]+)", output)
        if len(times) != 1:
            raise Failure(f"the sqlcipher shell's VACUUM gave no time: "
                          f"{output.strip()[-200:]}")
        return float(times[0])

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

        def end_to_end(name, i):
            return (self.sample(f"{name} import", i) +
                    self.sample(f"{name} compaction", i))

        def peer_end_to_end(name, i):
            """The peer's .import (`name`) and VACUUM (`name` vacuum)."""
            return (self.sample(name, i) + self.sample(f"{name} vacuum", i))

        heading("real dictionaries (Debian's FreeDict), UTF-16 scrambled "
                "packages; peer: the shell's .import of the same rows, "
                "then VACUUM")
        for real in self.real.values():
            size = real.package.stat().st_size
            rows.append((f"  {real.name}: {real.entries:,} entries, "
                         f"{size / MB:.1f} MB package", None, None, None,
                         None))
            for kind in ("plain", "encrypted"):
                name = f"{real.name} {kind}"
                measured(f"    installer {kind}: import", f"{name} import")
                measured(f"    installer {kind}: compaction",
                         f"{name} compaction")
                rows.append((f"    installer {kind}: end to end",
                             *spread(self.per_rep(
                                 lambda i, n=name: end_to_end(n, i))),
                             "s", ""))
                measured(f"    installer {kind}: peak RSS", f"{name} rss",
                         "MB", 1 / MB, 0)
                shell = "sqlcipher" if kind == "encrypted" else "sqlite3"
                measured(f"    {shell} peer {kind}: .import",
                         f"peer {name}")
                measured(f"    {shell} peer {kind}: VACUUM",
                         f"peer {name} vacuum")
                if kind == "encrypted":
                    measured("    sqlcipher alone: VACUUM on the importing "
                             "connection", f"peer {name} warm vacuum")
                measured(f"    engine alone {kind}: the rows by prepared "
                         "statements", f"floor {name}")
            for kind in ("plain", "encrypted"):
                name = f"{real.name} {kind}"
                ratio(f"    {kind}: installer / peer, end to end",
                      self.per_rep(lambda i, n=name:
                                   end_to_end(n, i) /
                                   peer_end_to_end(f"peer {n}", i)),
                      "<= 0.9", lambda r: r <= 0.9)
            name = f"{real.name} plain"
            ratio("    plain: installer import / .import",
                  self.per_rep(lambda i, n=name:
                               self.sample(f"{n} import", i) /
                               self.sample(f"peer {n}", i)),
                  "<= 0.75", lambda r: r <= 0.75)
            ratio("    plain: installer compaction / VACUUM",
                  self.per_rep(lambda i, n=name:
                               self.sample(f"{n} compaction", i) /
                               self.sample(f"peer {n} vacuum", i)))
            # What bounds the two targets above: the engine alone storing
            # the rows, with no document to read, against .import; and with
            # the peer's own VACUUM, against the peer end to end.
            ratio("    plain: engine alone's rows / .import",
                  self.per_rep(lambda i, n=name:
                               self.sample(f"floor {n}", i) /
                               self.sample(f"peer {n}", i)))
            ratio("    plain: (engine alone's rows + VACUUM) / peer, "
                  "end to end",
                  self.per_rep(lambda i, n=name:
                               (self.sample(f"floor {n}", i) +
                                self.sample(f"peer {n} vacuum", i)) /
                               peer_end_to_end(f"peer {n}", i)))
            name = f"{real.name} encrypted"
            ratio("    encrypted: installer import / sqlcipher .import",
                  self.per_rep(lambda i, n=name:
                               self.sample(f"{n} import", i) /
                               self.sample(f"peer {n}", i)))
            ratio("    encrypted: installer compaction / sqlcipher VACUUM",
                  self.per_rep(lambda i, n=name:
                               self.sample(f"{n} compaction", i) /
                               self.sample(f"peer {n} vacuum", i)))
            ratio("    encrypted: compaction / import",
                  self.per_rep(lambda i, n=name:
                               self.sample(f"{n} compaction", i) /
                               self.sample(f"{n} import", i)),
                  "<= 1.0", lambda r: r <= 1.0)
            # What bounds the line above: the engine's own VACUUM at its
            # best, against the installer's import.
            ratio("    encrypted: sqlcipher alone's best VACUUM / installer "
                  "import",
                  self.per_rep(lambda i, n=name:
                               self.sample(f"peer {n} warm vacuum", i) /
                               self.sample(f"{n} import", i)))
            ratio("    encrypted: installer compaction / sqlcipher alone's "
                  "best VACUUM",
                  self.per_rep(lambda i, n=name:
                               self.sample(f"{n} compaction", i) /
                               self.sample(f"peer {n} warm vacuum", i)))
            for kind in ("plain", "encrypted"):
                ratio(f"    {kind}: peak RSS / package size",
                      [r / size for r in
                       self.samples[f"{real.name} {kind} rss"]],
                      f"<= 2.5 + 64 MB "
                      f"({(2.5 * size + 64 * 2**20) / size:.2f})",
                      lambda r, s=size: r * s <= 2.5 * s + 64 * 2**20)
        if self.real_only:
            return self.format_table(rows, "real dictionaries only")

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
        measured("  (b) sqlite3 VACUUM after that .import", "peer import vacuum")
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
        stage("  document parse in pieces, 8 threads",
              "document parse in pieces", "MB/s", 1e-6)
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
        ratio("  installer plain / (.import + VACUUM), end to end",
              self.per_rep(lambda i: end_to_end("installer plain", i) /
                           peer_end_to_end("peer import", i)),
              "<= 0.8", lambda r: r <= 0.8)
        # What bounds the line above: the engine alone storing the rows,
        # then the peer's VACUUM.
        ratio("  (insert floor plain + VACUUM) / (.import + VACUUM)",
              self.per_rep(lambda i: (self.sample("floor plain insert", i) +
                                      self.sample("peer import vacuum", i)) /
                           peer_end_to_end("peer import", i)))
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
        return self.format_table(
            rows, f"{self.entries:,} entries; packages: UTF-16 scrambled "
                  f"{sizes['utf16'] / MB:.1f} MB, ANSI plain "
                  f"{sizes['ansi'] / MB:.1f} MB")

    def format_table(self, rows, what):
        width = max(len(r[0]) for r in rows if r[1] is not None) + 2
        lines = [
            f"korvella-install benchmark: {what}; {self.reps} "
            "repetition(s); median [min - max], times in seconds",
            f"machine: {machine(self.load_at_start)}",
            f"date: {datetime.date.today().isoformat()}",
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
        if not bench.real_only:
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
