"""A body must take exactly what its declaration binds: small entries are
compiled against the binding header, and only the one whose body disagrees
with its declaration fails to build."""
import os
import shutil
import subprocess
import sysconfig

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMPILER = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")

PRELUDE = """
#include "py/bind.hpp"
using namespace kp;
using namespace kp::py;
struct In {
  float maf_threshold;
  uint64_t threads;
};
struct Other {
  uint64_t threads;
};
"""

GOOD = {
    "struct": """
const auto kSig = sig<In>("f", arg<&In::maf_threshold>("maf_threshold"), arg<&In::threads>("threads", 0));
uint64_t body(const In& in) { return in.threads; }
KP_EXPORT_FUNCTION(fn_f, function(kSig, &body));
""",
    "positional": """
KP_EXPORT_FUNCTION(fn_g, function(sig("g", arg<float>("maf_threshold"), arg<uint64_t>("threads", 0)),
                                  [](float maf, uint64_t threads) { return threads + (maf > 0); }));
""",
    "method": """
struct Counter { int64_t value; };
const auto kAdd = method<Counter>(sig<Other>("add", arg<&Other::threads>("threads")),
                                  [](Counter& c, Other o) { return c.value + int64_t(o.threads); });
""",
}

BAD = {
    # The positional body reads the parameters in another order.
    "swapped": """
KP_EXPORT_FUNCTION(fn_g, function(sig("g", arg<float>("maf_threshold"), arg<uint64_t>("threads", 0)),
                                  [](uint64_t threads, float maf) { return threads + (maf > 0); }));
""",
    # A parameter type the argument would merely convert to.
    "converting": """
KP_EXPORT_FUNCTION(fn_g, function(sig("g", arg<float>("maf_threshold"), arg<uint64_t>("threads", 0)),
                                  [](double maf, uint64_t threads) { return threads + (maf > 0); }));
""",
    # A body that takes the values instead of the declared struct.
    "unpacked": """
const auto kSig = sig<In>("f", arg<&In::maf_threshold>("maf_threshold"), arg<&In::threads>("threads", 0));
KP_EXPORT_FUNCTION(fn_f, function(kSig, [](float maf, uint64_t threads) { return threads + (maf > 0); }));
""",
    # A body that takes another struct.
    "other_struct": """
const auto kSig = sig<In>("f", arg<&In::maf_threshold>("maf_threshold"), arg<&In::threads>("threads", 0));
KP_EXPORT_FUNCTION(fn_f, function(kSig, [](const Other& o) { return o.threads; }));
""",
    # A method whose body takes the values after self.
    "method": """
struct Counter { int64_t value; };
const auto kAdd = method<Counter>(sig<Other>("add", arg<&Other::threads>("threads")),
                                  [](Counter& c, uint64_t threads) { return c.value + int64_t(threads); });
""",
}


def compile_snippet(tmp_path, body):
    if COMPILER is None:
        pytest.skip("no C++ compiler")
    src = tmp_path / "entry.cpp"
    src.write_text(PRELUDE + body)
    cmd = [COMPILER, "-std=c++20", "-fsyntax-only", "-I", os.path.join(ROOT, "src"),
           "-I", sysconfig.get_paths()["include"], "-I", np.get_include(), str(src)]
    return subprocess.run(cmd, capture_output=True, text=True)


@pytest.mark.parametrize("name", sorted(GOOD))
def test_matching_body_compiles(tmp_path, name):
    r = compile_snippet(tmp_path, GOOD[name])
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("name", sorted(BAD))
def test_mismatched_body_does_not_compile(tmp_path, name):
    r = compile_snippet(tmp_path, BAD[name])
    assert r.returncode != 0
    assert "the body's parameters differ from the declaration" in r.stderr
