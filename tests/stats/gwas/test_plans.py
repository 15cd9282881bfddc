"""Trait-by-model plans: whole task lists, keys in order."""
import pytest

import kelpra

KEYS = ["model", "trait", "trait_idx", "model_idx", "emit_trait_header", "emit_blank_after", "is_farmcpu"]


def task(model, trait, i, j, header, blank, route=None):
    d = {"model": model}
    if route is not None:
        d["route"] = route
    d.update(trait=trait, trait_idx=i, model_idx=j, emit_trait_header=header, emit_blank_after=blank,
             is_farmcpu=model == "farmcpu")
    return d


def items(tasks):
    return [list(t.items()) for t in tasks]


CASES = [
    ("schedule", dict(models=["LM", " lmm ", "  "], traits=["h1", " h2 "]),
     [task("lm", "h1", 0, 0, True, False), task("lmm", "h1", 0, 1, False, True),
      task("lm", "h2", 1, 0, True, False), task("lmm", "h2", 1, 1, False, False)]),
    ("schedule", dict(models=["lmm"], traits=["a", "b", "c"]),
     [task("lmm", "a", 0, 0, True, True), task("lmm", "b", 1, 0, True, True), task("lmm", "c", 2, 0, True, False)]),
    ("schedule", dict(models=["farmcpu"], traits=["t"], include_farmcpu=True),
     [task("farmcpu", "t", 0, 0, True, False), task("farmcpu", "t", 0, 1, False, False)]),
    ("dispatch", dict(models=["farmcpu"], traits=["t"], include_farmcpu=True),
     [task("farmcpu", "t", 0, 0, True, False, "farmcpu")]),
    ("dispatch", dict(models=["lm", "glm", "FastLMM"], traits=["t"], use_packed_fastlmm=False),
     [task("lm", "t", 0, 0, True, False, "lm_packed"), task("fastlmm", "t", 0, 1, False, False, "fastlmm_stream")]),
    ("dispatch", dict(models=[" LMM", "fastlmm", "lm"], traits=["T1", ""]),
     [task("lmm", "T1", 0, 0, True, False, "lmm_packed"), task("fastlmm", "T1", 0, 1, False, False, "fastlmm_packed"),
      task("lm", "T1", 0, 2, False, True, "lm_packed"), task("lmm", "", 1, 0, True, False, "lmm_packed"),
      task("fastlmm", "", 1, 1, False, False, "fastlmm_packed"), task("lm", "", 1, 2, False, False, "lm_packed")]),
    ("dispatch", dict(models=["xyz", ""], traits=["a", "b"]), []),
    ("schedule", dict(models=["lm"], traits=[]), []),
    ("dispatch", dict(models=["xyz"], traits=["a", "b"], include_farmcpu=True),
     [task("farmcpu", "a", 0, 0, True, True, "farmcpu"), task("farmcpu", "b", 1, 0, True, False, "farmcpu")]),
    ("schedule", dict(models=["Xyz", "lm"], traits=("a",)), [task("xyz", "a", 0, 0, True, False),
                                                             task("lm", "a", 0, 1, False, False)]),
]


@pytest.mark.parametrize("kind,args,want", CASES)
def test_plans(kind, args, want):
    fn = kelpra.gwas_trait_model_schedule if kind == "schedule" else kelpra.gwas_trait_model_dispatch_v2
    assert items(fn(**args)) == items(want)


@pytest.mark.parametrize("fn", [kelpra.gwas_trait_model_schedule, kelpra.gwas_trait_model_dispatch_v2])
@pytest.mark.parametrize("args,name", [(("lm", ["a"]), "models"), ((["lm"], "a"), "traits"),
                                        (([1], ["a"]), "models")])
def test_str_or_wrong_items_are_type_errors(fn, args, name):
    with pytest.raises(TypeError, match=name):
        fn(*args)
