"""The VS Code set-up in .vscode/ against what it points at, and the debug image it loads.

Every launch configuration's gdb commands (setupCommands, the target address, the image, and the
emulator's postRemoteConnectCommands) run in gdb-multiarch -batch against the emulator's gdb
server on the debug image, as the task that starts the emulator starts it; so a wrong image path,
a wrong port or a command gdb refuses fails here. The board configuration's openocd side can only
be held against scripts/debug, which starts the same server (openocd is not installed for the
tests). The tasks' make targets must be rules of the Makefile.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
VSCODE = os.path.join(ROOT, ".vscode")
GDB_LISTENING = re.compile(r"^gdb server listening on 127\.0\.0\.1:(\d+)$", re.M)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def load(name):
    with open(os.path.join(VSCODE, name), encoding="utf-8") as f:
        return json.load(f)


def expand(value):
    """${workspaceFolder} as VS Code substitutes it; any other variable is an error."""
    text = value.replace("${workspaceFolder}", ROOT)
    if "${" in text:
        raise AssertionError(f"unknown variable in {value!r}")
    return text


LAUNCH = load("launch.json")["configurations"]
TASKS = {t["label"]: t for t in load("tasks.json")["tasks"]}


def configuration(server):
    """The one configuration whose gdb server is the emulator (server None) or `server`."""
    found = [c for c in LAUNCH if c.get("debugServerPath") == server]
    assert len(found) == 1, f"{len(found)} configurations with debugServerPath {server!r}"
    return found[0]


def address(config):
    host, port = config["miDebuggerServerAddress"].rsplit(":", 1)
    return host, int(port)


def emulator_task(config):
    task = TASKS[config["preLaunchTask"]]
    return task, [expand(task["command"])] + [expand(a) for a in task["args"]]


def makefile_rules():
    return set(re.findall(r"^([a-z][a-z-]*):", read(os.path.join(ROOT, "Makefile")), re.M))


class Structure(unittest.TestCase):
    def test_every_configuration_is_cppdbg_on_gdb_multiarch_with_the_debug_image(self):
        self.assertEqual(len(LAUNCH), 2)
        for config in LAUNCH:
            with self.subTest(config["name"]):
                self.assertEqual(config["type"], "cppdbg")
                self.assertEqual(config["MIMode"], "gdb")
                self.assertEqual(config["miDebuggerPath"], "gdb-multiarch")
                self.assertIsNotNone(shutil.which(config["miDebuggerPath"]))
                self.assertEqual(expand(config["program"]),
                                 os.path.join(ROOT, "build", "arm-debug", "firmware"))
                self.assertTrue(os.path.isfile(expand(config["program"])))
                self.assertIn(config["preLaunchTask"], TASKS)
                for step in config["setupCommands"] + config.get("postRemoteConnectCommands", []):
                    self.assertTrue(step["text"].strip(), step)

    def test_tasks_depend_on_tasks_and_call_make_rules(self):
        rules = makefile_rules()
        for label, task in TASKS.items():
            with self.subTest(label):
                depends = task.get("dependsOn", [])
                for dep in [depends] if isinstance(depends, str) else depends:
                    self.assertIn(dep, TASKS)
                if task["command"] == "make":
                    goals = [a for a in task["args"] if "=" not in a]
                    self.assertTrue(goals)
                    self.assertLessEqual(set(goals), rules)
        groups = [t["group"]["kind"] for t in TASKS.values() if isinstance(t.get("group"), dict)
                  and t["group"].get("isDefault")]
        self.assertEqual(sorted(groups), ["build", "test"])
        self.assertEqual(TASKS["test"]["args"], ["test"])

    def test_emulator_task_serves_the_address_and_image_the_configuration_names(self):
        config = configuration(None)
        host, port = address(config)
        self.assertIn(host, ("localhost", "127.0.0.1"))
        task, argv = emulator_task(config)
        self.assertEqual(argv[0], os.path.join(ROOT, "build", "host", "board-emulator"))
        self.assertEqual(argv[1], expand(config["program"]))
        self.assertEqual(argv[argv.index("--gdb") + 1], str(port))
        self.assertTrue(task["isBackground"])
        # The task is ready, for VS Code, when the emulator says it listens on that port.
        ends = task["problemMatcher"]["background"]["endsPattern"]
        self.assertRegex(f"gdb server listening on 127.0.0.1:{port}", ends)
        self.assertNotRegex(f"gdb server listening on 127.0.0.1:{port + 1}", ends)
        self.assertIn("arm-debug", TASKS[task["dependsOn"]]["args"])

    def test_board_configuration_starts_the_server_scripts_debug_starts(self):
        config = configuration("openocd")
        script = read(os.path.join(ROOT, "scripts", "debug"))
        server = re.search(r"^\s*server=\(openocd (.*)\)$", script, re.M).group(1)
        port = int(re.search(r"^\s*openocd\)\n(?:.*\n)*?\s*port=(\d+)$", script, re.M).group(1))
        self.assertEqual(config["debugServerArgs"], server)
        self.assertEqual(address(config), ("localhost", port))
        # openocd's own line once its gdb port is open.
        self.assertRegex(f"Info : Listening on port {port} for gdb connections",
                         config["serverStarted"])
        texts = [s["text"] for s in config["postRemoteConnectCommands"]]
        self.assertEqual(texts[0], "monitor reset halt")
        self.assertIn("load", texts)
        self.assertEqual(texts[-1], "monitor reset halt")
        self.assertEqual(TASKS[config["preLaunchTask"]]["args"], ["arm-debug"])


# Runs in gdb: each (text, ignoreFailures) step as cppdbg would send it, MI commands through
# interpreter-exec, then prints "STEP ok|ignored|FAILED text" for each.
GDB_DRIVER = r'''
import gdb, json
for text, ignore in json.loads(STEPS):
    command = 'interpreter-exec mi "%s"' % text if text.startswith("-") else text
    try:
        gdb.execute(command, to_string=True)
        print("STEP ok " + text)
    except gdb.error as e:
        print("STEP %s %s: %s" % ("ignored" if ignore else "FAILED", text, e))
'''

# After the configuration's own commands: the image is the debug image as built, halted at reset.
CHECKS = r'''
info symbol $pc
printf "CHECK version %s\n", firmware_version
break bmp280_read_fixed
continue
finish
info macro BMP280_H
printf "CHECK fixed_temperature %d\n", fixed_temperature
kill
'''


class Session(unittest.TestCase):
    def run_session(self, config, post_connect):
        task, argv = emulator_task(configuration(None))
        # The task's command line, on a free port: a run of the tests must not need 3333.
        argv[argv.index("--gdb") + 1] = "0"
        argv.remove("--realtime")
        host, _ = address(config)
        steps = [(s["text"], s.get("ignoreFailures", False)) for s in config["setupCommands"]]
        with tempfile.TemporaryDirectory() as tmp:
            err_path = os.path.join(tmp, "emulator.err")
            with open(err_path, "w") as err:
                emulator = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err,
                                            cwd=expand(task["options"]["cwd"]))
            try:
                port = self.wait_for_port(emulator, err_path)
                listening = read(err_path).replace(f":{port}", f":{address(config)[1]}")
                self.assertRegex(listening, re.compile(
                    task["problemMatcher"]["background"]["endsPattern"], re.M))
                connect = [(f"target remote {host}:{port}", False)]
                after = [(s["text"], s.get("ignoreFailures", False))
                         for s in config.get("postRemoteConnectCommands", [])] if post_connect else []
                driver = os.path.join(tmp, "driver.py")
                with open(driver, "w") as f:
                    f.write(f"STEPS = {json.dumps(json.dumps(steps + connect + after))}\n")
                    f.write(GDB_DRIVER)
                checks = os.path.join(tmp, "checks.gdb")
                with open(checks, "w") as f:
                    f.write(CHECKS)
                gdb = subprocess.run(
                    [config["miDebuggerPath"], "-q", "-batch", "-nx",
                     "-ex", "set pagination off", "-ex", "set confirm off",
                     "-x", driver, "-x", checks, expand(config["program"])],
                    capture_output=True, text=True, timeout=120, cwd=expand(config["cwd"]))
                emulator.wait(timeout=60)
            finally:
                if emulator.poll() is None:
                    emulator.kill()
                    emulator.wait()
            return gdb, read(err_path), emulator.returncode, steps + connect + after

    def wait_for_port(self, emulator, err_path):
        for _ in range(400):
            found = GDB_LISTENING.search(read(err_path))
            if found:
                return int(found.group(1))
            if emulator.poll() is not None:
                break
            # Polls the emulator's start-up; the result does not depend on how long it takes.
            time.sleep(0.05)
        self.fail("the emulator did not open its gdb port:\n" + read(err_path))

    def check_session(self, config, post_connect):
        gdb, err, status, steps = self.run_session(config, post_connect)
        out = gdb.stdout + gdb.stderr
        self.assertEqual(gdb.returncode, 0, out)
        for text, ignore in steps:
            self.assertRegex(out, re.compile(r"^STEP (ok|ignored) " + re.escape(text), re.M),
                             f"{text!r} in:\n{out}")
            if not ignore:
                self.assertIn(f"STEP ok {text}\n", out)
        self.assertNotIn("STEP FAILED", out)
        self.assertRegex(out, re.compile(r"^Reset_Handler in section \.text", re.M), out)
        version = read(os.path.join(ROOT, "VERSION")).split()[0]
        self.assertRegex(out, re.compile(r"^CHECK version " + re.escape(version) + r"\+\S+$", re.M))
        # Macros are in the image only at -g3: this is the debug image.
        self.assertRegex(out, re.compile(r"^#define BMP280_H\s*$", re.M), out)
        self.assertRegex(out, re.compile(r"^Breakpoint 1, bmp280_read_fixed ", re.M), out)
        # The sensor model's everyday 22.50 C, in bmp280_read_float's local after the call.
        self.assertIn("CHECK fixed_temperature 2250\n", out)
        self.assertIn("killed from gdb", err)
        self.assertEqual(status, 0, err)
        return out

    def test_emulator_configuration_runs_in_gdb(self):
        out = self.check_session(configuration(None), post_connect=True)
        self.assertRegex(out, re.compile(r"^STEP ok monitor time$", re.M))

    def test_board_configurations_setup_commands_run_in_gdb(self):
        # Its postRemoteConnectCommands are openocd's (reset, load): checked in Structure.
        self.check_session(configuration("openocd"), post_connect=False)


class DebugImage(unittest.TestCase):
    """The image the configurations load is the same firmware as the shipped one, only built for
    the debugger: the same serial bytes on the same emulated board, with and without faults."""

    def test_sends_what_the_shipped_image_sends(self):
        emulator = os.path.join(ROOT, "build", "host", "board-emulator")
        debug = expand(configuration(None)["program"])
        shipped = os.path.join(ROOT, "build", "arm", "firmware")
        rows = [  # the emulator's arguments, and a line the run must show
            (["--seconds", "5"], b"BMP280: found BME280\n"),
            (["--seconds", "6", "--fault", "nack:1"], b"BMP280 initialization failed\n"),
            (["--seconds", "6", "--chip", "bmp280", "--fault", "stuck:30"],
             b"Temperature/pressure reading failed\n"),
        ]
        for scenario, line in rows:
            with self.subTest(" ".join(scenario)):
                sent = [subprocess.run([emulator, image] + scenario, capture_output=True,
                                       timeout=120) for image in (shipped, debug)]
                for run in sent:
                    self.assertEqual(run.returncode, 0, run.stderr.decode())
                self.assertIn(line, sent[0].stdout)
                self.assertGreaterEqual(sent[0].stdout.count(b"Pressure: "), 5)
                self.assertEqual(sent[1].stdout, sent[0].stdout)


if __name__ == "__main__":
    unittest.main()
