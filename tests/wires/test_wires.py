"""The emulated board's wires through sigrok's decoders: every fault kind the emulator offers,
decoded from the VCD it writes and held against its own log of the bus and the serial line; the
comparison's controls (a flipped bit, SDA moving while SCL is high); two captures compared by
structure, one standing in for a real board as sigrok's .sr."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
WIRES = os.path.join(ROOT, "scripts", "wires")
EMULATOR = os.environ.get("WIRES_EMULATOR", os.path.join(ROOT, "build", "host", "board-emulator"))
IMAGE = os.environ.get("WIRES_IMAGE", os.path.join(ROOT, "build", "arm", "firmware"))

# One row per fault kind of the emulator's listing (a kind without a row fails), each with the
# rules to run and the emulated seconds: init and two readings, or the fault and the recovery.
SCENARIOS = {
    None: [("", 1.5)],
    "absent": [("absent:1", 2.5)],
    "nack": [("nack:2", 2.5), ("nack@0xF7:1", 1.5)],
    "nack-data": [("nack-data:4", 2.5)],
    "nack-reg": [("nack-reg:3", 1.5)],
    "stretch": [("stretch:5:20", 1.5)],
    "busy": [("busy:3:20", 2.5), ("busy@0xF7:1:20", 1.5)],
    "stuck": [("stuck:1", 2.5), ("stuck:5", 2.5), ("stuck:30", 1.5)],
    "berr": [("berr:4", 1.5)],
    "arlo": [("arlo:4", 1.5)],
    "hse-dead": [("hse-dead", 0.5)],
    "usart-stuck": [("usart-stuck", 1.0)],
    "raw": [("raw:1:0x80000,0xFFFFF,0xFFFF", 1.5)],
    "brownout": [("brownout:29", 3.5)],
}


def wires(*args):
    return subprocess.run([sys.executable, WIRES, *args], capture_output=True, text=True,
                          timeout=120)


def emulate(directory, rules, seconds, name="run"):
    """Runs the image with --wires; the capture and the emulator's log (its stderr)."""
    vcd = os.path.join(directory, name + ".vcd")
    log = os.path.join(directory, name + ".log")
    cmd = [EMULATOR, IMAGE, "--seconds", str(seconds), "--wires", vcd, "--trace", "bus",
           "--trace", "serial"]
    for r in rules.split() if rules else []:
        cmd += ["--fault", r]
    with open(log, "w", encoding="utf-8") as err:
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=err, timeout=120, check=False)
    return vcd, log


def decoded(vcd):
    """The decoder's I2C events: [(milliseconds, event)]."""
    r = wires("decode", vcd)
    out = []
    for line in r.stdout.splitlines():
        m = re.match(r"\s*([\d.]+) ms  i2c (\S+)", line)
        if m:
            out.append((float(m.group(1)), m.group(2)))
    return out


class Vcd:
    """A VCD's header and its changes, to plant a fault on one line and write it back."""

    def __init__(self, path):
        with open(path, encoding="ascii") as f:
            text = f.read()
        head, body = text.split("$enddefinitions $end\n", 1)
        self.head = head + "$enddefinitions $end\n"
        self.ids = dict((m.group(2), m.group(1))
                        for m in re.finditer(r"\$var wire 1 (\S+) (\S+) \$end", head))
        self.unit_us = 1.0 if "$timescale 1 us" in head else None
        self.changes = []  # (time, id, value)
        now = 0
        for line in body.splitlines():
            if line.startswith("#"):
                now = int(line[1:])
            elif line[:1] in "01" and len(line) == 2:
                self.changes.append((now, line[1], line[0]))
        self.end = now

    def edges(self, name):
        i = self.ids[name]
        return [(t, v) for t, j, v in self.changes if j == i]

    def invert(self, name, t0, t1):
        """The line inverted from t0 up to t1."""
        i = self.ids[name]
        own = [(t, v) for t, j, v in self.changes if j == i]
        times = sorted({t for t, _ in own} | {t0, t1})

        def level(at):
            return [v for t, v in own if t <= at][-1]
        new = [(t, i, ("1" if level(t) == "0" else "0") if t0 <= t < t1 else level(t))
               for t in times]
        self.changes = sorted([c for c in self.changes if c[1] != i] + new, key=lambda c: c[0])

    def write(self, path):
        with open(path, "w", encoding="ascii") as f:
            f.write(self.head)
            now = None
            for t, j, v in self.changes:
                if t != now:
                    f.write(f"#{t}\n")
                    now = t
                f.write(f"{v}{j}\n")
            f.write(f"#{self.end}\n")


def byte_bit_window(vcd, event_ms, bit):
    """Microseconds around data bit `bit` (0 = first on the wire) of the byte whose acknowledge
    the decoder marks at `event_ms`: from a microsecond after the SCL falling edge before it to a
    microsecond after the one that ends it, so the change happens while SCL is low."""
    rises = [t for t, v in vcd.edges("SCL") if v == "1" and t <= event_ms * 1000 + 0.5]
    rise = rises[-9 + bit]
    falls = [t for t, v in vcd.edges("SCL") if v == "0"]
    before = max(t for t in falls if t < rise)
    after = min(t for t in falls if t > rise)
    return before + 1, after + 1, rise


