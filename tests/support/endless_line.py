"""A line that never ends, fed to a script whose memory is bounded: kept whole, it would not fit."""

import resource
import subprocess
import sys
import threading

MEMORY = 256 << 20  # what the script may map
LINE = 512 << 20  # what it is fed without a line end


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))


def feed(args, prefix=b"", after=b""):
    """Runs `sys.executable args` with `prefix`, LINE bytes without LF, then `after` on its
    standard input; (status, stdout, stderr)."""
    proc = subprocess.Popen([sys.executable, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=limit_memory)

    def write():
        try:
            proc.stdin.write(prefix)
            piece = b"x" * (1 << 20)
            for _ in range(LINE // len(piece)):
                proc.stdin.write(piece)
            proc.stdin.write(after)
            proc.stdin.close()
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=write)
    writer.start()
    writer.join(timeout=120)
    # Both scripts write little: a summary, or one message per line.
    out = proc.stdout.read()
    err = proc.stderr.read()
    proc.wait(timeout=60)
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, out, err
