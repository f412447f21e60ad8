"""The firmware's serial texts as the scripts recognise them, and the CSV layouts they hand each
other: scripts/monitor writes its readings CSV and scripts/serial-check --csv reads it;
scripts/soak writes a conditions file and board-emulator --conditions and serial-check
--conditions read it. One copy here, so a text or a column changes in one place."""

import re

INIT_FAILED = "BMP280 initialization failed"
READ_FAILED = "Temperature/pressure reading failed"
CHIPS = ("BME280", "BMP280")
# "found" with any word: scripts/monitor records what it sees; FOUND_CHIP is what the firmware
# can send, for a judge.
FOUND = re.compile(r"^BMP280: found (\S+)$")
FOUND_CHIP = re.compile(r"^BMP280: found (%s)$" % "|".join(CHIPS))
# The report's lines, without their CR LF.
PRESSURE = re.compile(r"^Pressure: (-?\d+\.\d\d) Pa$")
TEMPERATURE = re.compile(r"^Temperature: (-?\d+\.\d\d) C$")
HUMIDITY = re.compile(r"^Humidity: (\d+\.\d\d) %RH$")

# The "[   123.456 ms] " prefix of board-emulator and firmware-host --timestamps, on text and on
# raw bytes.
_STAMP = r"^\[\s*(\d+(?:\.\d+)?) (ms|s)\] "
STAMP = re.compile(_STAMP)
STAMP_BYTES = re.compile(_STAMP.encode())

# scripts/monitor's CSV: one row per reading or message (humidity_pct last, so readers of the
# first five columns stay as they were).
MONITOR_COLUMNS = ("time_s", "host_time", "pressure_pa", "temperature_c", "event",
                   "humidity_pct")
# A conditions file: the simulated values over time, read by position in this order.
CONDITIONS_COLUMNS = ("time_s", "temperature_C", "pressure_Pa", "humidity_pct")
