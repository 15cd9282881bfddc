"""Times a call and keeps the stage-timing lines it writes to standard error.

Imported by the benches' child processes (their code strings put this folder
on the path first)."""
import os
import time


def timed_stage_lines(call, repeat, prefix):
    """Runs call() repeat + 1 times (the first is a warm-up) with standard
    error captured: (wall seconds of every run, the captured lines that start
    with prefix, in order)."""
    r, w = os.pipe()
    saved = os.dup(2)
    os.dup2(w, 2)
    os.close(w)
    walls = []
    try:
        for _ in range(repeat + 1):
            t0 = time.perf_counter()
            call()
            walls.append(time.perf_counter() - t0)
    finally:
        os.dup2(saved, 2)
        os.close(saved)
    log = b""
    while True:
        chunk = os.read(r, 1 << 16)
        if not chunk:
            break
        log += chunk
    os.close(r)
    return walls, [l for l in log.decode().splitlines() if l.startswith(prefix)]
