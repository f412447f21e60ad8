"""board-emulator and firmware-host as a careless or hostile user drives them: each signal that
ends a run ends it with its summary, a gdb client that stops reading cannot hold the run, and a
conditions file that never ends or is huge is refused with status 2."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
EMULATOR = os.environ.get("MISUSE_EMULATOR", os.path.join(ROOT, "build", "host", "board-emulator"))
HOST = os.environ.get("MISUSE_HOST", os.path.join(ROOT, "build", "host", "firmware-host"))
IMAGE = os.environ.get("MISUSE_IMAGE", os.path.join(ROOT, "build", "arm", "firmware"))

# Each program: its command line, and the summary line it ends with when stopped.
PROGRAMS = [
    ("board-emulator", [EMULATOR, IMAGE], r"board-emulator: [\d.]+ s emulated in"),
    ("firmware-host", [HOST], r"firmware-host: [\d.]+ s of virtual time.*interrupted"),
]
GUARD_S = 20  # a hang guard, not a speed goal


def start(cmd, ignore_hup=False):
    def child():
        if ignore_hup:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup starts it
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=child)


def finish(proc, reader):
    """The standard error to its end, the exit, the pipes closed."""
    err = proc.stderr.read().decode()
    proc.wait(timeout=GUARD_S)
    reader.join(timeout=GUARD_S)
    proc.stdout.close()
    proc.stderr.close()
    return err


def drain(stream, into):
    """Reads a stream to its end in the background; `into` gets the bytes."""
    def run():
        into.append(stream.read())
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


class SignalsEndARunWithItsSummary(unittest.TestCase):
    def stopped_by(self, cmd, sig, ignore_hup=False):
        proc = start(cmd, ignore_hup)
        # The first line of firmware output: the run is under way.
        self.assertTrue(proc.stdout.readline(), "no output from %s" % cmd[0])
        out = []
        reader = drain(proc.stdout, out)
        proc.send_signal(sig)
        return proc, reader

    def test_sigint_sigterm_and_sighup(self):
        for name, cmd, summary in PROGRAMS:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(program=name, signal=sig.name):
                    proc, reader = self.stopped_by(cmd, sig)
                    err = finish(proc, reader)
                    self.assertEqual(proc.returncode, 0, err[-600:])
                    self.assertRegex(err, summary)

    def test_a_sighup_ignored_by_the_caller_stays_ignored(self):
        for name, cmd, summary in PROGRAMS:
            with self.subTest(program=name):
                proc, reader = self.stopped_by(cmd, signal.SIGHUP, ignore_hup=True)
                time.sleep(0.3)
                self.assertIsNone(proc.poll(), "a SIGHUP under nohup ended the run")
                proc.send_signal(signal.SIGTERM)
                err = finish(proc, reader)
                self.assertEqual(proc.returncode, 0, err[-600:])
                self.assertRegex(err, summary)

    def test_the_help_texts_name_every_signal_that_ends_a_run(self):
        for name, cmd, _ in PROGRAMS:
            with self.subTest(program=name):
                text = subprocess.run(cmd[:1] + ["--help"], capture_output=True, text=True,
                                      timeout=GUARD_S).stdout
                status_0 = re.search(r"\n   0  (.*?)\n   1|\n   0  (.*?)\n   2", text, re.S)
                self.assertIsNotNone(status_0, text)
                words = " ".join(g for g in status_0.groups() if g)
                for needed in ("Ctrl-C", "SIGTERM", "SIGHUP", "summary"):
                    self.assertIn(needed, words)


def frame(payload):
    return b"$%s#%02x" % (payload, sum(payload) & 0xFF)


class AGdbClientThatStopsReading(unittest.TestCase):
    def test_sigterm_ends_the_run_at_once_with_its_summary(self):
        proc = subprocess.Popen([EMULATOR, IMAGE, "--gdb", "0"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        line = b""
        while b"listening on" not in line:
            line = proc.stderr.readline()
            self.assertTrue(line, "the emulator ended before its gdb server listened")
        port = int(re.search(rb"127\.0\.0\.1:(\d+)", line).group(1))
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        client.connect(("127.0.0.1", port))
        client.setblocking(False)
        # Reads of 16 KiB each, whose replies the client never takes.
        try:
            client.send(frame(b"m20000000,4000") * 512)
        except BlockingIOError:
            pass
        time.sleep(0.5)  # the server's replies fill the window and it waits to write
        err = []
        reader = drain(proc.stderr, err)
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=GUARD_S)
        finally:
            client.close()
            if proc.poll() is None:
                proc.kill()  # held for ever: the test fails, and leaves nothing behind
                proc.wait()
        took = time.monotonic() - sent
        reader.join(timeout=GUARD_S)
        proc.stderr.close()
        text = err[0].decode() if err else ""
        print("board-emulator ended %.3f s after SIGTERM with a stalled gdb client" % took)
        self.assertEqual(proc.returncode, 0, text[-600:])
        self.assertIn("gdb is not reading", text)
        self.assertRegex(text, r"board-emulator: [\d.]+ s emulated in")


class ConditionsFilesThatNeverEndOrAreHuge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.day = os.path.join(cls.tmp.name, "day.csv")
        with open(cls.day, "w") as f:
            f.write("time_s,temperature_C,pressure_Pa,humidity_pct\n")
            for t in range(86401):
                f.write("%d,%.3f,%.2f,%.2f\n" % (t, 20.0 + t * 1e-5, 100000.0 + t * 1e-3, 40.0))
        cls.big = os.path.join(cls.tmp.name, "big.csv")
        with open(cls.big, "wb") as f:
            f.truncate((16 << 20) + 1)  # NUL bytes, no line end
        cls.many = os.path.join(cls.tmp.name, "many.csv")
        with open(cls.many, "w") as f:
            f.write("\n" * 1000001)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_with(self, cmd, conditions):
        return subprocess.run(cmd + ["--seconds", "1", "--conditions", conditions],
                              capture_output=True, timeout=GUARD_S)

    def test_refused_with_status_2_and_a_message(self):
        rows = [
            ("/dev/zero", lambda: "/dev/zero", r"/dev/zero: larger than 16 MiB"),
            ("over 16 MiB", lambda: self.big, r"big\.csv: larger than 16 MiB"),
            ("over a million lines", lambda: self.many, r"many\.csv:1000001: more than 1000000"),
        ]
        for name, cmd, _ in PROGRAMS:
            for what, path, message in rows:
                with self.subTest(program=name, file=what):
                    r = self.run_with(cmd, path())
                    err = r.stderr.decode()
                    self.assertEqual(r.returncode, 2, err[-600:])
                    self.assertRegex(err, message)
                    self.assertNotIn("bad_alloc", err)

    def test_a_day_of_one_second_rows_is_taken(self):
        for name, cmd, _ in PROGRAMS:
            with self.subTest(program=name):
                r = self.run_with(cmd, self.day)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 0, err[-600:])
                self.assertIn("86401 points", err)


if __name__ == "__main__":
    unittest.main()
