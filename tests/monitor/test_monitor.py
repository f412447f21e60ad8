"""scripts/monitor on the emulator's output: the CSV's rows and the PNG it draws."""

import csv
import importlib.machinery
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
MONITOR = os.path.join(ROOT, "scripts", "monitor")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import endless_line  # noqa: E402
# Captured from: board-emulator build/arm/firmware --seconds 20 --timestamps
#   --fault absent:3 --fault nack:40 --fault nack:41
CAPTURED = os.path.join(HERE, "data", "emulator_timestamps.txt")
# Captured from an image built with REPORT_HUMIDITY=ON: board-emulator IMAGE --seconds 4
#   --timestamps --conditions tests/monitor/data/rising.csv --fault nack@0xF7:3
CAPTURED_HUMIDITY = os.path.join(HERE, "data", "emulator_humidity.txt")


def load_monitor():
    """scripts/monitor as a module, so its functions can be called."""
    loader = importlib.machinery.SourceFileLoader("monitor_script", MONITOR)
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_loader("monitor_script", loader))
    loader.exec_module(module)
    return module


def run_monitor(stdin_bytes, *extra):
    with tempfile.TemporaryDirectory() as tmp:
        csv_path = os.path.join(tmp, "out.csv")
        png_path = os.path.join(tmp, "out.png")
        proc = subprocess.run([sys.executable, MONITOR, "--csv", csv_path, "--plot", png_path,
                               *extra], input=stdin_bytes, capture_output=True, timeout=120)
        rows = []
        if os.path.exists(csv_path):
            with open(csv_path, newline="") as f:
                rows = list(csv.DictReader(f))
        png = open(png_path, "rb").read() if os.path.exists(png_path) else b""
        return proc, rows, png


def png_size(png):
    """Width and height from the IHDR chunk; None when the bytes are no PNG."""
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", png[16:24])


class CapturedEmulatorOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = open(CAPTURED, "rb").read()
        cls.proc, cls.rows, cls.png = run_monitor(cls.text)

    def test_exits_cleanly_with_a_summary(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr.decode())
        self.assertIn(b"0 unrecognised lines", self.proc.stderr)

    def test_one_reading_row_per_report(self):
        readings = [r for r in self.rows if r["event"] == ""]
        self.assertEqual(len(readings), self.text.count(b"Pressure: "))
        self.assertEqual(len(readings), self.text.count(b"Temperature: "))
        for r in readings:
            self.assertEqual(r["pressure_pa"], "101325.08")
            self.assertEqual(r["temperature_c"], "22.50")
            self.assertEqual(r["humidity_pct"], "")  # the image reports no humidity

    def test_event_rows_in_order_with_emulated_time(self):
        events = [(r["time_s"], r["event"]) for r in self.rows if r["event"]]
        self.assertEqual(events[:4], [("0.003", "init_failed"), ("2.034", "init_failed"),
                                      ("4.065", "init_failed"), ("6.109", "found:BME280")])
        self.assertEqual([e for _, e in events[4:]], ["read_failed", "read_failed"])
        # A failure leaves no values behind.
        for r in self.rows:
            if r["event"]:
                self.assertEqual((r["pressure_pa"], r["temperature_c"]), ("", ""))

    def test_time_runs_forward(self):
        times = [float(r["time_s"]) for r in self.rows]
        self.assertEqual(times, sorted(times))
        self.assertLess(times[-1], 20.0)

    def test_png_is_drawn(self):
        self.assertEqual(png_size(self.png), (1000, 600))
        self.assertGreater(len(self.png), 20000)

    def test_echo_keeps_emulated_and_host_time(self):
        proc, _, _ = run_monitor(self.text)
        first = proc.stdout.decode().splitlines()[0]
        self.assertRegex(first, r"^\d\d:\d\d:\d\d\.\d{3} \[ +3\.258 ms\] +BMP280 initialization "
                                r"failed$")


