"""Peak resident memory of a block of a bench script, above its level at entry.

Sampled by a thread every 2 ms and, where Linux allows resetting the
high-water mark (/proc/self/clear_refs), also read from VmHWM at exit, so
calls that hold the interpreter lock throughout are measured too."""
import os
import threading
import time

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def reset_hwm():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class PeakGrowth:
    """Peak resident memory above the level at entry."""

    def __enter__(self):
        self.hwm = reset_hwm()
        self.base = rss()
        self.peak = self.base
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()
        return self

    def _run(self):
        while not self.stop:
            self.peak = max(self.peak, rss())
            time.sleep(0.002)

    def __exit__(self, *exc):
        self.stop = True
        self.t.join()
        self.peak = max(self.peak, rss())
        if self.hwm:
            self.peak = max(self.peak, hwm())

    @property
    def mb(self):
        return (self.peak - self.base) / 2 ** 20