class Decode(unittest.TestCase):
    """Each scenario decoded by sigrok agrees with the emulator's log, event by event and in
    time, and every fault kind of the emulator's listing has a row."""

    def test_every_fault_kind_has_a_row(self):
        listing = json.loads(subprocess.run([EMULATOR, "--list-faults", "--json"],
                                            capture_output=True, text=True, check=True).stdout)
        kinds = {k["name"] for k in listing["fault_kinds"]}
        self.assertEqual(sorted(kinds), sorted(k for k in SCENARIOS if k is not None))

    def test_scenarios_agree_with_the_log(self):
        with tempfile.TemporaryDirectory() as d:
            for kind, rows in SCENARIOS.items():
                for rules, seconds in rows:
                    with self.subTest(rules=rules or "normal"):
                        vcd, log = emulate(d, rules, seconds)
                        r = wires("check", vcd, log)
                        print(f"{rules or 'normal':16} {r.stdout.strip()}")
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        counts = re.match(r"I2C: (\d+) transactions, (\d+) of (\d+) wire events, "
                                          r"(\d+) of (\d+) bytes; serial: (\d+) of (\d+) bytes",
                                          r.stdout)
                        self.assertIsNotNone(counts, r.stdout)
                        n = [int(x) for x in counts.groups()]
                        self.assertEqual((n[1], n[3], n[5]), (n[2], n[4], n[6]))
                        if kind is None:
                            # Init and two readings, and the report texts.
                            self.assertGreaterEqual(n[0], 31)
                            self.assertGreaterEqual(n[6], 117)


class Controls(unittest.TestCase):
    """The comparison fails on a capture that differs from the log: one bit of one read byte
    flipped, and SDA changing while SCL is high (a START and a STOP where there were none)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.vcd, cls.log = emulate(cls.dir.name, "", 1.0)
        cls.events = decoded(cls.vcd)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def planted(self, name, change):
        v = Vcd(self.vcd)
        change(v)
        path = os.path.join(self.dir.name, name + ".vcd")
        v.write(path)
        return wires("check", path, self.log)

    def test_the_capture_as_written_agrees(self):
        self.assertEqual(wires("check", self.vcd, self.log).returncode, 0)

    def test_a_flipped_bit_in_a_read_byte(self):
        ms, ev = next(e for e in self.events if e[1].startswith("<0x") and e[1].endswith("+"))
        value = int(ev[3:5], 16)

        def flip(v):
            t0, t1, _ = byte_bit_window(v, ms, 3)
            v.invert("SDA", t0, t1)
        r = self.planted("flipped", flip)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(f"emulator {ev} at", r.stdout)
        self.assertIn(f"decoder <0x{value ^ 0x10:02X}+ at", r.stdout)

    def test_sda_changing_while_scl_is_high(self):
        ms, _ = next(e for e in self.events if e[1] == "0xD0+")

        def glitch(v):
            _, _, rise = byte_bit_window(v, ms, 2)
            v.invert("SDA", rise + 1, rise + 2)
        r = self.planted("glitch", glitch)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertRegex(r.stdout, r"DIFFERENT: I2C event \d+: emulator 0xD0\+ at .*decoder (S|Sr|P)")


class Window(unittest.TestCase):
    """--wires-window and --wires-resolution: a window at 100 ns decodes to the same events, at
    the same times, as the whole run at 1 us has inside it, beginning with the levels at its
    start."""

    def test_a_window_at_100_ns_holds_what_the_whole_run_holds_there(self):
        with tempfile.TemporaryDirectory() as d:
            whole, _ = emulate(d, "", 1.0, "whole")
            part = os.path.join(d, "part.vcd")
            subprocess.run([EMULATOR, IMAGE, "--seconds", "1", "--wires", part,
                            "--wires-window", "0.1:0.2", "--wires-resolution", "100ns"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            with open(part, encoding="ascii") as f:
                head = f.read(2000)
            self.assertIn("$timescale 100 ns $end", head)
            self.assertIn("#1000000\n$dumpvars", head)
            inside = [e for e in decoded(whole) if 100.0 < e[0] < 200.0]
            got = decoded(part)
            self.assertGreater(len(inside), 10)  # the first reading
            self.assertEqual([e[1] for e in got], [e[1] for e in inside])
            for (a, _), (b, _) in zip(got, inside):
                self.assertAlmostEqual(a, b, delta=0.0011)  # ms: one sample of the whole run


class Structure(unittest.TestCase):
    """scripts/wires compare: an emulated run against the same run as sigrok's .sr (a board's
    capture stands there in use) agrees; with one register value changed it names the register's
    write on each side."""

    def test_converted_capture_agrees_and_a_changed_value_is_reported(self):
        with tempfile.TemporaryDirectory() as d:
            vcd, _ = emulate(d, "", 2.0)
            board = os.path.join(d, "board.sr")
            self.assertEqual(wires("convert", vcd, board).returncode, 0)
            same = wires("compare", vcd, board)
            self.assertEqual(same.returncode, 0, same.stdout + same.stderr)
            events = decoded(vcd)
            i = next(k for k, e in enumerate(events) if e[1] == "0xF4+")
            ms, ev = events[i + 1]
            value = int(ev[2:4], 16)
            v = Vcd(vcd)
            t0, t1, _ = byte_bit_window(v, ms, 7)  # the value's lowest bit
            v.invert("SDA", t0, t1)
            other = os.path.join(d, "other.vcd")
            v.write(other)
            board = os.path.join(d, "other.sr")
            self.assertEqual(wires("convert", other, board).returncode, 0)
            r = wires("compare", vcd, board)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn(f"only in {vcd}: S 0xEC+ 0xF4+ 0x{value:02X}+ P", r.stdout)
            self.assertIn(f"only in {board}: S 0xEC+ 0xF4+ 0x{value ^ 1:02X}+ P", r.stdout)


if __name__ == "__main__":
    unittest.main()
