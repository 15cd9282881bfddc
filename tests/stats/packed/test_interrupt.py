"""Ctrl+C during long packed-matrix calls: a SIGINT sent from a timer thread
ends the call with KeyboardInterrupt soon after, with threads = 0 and 2.

The calls are made long by many small blocks over lazily zero-filled inputs,
so they stay light on memory."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import kelpra

ROWS = 8_000_000
HASH_BUCKETS = 16_000_000  # 250,000 blocks of 64 buckets around one row


def long_calls():
    packed = np.zeros((ROWS, 1), np.uint8)
    flip = np.zeros(ROWS, bool)
    maf = np.zeros(ROWS, np.float32)
    idx = np.arange(4)
    one = (np.full((1, 1), 0xAA, np.uint8), 4, np.zeros(1, bool), np.full(1, 0.2, np.float32))
    n_k = 1500
    kern = (np.full((10, n_k // 4), 0xAA, np.uint8), n_k, np.zeros(10, bool), np.full(10, 0.2, np.float32))
    n_z = 200_000
    ztz = (np.full((4, n_z // 4), 0xAB, np.uint8), n_z, np.zeros(4, bool), np.full(4, 0.2, np.float32))
    return {
        "packed_malpha_f64": lambda th: kelpra.packed_malpha_f64(packed, 4, flip, maf, idx, np.ones(4), block_rows=1,
                                                                 threads=th),
        "packed_malpha_mode_f64": lambda th: kelpra.packed_malpha_mode_f64(packed, 4, flip, maf, idx, np.ones(4),
                                                                           mode="d", block_rows=1, threads=th),
        "cross_grm_times_alpha_packed_f64": lambda th: kelpra.cross_grm_times_alpha_packed_f64(
            packed, 4, flip, maf, idx, np.zeros(ROWS), np.zeros(ROWS), 0.0, 0.0, 0.0, 1.0, block_rows=1, threads=th),
        "bed_packed_signed_hash_f32": lambda th: kelpra.bed_packed_signed_hash_f32(*one, HASH_BUCKETS, threads=th),
        "bed_packed_signed_hash_kernels_f64": lambda th: kelpra.bed_packed_signed_hash_kernels_f64(
            *kern, 1_000_000, np.arange(n_k), bucket_block=1, threads=th),
        "bed_packed_signed_hash_ztz_stats_f64": lambda th: kelpra.bed_packed_signed_hash_ztz_stats_f64(
            *ztz, 512, np.arange(n_z), np.ones(n_z), sample_block=1, threads=th),
    }


CALLS = long_calls()


@pytest.mark.parametrize("threads", [0, 2])
@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_stops_long_call(name, threads):
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    sent = []

    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as e:
            CALLS[name](threads)
        stopped = time.perf_counter()
    finally:
        timer.cancel()
        timer.join()
    assert sent, "the call ended before the interrupt was sent"
    assert str(e.value) == "Interrupted by user (Ctrl+C)."
    assert stopped - sent[0] < 1.0


def test_ctrl_c_inside_progress_callback_stays_keyboard_interrupt():
    mat = np.full((3, 1), 0xAA, np.uint8)

    def cb(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        kelpra.bed_packed_signed_hash_f32(mat, 4, np.zeros(3, bool), np.full(3, 0.2, np.float32), 2,
                                          progress_callback=cb)
