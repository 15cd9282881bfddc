"""A declaration binds completely and a body takes exactly what it binds:
small entries are compiled against the binding header; those whose body
disagrees with the declaration, that leave a struct member out or bind one
twice, or whose default is stated twice or does not convert without
narrowing fail to build."""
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
  float maf_threshold{0.01f};
  uint64_t threads{0};
};
struct Other {
  uint64_t threads{0};
};
struct Scan : ProgressArgs {
  std::string path;
  std::optional<uint64_t> window;
  bool parallel{true};
};
"""

GOOD = {
    "struct": """
const auto kSig = sig<In>("f", KP_ARG(In, maf_threshold), KP_DEF(In, threads));
uint64_t body(const In& in) { return in.threads; }
KP_EXPORT_FUNCTION(fn_f, function(kSig, &body));
""",
    "positional": """
KP_EXPORT_FUNCTION(fn_g, function(sig("g", arg<float>("maf_threshold"), arg<uint64_t>("threads", 0)),
                                  [](float maf, uint64_t threads) { return threads + (maf > 0); }));
""",
    # Positional defaults that convert without narrowing.
    "positional_defaults": """
KP_EXPORT_FUNCTION(fn_g, function(sig("g", arg<int64_t>("d", -1), arg<float>("f", 0.5), arg<double>("e", 2),
                                      arg<uint8_t>("b", 255), arg<bool>("flag", true), arg<std::string>("mode", "add")),
                                  [](int64_t, float, double, uint8_t, bool, std::string) { return 0; }));
""",
    "method": """
struct Counter { int64_t value; };
const auto kAdd = method<Counter>(sig<Other>("add", KP_ARG(Other, threads)),
                                  [](Counter& c, Other o) { return c.value + int64_t(o.threads); });
""",
    # A base bound through its group, a None default, and a member the function does not take.
    "base_group_fixed": """
const auto kSig = sig<Scan>("scan", KP_ARG(Scan, path), KP_OPT(Scan, window), progress_group<Scan>(),
                            KP_FIXED(Scan, parallel));
KP_EXPORT_FUNCTION(fn_s, function(kSig, [](const Scan& s) { return s.parallel; }));
""",
}

# Each case, and a text its compiler error must contain.
BAD = {
    # The positional body reads the parameters in another order.
    "swapped": ("""
KP_EXPORT_FUNCTION(fn_g, function(sig("g", arg<float>("maf_threshold"), arg<uint64_t>("threads", 0)),
                                  [](uint64_t threads, float maf) { return threads + (maf > 0); }));
""", "the body's parameters differ from the declaration"),
    # A parameter type the argument would merely convert to.
    "converting": ("""
KP_EXPORT_FUNCTION(fn_g, function(sig("g", arg<float>("maf_threshold"), arg<uint64_t>("threads", 0)),
                                  [](double maf, uint64_t threads) { return threads + (maf > 0); }));
""", "the body's parameters differ from the declaration"),
    # A body that takes the values instead of the declared struct.
    "unpacked": ("""
const auto kSig = sig<In>("f", KP_ARG(In, maf_threshold), KP_DEF(In, threads));
KP_EXPORT_FUNCTION(fn_f, function(kSig, [](float maf, uint64_t threads) { return threads + (maf > 0); }));
""", "the body's parameters differ from the declaration"),
    # A body that takes another struct.
    "other_struct": ("""
const auto kSig = sig<In>("f", KP_ARG(In, maf_threshold), KP_DEF(In, threads));
KP_EXPORT_FUNCTION(fn_f, function(kSig, [](const Other& o) { return o.threads; }));
""", "the body's parameters differ from the declaration"),
    # A method whose body takes the values after self.
    "method": ("""
struct Counter { int64_t value; };
const auto kAdd = method<Counter>(sig<Other>("add", KP_ARG(Other, threads)),
                                  [](Counter& c, uint64_t threads) { return c.value + int64_t(threads); });
""", "the body's parameters differ from the declaration"),
    # A member of the struct left out of the declaration.
    "missing_member": ("""
const auto kSig = sig<In>("f", KP_ARG(In, maf_threshold));
""", "the declaration leaves out a member"),
    # A member of a base left out (the group bound only in part).
    "missing_base_member": ("""
const auto kSig = sig<Scan>("scan", KP_ARG(Scan, path), KP_OPT(Scan, window), KP_DEF(Scan, parallel),
                            KP_OPT(Scan, progress_callback));
""", "the declaration leaves out a member"),
    # A whole base left out.
    "missing_base": ("""
const auto kSig = sig<Scan>("scan", KP_ARG(Scan, path), KP_OPT(Scan, window), KP_DEF(Scan, parallel));
""", "the declaration leaves out a member"),
    # A member declared twice, directly or through a group.
    "duplicate_member": ("""
const auto kSig = sig<In>("f", KP_ARG(In, maf_threshold), KP_DEF(In, threads), KP_ARG(In, threads));
""", "a member is bound twice"),
    "duplicate_in_group": ("""
const auto kSig = sig<Scan>("scan", KP_ARG(Scan, path), KP_OPT(Scan, window), KP_DEF(Scan, parallel),
                            progress_group<Scan>(), KP_DEF(Scan, progress_every));
""", "a member is bound twice"),
    # A default written in the declaration of a struct member.
    "default_in_arg": ("""
const auto kSig = sig<In>("f", KP_ARG(In, maf_threshold), KP_ARG(In, threads, 0));
""", "the default lives in the struct"),
    "default_in_def": ("""
const auto kSig = sig<In>("f", KP_ARG(In, maf_threshold), KP_DEF(In, threads, 0));
""", "the default lives in the struct"),
    "default_in_named_arg": ("""
const auto kSig = sig<In>("f", KP_ARG(In, maf_threshold), arg<&In::threads>("threads", 0));
""", "the default lives in the struct"),
    # A string or a narrowing default on an integer, in the struct...
    "struct_string_default": ("""
struct Bad { uint64_t max_iter{"x"}; };
""", "max_iter"),
    "struct_narrowing_default": ("""
struct Bad { uint64_t max_iter{0.7}; };
""", "narrowing"),
    # ... and in a positional declaration.
    "positional_string_default": ("""
const auto kSig = sig("g", arg<uint64_t>("max_iter", "x"));
""", "an integer parameter's default is an integer"),
    "positional_narrowing_default": ("""
const auto kSig = sig("g", arg<uint64_t>("max_iter", 0.7));
""", "an integer parameter's default is an integer"),
    "positional_out_of_range_default": ("""
const auto kSig = sig("g", arg<uint8_t>("byte", 300));
""", "default_out_of_range_for_the_parameter_type"),
    "positional_negative_unsigned_default": ("""
const auto kSig = sig("g", arg<uint64_t>("threads", -1));
""", "default_out_of_range_for_the_parameter_type"),
    "positional_bool_from_int": ("""
const auto kSig = sig("g", arg<bool>("flag", 1));
""", "a bool parameter's default is true or false"),
    "positional_inexact_float_default": ("""
const auto kSig = sig("g", arg<float>("f", 16777217));
""", "default_out_of_range_for_the_parameter_type"),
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
def test_mismatched_declaration_does_not_compile(tmp_path, name):
    snippet, message = BAD[name]
    r = compile_snippet(tmp_path, snippet)
    assert r.returncode != 0
    assert message in r.stderr, r.stderr
