"""scripts/serial-check against captures of the emulated board, as they come and with one fault
planted in each, and scripts/soak on a few emulated minutes."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "serial-check")
SOAK = os.path.join(ROOT, "scripts", "soak")
MONITOR = os.path.join(ROOT, "scripts", "monitor")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import endless_line  # noqa: E402
EMULATOR = os.environ.get("SOAK_EMULATOR", os.path.join(ROOT, "build", "host", "board-emulator"))
IMAGE = os.environ.get("SOAK_IMAGE", os.path.join(ROOT, "build", "arm", "firmware"))
LISTING = os.path.join(ROOT, "scripts", "lib", "fault-listing.json")

FAULTS = "nack:3,nack@0xF7:4,stretch@0xF7:8:6000,busy:100:2500,stuck:150,berr:200,arlo:250"
CONDITIONS = ("time_s,temperature_C,pressure_Pa,humidity_pct\n"
              "0,18.0,99000,40\n60,19.5,98800,50\n120,17.0,99300,45\n")


def emulate(seconds, faults, conditions, chip="bme280"):
    cmd = [EMULATOR, IMAGE, "--chip", chip, "--seconds", str(seconds), "--timestamps",
           "--conditions", conditions]
    for f in faults.split(",") if faults else []:
        cmd += ["--fault", f]
    return subprocess.run(cmd, capture_output=True, check=True, timeout=120).stdout


def check(capture, *args):
    with tempfile.NamedTemporaryFile(suffix=".txt", delete=False) as f:
        f.write(capture)
        path = f.name
    try:
        r = subprocess.run([sys.executable, CHECK, path, *args], capture_output=True, text=True,
                           timeout=60)
    finally:
        os.unlink(path)
    return r


STAMPED = re.compile(rb"^\[\s*(\d+\.\d+) ms\] (.*)$", re.S)


def lines(capture):
    out = []
    for raw in capture.split(b"\n")[:-1]:
        m = STAMPED.match(raw)
        out.append([float(m.group(1)), m.group(2)])
    return out


def join(ls):
    return b"".join(b"[%12.3f ms] %s\n" % (t, body) for t, body in ls)


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.conditions = os.path.join(cls.tmp.name, "c.csv")
        with open(cls.conditions, "w") as f:
            f.write(CONDITIONS)
        cls.seconds = 120
        cls.capture = emulate(cls.seconds, FAULTS, cls.conditions)
        cls.args = ["--faults", FAULTS, "--conditions", cls.conditions, "--duration",
                    str(cls.seconds), "--chip", "bme280"]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def first(self, pred):
        ls = lines(self.capture)
        for i, (_, body) in enumerate(ls):
            if pred(body):
                return ls, i
        self.fail("no such line in the capture")


class TheEmulatedBoardPasses(Fixture):
    def test_capture_with_every_counted_fault_kind(self):
        r = check(self.capture, *self.args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("0 violations", r.stdout)
        self.assertRegex(r.stdout, r"[1-9]\d* 'reading failed'")

    def test_rules_with_values_among_the_faults(self):
        # Comma separated as the emulator's summary writes them, the values of a raw rule
        # included; they only widen what the faults can explain.
        args = list(self.args)
        args[1] = "raw:1000:0x80000,0x80000," + FAULTS + ",raw@0xFA:900:1,2,3"
        r = check(self.capture, *args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("0 violations", r.stdout)
        args[1] = "raw:1000:0x80000;0x80000"
        self.assertEqual(check(self.capture, *args).returncode, 2)

    def test_monitor_csv_of_the_same_run(self):
        csv_path = os.path.join(self.tmp.name, "m.csv")
        subprocess.run([sys.executable, MONITOR, "--quiet", "--csv", csv_path],
                       input=self.capture, capture_output=True, check=True, timeout=60)
        r = subprocess.run([sys.executable, CHECK, "--csv", csv_path, "--tolerance", "2",
                            *self.args], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_raw_bytes_stamped_on_arrival(self):
        # Six seconds of a fault-free run replayed in real time through a pipe, without stamps.
        clean = emulate(6, "", self.conditions)
        ls = lines(clean)
        # The host's clock starts with the capture, not at reset: no values to compare in time.
        proc = subprocess.Popen([sys.executable, CHECK, "--host-time", "--mid-stream"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=False)

        def feed():
            time.sleep(1.0)  # the checker's interpreter is up and reading
            start = time.monotonic()
            for t, body in ls:
                delay = t / 1000.0 - (time.monotonic() - start)
                if delay > 0:
                    time.sleep(delay)
                proc.stdin.write(body + b"\n")
                proc.stdin.flush()
            proc.stdin.close()

        feeder = threading.Thread(target=feed)
        feeder.start()
        feeder.join(timeout=60)
        out, err = proc.stdout.read(), proc.stderr.read()
        proc.wait(timeout=60)
        self.assertEqual(proc.returncode, 0, (out + err).decode())
        self.assertRegex(out.decode(), r" [5-9] reports|\d\d reports")


class PlantedFaultsAreFound(Fixture):
    """Each row changes one thing in a passing capture; the checker must name it."""

    def planted(self, ls, expect, *extra):
        r = check(join(ls), *self.args, *extra)
        self.assertEqual(r.returncode, 1, "not caught:\n" + r.stdout + r.stderr)
        self.assertRegex(r.stderr + r.stdout, expect)

    def test_report_late_by_5_ms_without_faults(self):
        ls = lines(emulate(6, "", self.conditions))
        self.assertEqual(check(join(ls), "--duration", "6").returncode, 0)
        i = [n for n, (_, b) in enumerate(ls) if b.startswith(b"Pressure")][3]
        for j in range(i, len(ls)):
            ls[j][0] += 5.0
        r = check(join(ls), "--duration", "6")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("without a fault injected", r.stderr)

    def test_report_late_by_80_ms_beyond_what_the_faults_can_delay(self):
        ls, i = self.first(lambda b: b.startswith(b"Pressure"))
        i += 3 * 5  # a report in the steady cadence
        for j in range(i, len(ls)):
            ls[j][0] += 80.0
        self.planted(ls, r"report .* ms after the report; allowed")

    def test_what_the_faults_can_delay_follows_the_fault_listing(self):
        # The same late report, judged with a listing in which every kind holds the bus: none
        # fails at once any more, so the faults may have held the report back.
        ls, i = self.first(lambda b: b.startswith(b"Pressure"))
        i += 3 * 5
        for j in range(i, len(ls)):
            ls[j][0] += 80.0
        with open(LISTING) as f:
            listing = json.load(f)
        for kind in listing["fault_kinds"]:
            kind["takes_ms"] = True
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(listing, f)
        timing = ["--faults", FAULTS, "--duration", str(self.seconds)]  # not the values
        try:
            shipped = check(join(ls), *timing, "--fault-listing", LISTING)
            self.assertEqual(shipped.returncode, 1, shipped.stdout + shipped.stderr)
            self.assertRegex(shipped.stderr, r"report .* ms after the report; allowed")
            holding = check(join(ls), *timing, "--fault-listing", f.name)
            self.assertEqual(holding.returncode, 0, holding.stdout + holding.stderr)
        finally:
            os.unlink(f.name)

    def test_temperature_off_by_two_hundredths(self):
        ls, i = self.first(lambda b: b.startswith(b"Temperature"))
        value = float(ls[i][1].split()[1])
        ls[i][1] = b"Temperature: %.2f C\r" % (value + 0.02)
        self.planted(ls, r"temperature .* the sensor measures")

    def test_pressure_off_by_half_a_pascal(self):
        ls, i = self.first(lambda b: b.startswith(b"Pressure"))
        value = float(ls[i][1].split()[1])
        ls[i][1] = b"Pressure: %.2f Pa\r" % (value + 0.5)
        self.planted(ls, r"pressure .* the sensor measures")

    def test_message_with_cr_lf(self):
        ls, i = self.first(lambda b: b.startswith(b"BMP280: found"))
        ls[i][1] += b"\r"
        self.planted(ls, r"ends in CR LF")

    def test_report_split_in_two(self):
        ls, i = self.first(lambda b: b.startswith(b"Temperature"))
        ls[i][0] += 3.0
        self.planted(ls, r"second line .* after its first")

    def test_report_line_with_lf_alone(self):
        ls, i = self.first(lambda b: b.startswith(b"Temperature"))
        ls[i][1] = ls[i][1].rstrip(b"\r")
        self.planted(ls, r"second line")

    def test_a_text_the_firmware_never_sends(self):
        ls, i = self.first(lambda b: b.startswith(b"Temperature/pressure reading failed"))
        ls[i][1] = b"Temperature/pressure read failed"
        self.planted(ls, r"not one of the firmware's texts")

    def test_detection_message_after_the_announcement(self):
        ls, i = self.first(lambda b: b.startswith(b"Temperature/pressure reading failed"))
        ls[i][1] = b"BMP280 initialization failed"
        self.planted(ls, r"init-failed after report|init-failed after found")

    def test_wrong_chip_named(self):
        ls, i = self.first(lambda b: b.startswith(b"BMP280: found"))
        ls[i][1] = b"BMP280: found BMP280"
        self.planted(ls, r"found BMP280, the sensor is a BME280")

    def test_failures_without_faults(self):
        r = check(self.capture, "--conditions", self.conditions, "--duration", str(self.seconds))
        self.assertEqual(r.returncode, 1)
        self.assertIn("without a fault injected", r.stderr)

    def test_no_recovery_after_a_failure(self):
        ls, i = self.first(lambda b: b.startswith(b"Temperature/pressure reading failed"))
        self.planted(ls[:i + 1], r"silent for the last|no report within")

    def test_a_report_missing_in_the_cadence(self):
        ls, i = self.first(lambda b: b.startswith(b"Pressure"))
        i += 3 * 6
        del ls[i:i + 3]
        self.planted(ls, r"after the report; allowed")

    def test_more_failures_than_the_faults_explain(self):
        ls, i = self.first(lambda b: b.startswith(b"Temperature/pressure reading failed"))
        # The "reading failed" repeated as if the read had failed 30 times more: its 36 bytes, the
        # 2000 ms retry wait and its millisecond apart (2038.5 ms at 9600 baud).
        t0 = ls[i][0]
        apart = 36 * CHAR_MS + board_value("BOARD_RETRY_DELAY_MS") + 1.0
        extra = [[t0 + apart * n, ls[i][1]] for n in range(1, 31)]
        shift = apart * 30
        rest = [[t + shift, b] for t, b in ls[i + 1:]]
        self.planted(ls[:i + 1] + extra + rest, r"the faults account for",
                     "--duration", str(self.seconds + shift / 1000.0))


BOARD_CONFIG = os.path.join(ROOT, "Core", "Inc", "board_config.h")


def board_value(name):
    with open(BOARD_CONFIG) as f:
        return float(re.search(r"%s = (\d+)U;" % name, f.read()).group(1))


def board_period():
    return board_value("BOARD_REPORT_PERIOD_MS")


# One character at the board's console rate, 8N1.
CHAR_MS = 10 * 1000.0 / board_value("BOARD_CONSOLE_BAUD")


def synthetic(chip, reports, period_ms=None, humidity=None):
    """A capture as the firmware would send it: the announcement, then `reports` reports at the
    cadence of a board whose report period is `period_ms`. `humidity(n)` gives report n's
    humidity line value, or None for none."""
    period_ms = board_period() if period_ms is None else period_ms
    out = []
    t = 20.0
    found = b"BMP280: found %s" % chip
    out.append([t, found])
    prev_chars = len(found) + 1
    for n in range(reports):
        t += prev_chars * CHAR_MS + (100.0 if n == 0 else 100.0 + period_ms) + 1.5
        body = [b"Pressure: 101325.08 Pa\r", b"Temperature: 22.50 C\r"]
        rh = humidity(n) if humidity else None
        if rh is not None:
            body.append(b"Humidity: %.2f %%RH\r" % rh)
        body.append(b"\r")
        line_t = t
        for line in body:
            out.append([line_t, line])
            line_t += (len(line) + 1) * CHAR_MS
        prev_chars = sum(len(line) + 1 for line in body)
    return out


class ReportLayoutAndWaits(unittest.TestCase):
    """The humidity line of images built with it, and the waits read from the board header."""

    def judge(self, ls, *extra):
        duration = ls[-1][0] / 1000.0 + 0.1
        return check(join(ls), "--duration", "%.3f" % duration, *extra)

    def test_reports_with_a_humidity_line_pass(self):
        r = self.judge(synthetic(b"BME280", 12, humidity=lambda n: 40.0 + n))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("12 reports", r.stdout)

    def test_humidity_line_faults(self):
        rows = [
            ("one report without it", b"BME280", lambda n: None if n == 5 else 45.0,
             r"a report without a humidity line"),
            ("on a BMP280", b"BMP280", lambda n: 45.0, r"humidity line from a BMP280"),
            ("beyond 100 %RH", b"BME280", lambda n: 100.5 if n == 3 else 99.0, r"beyond 100"),
        ]
        for name, chip, humidity, expect in rows:
            with self.subTest(name):
                r = self.judge(synthetic(chip, 8, humidity=humidity))
                self.assertEqual(r.returncode, 1, "not caught:\n" + r.stdout + r.stderr)
                self.assertRegex(r.stderr, expect)

    def test_the_report_period_comes_from_the_board_header(self):
        with open(BOARD_CONFIG) as f:
            header = f.read()
        period = board_period()
        other = period + 500.0
        slow = synthetic(b"BME280", 8, period_ms=other)
        self.assertEqual(self.judge(synthetic(b"BME280", 8, period_ms=period)).returncode, 0)
        r = self.judge(slow)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertRegex(r.stderr, r"after the report; allowed")
        changed = re.sub(r"BOARD_REPORT_PERIOD_MS = \d+U;",
                         "BOARD_REPORT_PERIOD_MS = %dU;" % other, header)
        with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False) as f:
            f.write(changed)
        try:
            r = self.judge(slow, "--board-config", f.name)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = self.judge(synthetic(b"BME280", 8, period_ms=period), "--board-config", f.name)
            self.assertEqual(r.returncode, 1, "a shorter cadence passed a slower board")
        finally:
            os.unlink(f.name)
        r = self.judge(slow, "--board-config", os.path.join(ROOT, "README.md"))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("BOARD_PRE_READ_DELAY_MS", r.stderr)


class Soak(unittest.TestCase):
    def test_a_short_soak_draws_every_kind_and_passes(self):
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run([sys.executable, SOAK, "--hours", "0.1", "--jobs", "2", "--seed",
                                "5", "--emulator", EMULATOR, "--image", IMAGE, "--out", out],
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertRegex(r.stdout, r"0 violations")
            help_text = subprocess.run([EMULATOR, "--help"], capture_output=True,
                                       text=True).stdout
            kinds = re.search(r"fault kinds: (.*)", r.stdout).group(1).split(", ")
            for kind in ("nack", "stretch", "busy", "hse-dead", "usart-stuck"):
                self.assertIn(kind, kinds)
            for kind in ("raw", "brownout"):
                self.assertNotIn(kind, kinds, "a kind the checker cannot judge was drawn")
            for kind in kinds:
                self.assertIn("      " + kind, help_text.replace(", ", "\n      "))
            # The schedules the soak drew hold every counted kind.
            drawn = " ".join(open(os.path.join(out, f), errors="replace").read()
                             for f in os.listdir(out) if f.endswith(".err"))
            for kind in kinds:
                self.assertIn(kind, drawn, "kind %s never injected" % kind)


HOLDS = "nack-data@0xE0:1,stretch@0xE1:1:300,stretch@0xF5:1:12000"


class HoldsInOneCallAddUp(unittest.TestCase):
    """A NACK fails the first init; in the second a stretch slows a calibration read and another
    runs a register write into its time-out: one call holds both, and the slower init is
    correct."""

    def test_a_real_capture_with_two_holds_in_one_init(self):
        cmd = [EMULATOR, IMAGE, "--timestamps", "--seconds", "30"]
        for f in HOLDS.split(","):
            cmd += ["--fault", f]
        capture = subprocess.run(cmd, capture_output=True, check=True, timeout=120).stdout
        ls = lines(capture)
        failed = [t for t, b in ls if b == b"BMP280 initialization failed"]
        self.assertEqual(len(failed), 2, capture[:400])
        # Both holds landed in the second init: later than either alone could make it.
        self.assertGreater(failed[1] - failed[0], 2000.0 + 10000.0 + 300.0)
        r = check(capture, "--faults", HOLDS, "--duration", "30")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("0 violations", r.stdout)
        # Held longer than the two holds and the time-outs allow, the same init is caught.
        i = [n for n, (_, b) in enumerate(ls) if b == b"BMP280 initialization failed"][1]
        for j in range(i, len(ls)):
            ls[j][0] += 400.0
        r = check(join(ls), "--faults", HOLDS, "--duration", "30.4")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stderr, r"init-failed .* ms after the init-failed; allowed")


def check_stdin(data, *args):
    return subprocess.run([sys.executable, CHECK, *args], input=data, capture_output=True,
                          timeout=120)


class DeadLinesAndEndlessInput(unittest.TestCase):
    """A stream that never ends a line is a dead line, not a pass; endless or huge inputs are
    judged or refused in bounded time and memory."""

    def test_a_stream_without_line_ends_is_a_violation(self):
        no_lf = b"a" * (2 << 20)
        rows = [
            ("raw, stamped on arrival", ["--host-time"], no_lf,
             r"more than \d+ bytes without a line end"),
            ("stamped", [], b"[       3.218 ms] " + no_lf, r"a line of more than \d+ bytes"),
            ("zero bytes, stamped", [], bytes(2 << 20), r"a line of more than \d+ bytes"),
        ]
        for name, args, data, expect in rows:
            with self.subTest(name):
                started = time.monotonic()
                r = check_stdin(data, *args)
                print("serial-check %s, 2 MiB without LF: %.2f s" %
                      (name, time.monotonic() - started), file=sys.stderr)
                self.assertEqual(r.returncode, 1, (r.stdout + r.stderr).decode()[-400:])
                self.assertRegex(r.stderr.decode(), expect)
                self.assertLess(len(r.stderr), 4000, "one message for the line, not one per piece")

    def test_an_endless_line_costs_bounded_memory(self):
        for name, args, prefix in (("raw", ["--host-time"], b""),
                                   ("stamped", [], b"[       3.218 ms] ")):
            with self.subTest(name):
                status, out, err = endless_line.feed([CHECK, "--quiet", *args], prefix)
                self.assertEqual(status, 1, err.decode()[-400:])
                self.assertIn(b"1 violations", out)

    def test_an_over_long_line_is_judged_and_the_next_lines_still_count(self):
        clean = join(synthetic(b"BME280", 3))
        lines_in = clean.split(b"\n")
        broken = b"\n".join(lines_in[:2] + [b"[  100.000 ms] " + b"x" * 10000] + lines_in[2:])
        r = check_stdin(broken)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode()[:2000], r"a line of more than \d+ bytes")
        self.assertIn(b"3 reports", r.stdout)

    def test_no_line_end_for_longer_than_the_firmware_is_ever_silent(self):
        # A board header with short waits makes that silence a fraction of a second.
        with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False) as f:
            f.write("inline constexpr uint32_t BOARD_PRE_READ_DELAY_MS = 10U;\n"
                    "inline constexpr uint32_t BOARD_REPORT_PERIOD_MS = 50U;\n"
                    "inline constexpr uint32_t BOARD_RETRY_DELAY_MS = 20U;\n"
                    "inline constexpr uint32_t BOARD_CONSOLE_BAUD = 9600U;\n")
        try:
            proc = subprocess.Popen([sys.executable, CHECK, "--host-time", "--tolerance", "0",
                                     "--board-config", f.name], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            proc.stdin.write(b"Pres")
            proc.stdin.flush()
            time.sleep(1.5)  # several times the silence the header allows
            proc.stdin.write(b"sure: 101325.08 Pa")
            proc.stdin.close()
            out, err = proc.stdout.read(), proc.stderr.read()
            proc.wait(timeout=60)
        finally:
            os.unlink(f.name)
        self.assertEqual(proc.returncode, 1, (out + err).decode())
        self.assertRegex(err.decode(), r"no complete line for \d+ ms")

    def test_endless_or_huge_side_files_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            many = os.path.join(tmp, "many.csv")
            with open(many, "w") as f:
                f.write("\n" * 1000001)
            long_line = os.path.join(tmp, "long.csv")
            with open(long_line, "w") as f:
                f.write("0," * 100000)
            rows = [
                ("--conditions /dev/zero", ["--conditions", "/dev/zero"], r"a line longer than"),
                ("--csv /dev/zero", ["--csv", "/dev/zero"], r"a line longer than"),
                ("--conditions of a million and one lines", ["--conditions", many],
                 r"more than 1000000 lines"),
                ("--conditions with one endless line", ["--conditions", long_line],
                 r"a line longer than"),
            ]
            for name, args, expect in rows:
                with self.subTest(name):
                    r = check_stdin(b"", *args)
                    self.assertEqual(r.returncode, 2, (r.stdout + r.stderr).decode())
                    self.assertRegex(r.stderr.decode(), expect)


class FaultListing(unittest.TestCase):
    """serial-check takes the fault kinds from the emulator's listing, or from the shipped copy
    where no emulator was built (a real board's capture)."""

    def test_the_shipped_listing_is_the_emulators(self):
        out = subprocess.run([EMULATOR, "--list-faults", "--json"], capture_output=True,
                             text=True, check=True).stdout
        with open(LISTING) as f:
            self.assertEqual(json.load(f), json.loads(out),
                             "scripts/lib/fault-listing.json: write it again with "
                             "board-emulator --list-faults --json")

    def test_a_checkout_without_an_emulator_uses_the_shipped_listing(self):
        capture = subprocess.run([EMULATOR, IMAGE, "--seconds", "20", "--timestamps", "--fault",
                                  "nack:40"], capture_output=True, check=True, timeout=120).stdout
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(os.path.join(ROOT, "scripts", "lib"),
                            os.path.join(tmp, "scripts", "lib"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            for part in (("scripts", "serial-check"), ("Core", "Inc", "board_config.h")):
                os.makedirs(os.path.join(tmp, *part[:-1]), exist_ok=True)
                shutil.copy(os.path.join(ROOT, *part), os.path.join(tmp, *part))
            alone = os.path.join(tmp, "scripts", "serial-check")
            r = subprocess.run([sys.executable, alone, "--faults", "nack:40"], input=capture,
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode())
            os.unlink(os.path.join(tmp, "scripts", "lib", "fault-listing.json"))
            r = subprocess.run([sys.executable, alone, "--faults", "nack:40"], input=capture,
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 2, (r.stdout + r.stderr).decode())
            self.assertIn(b"fault-listing.json", r.stderr)

    def test_a_listing_that_is_none_or_an_emulator_that_is_missing_is_refused(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            f.write('{"kinds": []}')
        try:
            for args, expect in ((["--fault-listing", f.name], r"not a fault listing"),
                                 (["--emulator", "/nonexistent/board-emulator"],
                                  r"no fault listing")):
                with self.subTest(args[0]):
                    r = check_stdin(b"", *args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertRegex(r.stderr.decode(), expect)
        finally:
            os.unlink(f.name)


class SoakArguments(unittest.TestCase):
    def test_hours_that_never_end_or_split_nothing_are_refused(self):
        for hours in ("nan", "inf", "-inf", "0", "-1", "1e9"):
            with self.subTest(hours):
                with tempfile.TemporaryDirectory() as out:
                    r = subprocess.run([sys.executable, SOAK, "--hours=" + hours, "--emulator",
                                        EMULATOR, "--image", IMAGE, "--out", out],
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn("--hours must be a number above 0", r.stderr)
                    self.assertEqual(os.listdir(out), [], "nothing started")


if __name__ == "__main__":
    unittest.main()
