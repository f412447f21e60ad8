"""The emulator's fault vocabulary and exit statuses, as `board-emulator --list-faults --json`
gives them, so that the scripts read the emulator's own tables instead of scraping --help or
keeping copies."""

import json
import subprocess


def load(emulator):
    """The listing: {"fault_kinds": [...], "exit_statuses": [...]}."""
    out = subprocess.run([str(emulator), "--list-faults", "--json"], capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out)


def fault_kinds(listing):
    """[(name, takes_reg, takes_k, takes_ms)] in the emulator's order."""
    return [(k["name"], k["takes_reg"], k["takes_k"], k["takes_ms"])
            for k in listing["fault_kinds"]]


def exit_meanings(listing):
    """{status: meaning}."""
    return {s["status"]: s["meaning"] for s in listing["exit_statuses"]}
