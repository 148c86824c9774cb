import os

import pytest

from velmoracore.modelspec import Modelspec


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "model"
    (root / "data").mkdir(parents=True)
    for name in ["m.pkl", "req.txt", "a.txt", "data/x.csv", "data/y.csv", "data/z.txt"]:
        (root / name).write_text("x")
    return root


def spec_for(root, artifacts, extra="model_file = m.pkl\n"):
    conf = root / "model.conf"
    line = "" if artifacts is None else f"model_artifacts = {artifacts}\n"
    conf.write_text("[model]\n" + line + extra)
    return Modelspec(str(conf))


@pytest.mark.parametrize("artifacts, expected", [
    (None, ["model.conf", "m.pkl"]),
    ("*", ["", "model.conf", "m.pkl"]),
    ("a.txt", ["a.txt", "model.conf", "m.pkl"]),
    ("a.txt,", ["a.txt", "model.conf", "m.pkl"]),
    (" , a.txt,, ", ["a.txt", "model.conf", "m.pkl"]),
    ("a.txt, a.txt, m.pkl", ["a.txt", "m.pkl", "model.conf"]),
    ("data/*.csv", ["data/x.csv", "data/y.csv", "model.conf", "m.pkl"]),
    ("data/*", ["data", "model.conf", "m.pkl"]),
    ("*.txt, a.txt", ["a.txt", "req.txt", "model.conf", "m.pkl"]),
    ("d*/z.*", ["data/z.txt", "model.conf", "m.pkl"]),
])
def test_artifacts_to_list(model_dir, artifacts, expected):
    listed = spec_for(model_dir, artifacts).get_model_artifact_list()
    root = str(model_dir)
    assert listed == [root if name == "" else os.path.join(root, name) for name in expected]


def test_requirements_listed_once(model_dir):
    spec = spec_for(model_dir, "req.txt", "model_file = m.pkl\nconda_requirements = req.txt\n")
    assert spec.get_model_artifact_list() == [str(model_dir / n) for n in ["req.txt", "model.conf", "m.pkl"]]


@pytest.mark.parametrize("artifacts, extra, error, text", [
    ("data/*.json", "model_file = m.pkl\n", FileNotFoundError, "data/*.json"),
    ("nothing.bin", "model_file = m.pkl\n", FileNotFoundError, "File nothing.bin not found in dir "),
    (None, "", TypeError, ""),
])
def test_missing_artifacts(model_dir, artifacts, extra, error, text):
    with pytest.raises(error) as info:
        spec_for(model_dir, artifacts, extra).get_model_artifact_list()
    assert text in str(info.value)


def test_outside_artifacts_are_listed_with_a_warning(model_dir, tmp_path, core_log):
    outside = tmp_path / "secret.txt"
    outside.write_text("x")
    listed = spec_for(model_dir, f"a.txt, {outside}").get_model_artifact_list()
    assert listed == [str(model_dir / "a.txt"), str(outside), str(model_dir / "model.conf"), str(model_dir / "m.pkl")]
    warnings = core_log.messages("WARNING")
    assert len(warnings) == 1 and str(outside) in warnings[0] and "outside the model folder" in warnings[0]


def test_no_warning_inside(model_dir, core_log):
    spec_for(model_dir, "*, data/*.csv").get_model_artifact_list()
    assert core_log.messages("WARNING") == []


class CountedPath(str):
    """A path text that counts how often it is compared for equality."""
    compared = 0

    def __eq__(self, other):
        CountedPath.compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_many_matches_are_listed_without_comparing_each_with_all(tmp_path, monkeypatch):
    files = 3_000
    from velmoracore.diskio import Diskio

    root = tmp_path / "model"
    root.mkdir()
    (root / "m.pkl").write_text("x")
    for i in range(files):
        (root / f"part{i:05}.bin").touch()
    full_path = Diskio.get_full_path
    monkeypatch.setattr(Diskio, "get_full_path", staticmethod(lambda name, folder: CountedPath(full_path(name, folder))))
    CountedPath.compared = 0
    listed = spec_for(root, "part*.bin, part00001.bin").get_model_artifact_list()
    assert len(listed) == files + 2 and listed[0].endswith("part00000.bin") and listed[-1].endswith("m.pkl")
    # Each path is looked up among those listed before it by its hash, not by a walk through them.
    assert CountedPath.compared < 4 * files
