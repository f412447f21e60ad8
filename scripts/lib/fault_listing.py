"""The emulator's fault vocabulary and exit statuses, as `board-emulator --list-faults --json`
gives them, so that the scripts read the emulator's own tables instead of scraping --help or
keeping copies."""

import json
import os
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


# The listing shipped beside this module, for a capture judged where no emulator was built (a
# real board's): `board-emulator --list-faults --json` as this release prints it, held equal to
# the emulator's own by a test.
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault-listing.json")


def load_file(path):
    """A listing saved from `board-emulator --list-faults --json`."""
    with open(path) as f:
        listing = json.loads(f.read(1 << 20))
    if not isinstance(listing, dict) or not isinstance(listing.get("fault_kinds"), list):
        raise ValueError("%s: not a fault listing (no \"fault_kinds\")" % path)
    return listing


def load_for_capture(listing_file=None, emulator=None, default_emulator=None):
    """The listing a capture is judged with: the file given, else the emulator given, else the
    default emulator when it was built, else the shipped file. Returns (listing, where from)."""
    if listing_file:
        return load_file(listing_file), listing_file
    if emulator:
        return load(emulator), emulator
    if default_emulator and os.access(default_emulator, os.X_OK):
        return load(default_emulator), default_emulator
    return load_file(SHIPPED), SHIPPED


def fails_at_once(listing):
    """The kinds whose failed call ends at once: those that hit a transaction (K) and hold
    nothing (no MS): a NACK, an absent sensor, a bus error, a lost arbitration, a slave stuck
    mid-byte. The others hold the bus or the line, or act on the whole board."""
    return tuple(k["name"] for k in listing["fault_kinds"] if k["takes_k"] and not k["takes_ms"])


def takes_values(listing):
    """The kinds whose rule carries values after K (raw:K:ADC_T,ADC_P[,ADC_H])."""
    return tuple(k["name"] for k in listing["fault_kinds"] if k.get("takes_values"))


def split_rules(text):
    """Rules written comma separated, as the emulator's summary writes them, into single rules:
    a piece that starts with a digit is one more value of the rule before it (raw:3:1,2)."""
    rules = []
    for piece in text.split(","):
        if rules and piece[:1].isdigit():
            rules[-1] += "," + piece
        elif piece:
            rules.append(piece)
    return rules


def holds(listing):
    """The kinds that take a hold time (MS)."""
    return tuple(k["name"] for k in listing["fault_kinds"] if k["takes_ms"])