class CapturedHumidityOutput(unittest.TestCase):
    """A BME280 image that reports humidity: a third value per reading and a third panel."""

    @classmethod
    def setUpClass(cls):
        cls.text = open(CAPTURED_HUMIDITY, "rb").read()
        cls.proc, cls.rows, cls.png = run_monitor(cls.text)

    def test_humidity_lines_are_recognised(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr.decode())
        self.assertIn(b"3 readings", self.proc.stderr)
        self.assertIn(b"0 unrecognised lines", self.proc.stderr)
        self.assertNotIn(b"? Humidity", self.proc.stdout)

    def test_rows_carry_humidity(self):
        got = [(r["time_s"], r["pressure_pa"], r["temperature_c"], r["humidity_pct"], r["event"])
               for r in self.rows]
        self.assertEqual(got, [("0.014", "", "", "", "found:BME280"),
                               ("0.138", "101493.20", "18.07", "40.69", ""),
                               ("0.812", "101459.36", "18.40", "44.06", ""),
                               ("1.485", "", "", "", "read_failed"),
                               ("3.524", "101323.80", "19.76", "57.62", "")])

    def test_png_has_a_humidity_panel(self):
        self.assertEqual(png_size(self.png), (1000, 800))


class GeneratedInput(unittest.TestCase):
    """Text without the emulator's prefix, as a board sends it."""

    def test_lines_without_timestamps(self):
        text = (b"BMP280 initialization failed\n"
                b"BMP280: found BMP280\n"
                b"Pressure: 99000.50 Pa\r\nTemperature: -12.25 C\r\n\r\n"
                b"Pressure: 99001.00 Pa\r\n"            # cut short by a reset of the board
                b"Temperature/pressure reading failed\n"
                b"noise \xff\n"
                b"Pressure: 99002.00 Pa\r\nTemperature: -12.00 C\r\n")  # no final empty line
        proc, rows, png = run_monitor(text)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        got = [(r["pressure_pa"], r["temperature_c"], r["event"]) for r in rows]
        self.assertEqual(got, [("", "", "init_failed"), ("", "", "found:BMP280"),
                               ("99000.50", "-12.25", ""), ("", "", "read_failed"),
                               ("99002.00", "-12.00", "")])
        self.assertIn(b"1 unrecognised lines", proc.stderr)
        self.assertIn(b"? noise", proc.stdout)
        self.assertIsNotNone(png_size(png))

    def test_humidity_only_right_after_a_temperature_line(self):
        text = (b"BMP280: found BME280\n"
                b"Humidity: 40.00 %RH\r\n"                      # before any reading
                b"Pressure: 99000.50 Pa\r\nTemperature: 20.25 C\r\nHumidity: 41.50 %RH\r\n"
                b"Humidity: 42.00 %RH\r\n\r\n"                 # a second one for that reading
                b"Pressure: 99001.00 Pa\r\nTemperature: 20.50 C\r\n\r\n"
                b"Humidity: 43.00 %RH\r\n"                      # after the empty line
                b"Humidity: 101.00 %\r\n")                      # not the firmware's text
        proc, rows, _ = run_monitor(text)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        got = [(r["pressure_pa"], r["humidity_pct"]) for r in rows if r["event"] == ""]
        self.assertEqual(got, [("99000.50", "41.50"), ("99001.00", "")])
        self.assertIn(b"4 unrecognised lines", proc.stderr)

    def test_no_readings_still_gives_a_plot(self):
        proc, rows, png = run_monitor(b"BMP280 initialization failed\n" * 3)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual([r["event"] for r in rows], ["init_failed"] * 3)
        self.assertIsNotNone(png_size(png))


class TimeAxis(unittest.TestCase):
    """The plot's time ticks: mm:ss below an hour, HH:MM from an hour on, 6 to 12 of them."""

    ROWS = [
        # span (s), step (s), unit, a tick value (s) and its label
        (4.0, 1, "mm:ss", 3.0, "00:03"),
        (60.0, 5, "mm:ss", 60.0, "01:00"),
        (600.0, 60, "mm:ss", 540.0, "09:00"),
        (3599.0, 300, "mm:ss", 3300.0, "55:00"),
        (3600.0, 300, "HH:MM", 3300.0, "00:55"),
        (6 * 3600.0, 1800, "HH:MM", 5400.0, "01:30"),
        (86400.0, 7200, "HH:MM", 14 * 3600.0, "14:00"),
        (3 * 86400.0, 21600, "HH:MM", 30 * 3600.0, "30:00"),
    ]

    def test_steps_units_and_labels(self):
        monitor = load_monitor()
        for span, step, unit, tick, label in self.ROWS:
            with self.subTest(span=span):
                got_step, fmt, got_unit = monitor.time_ticks(span)
                self.assertEqual((got_step, got_unit, fmt(tick)), (step, unit, label))
                self.assertLessEqual(span / got_step, 12)


@unittest.skipUnless(os.access(os.environ.get("MONITOR_EMULATOR", ""), os.X_OK) and
                     os.path.exists(os.environ.get("MONITOR_IMAGE", "")),
                     "needs MONITOR_EMULATOR and MONITOR_IMAGE (the emulator and the ARM image)")
class LiveEmulator(unittest.TestCase):
    def test_pipeline(self):
        emu = subprocess.run([os.environ["MONITOR_EMULATOR"], os.environ["MONITOR_IMAGE"],
                              "--seconds", "8", "--timestamps", "--chip", "bmp280",
                              "--temperature", "30", "--pressure", "90000"],
                             capture_output=True, timeout=120)
        self.assertEqual(emu.returncode, 0, emu.stderr.decode())
        proc, rows, png = run_monitor(emu.stdout)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(rows[0]["event"], "found:BMP280")
        readings = [r for r in rows if r["event"] == ""]
        self.assertEqual(len(readings), emu.stdout.count(b"Pressure: "))
        self.assertGreater(len(readings), 5)
        for r in readings:
            self.assertAlmostEqual(float(r["pressure_pa"]), 90000.0, delta=1.0)
            self.assertAlmostEqual(float(r["temperature_c"]), 30.0, delta=0.011)
        self.assertIsNotNone(png_size(png))


class UnwritableOutputsAndEndlessLines(unittest.TestCase):
    """A file that cannot be written is named and the summary still comes; a line that never
    ends costs bounded memory and counts once."""

    def test_an_output_that_cannot_be_written(self):
        text = open(CAPTURED, "rb").read()
        with tempfile.TemporaryDirectory() as tmp:
            rows = [
                ("a missing folder", "--csv", os.path.join(tmp, "missing", "out.csv"), "CSV"),
                ("a full device", "--csv", "/dev/full", "CSV"),
                ("a folder", "--csv", tmp, "CSV"),
                ("a plot in a missing folder", "--plot", os.path.join(tmp, "no", "p.png"),
                 "plot"),
            ]
            for name, option, path, what in rows:
                with self.subTest(name):
                    proc = subprocess.run([sys.executable, MONITOR, "--quiet", option, path],
                                          input=text, capture_output=True, timeout=120)
                    err = proc.stderr.decode()
                    self.assertNotEqual(proc.returncode, 0, err)
                    self.assertNotIn("Traceback", err)
                    self.assertIn("monitor: cannot write the %s to %s: " % (what, path), err)
                    self.assertRegex(err, r"monitor: \d+ readings, ")
                    self.assertNotIn("%s in %s" % (what, path), err)

    def test_a_line_without_end_is_one_unrecognised_line(self):
        text = open(CAPTURED, "rb").read()
        status, _, err = endless_line.feed([MONITOR, "--quiet"], b"[       3.218 ms] ",
                                           b"\n" + text)
        self.assertEqual(status, 0, err.decode()[-400:])
        self.assertIn(b"1 unrecognised lines", err)
        # The capture after it is read as before.
        self.assertIn(b"%d readings" % text.count(b"Pressure: "), err)

if __name__ == "__main__":
    unittest.main()
