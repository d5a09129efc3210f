"""INPUT arguments of a batch: files, folders and patterns into one ordered list, each file once."""

from __future__ import annotations

import os

import pytest

from tarnex.deconvolve.batch.inputs import expand_inputs
from tarnex.deconvolve.runtime.errors import InputError


@pytest.fixture
def tree(tmp_path):
    """A campaign folder: spectra of every known extension in mixed case, and files and a
    subfolder that are not spectra."""
    campaign = tmp_path / "campaign"
    (campaign / "sub").mkdir(parents=True)
    for name in ("b.spe", "a.SPE", "c.chn", "d.n42", "e.mzML", "f.mzml.gz", "notes.txt", "g.spe.bak",
                 "sub/h.spe"):
        (campaign / name).write_bytes(b"x")
    (tmp_path / "empty").mkdir()
    (tmp_path / "run2.mzML").write_bytes(b"x")
    (tmp_path / "run10.mzML").write_bytes(b"x")
    return tmp_path


def names(paths, root):
    return [os.path.relpath(path, root) for path in paths]


@pytest.mark.parametrize(("arguments", "expected"), [
    (["campaign"], ["campaign/a.SPE", "campaign/b.spe", "campaign/c.chn", "campaign/d.n42", "campaign/e.mzML",
                    "campaign/f.mzml.gz"]),
    (["run*.mzML"], ["run10.mzML", "run2.mzML"]),
    (["run2.mzML", "run*.mzML"], ["run2.mzML", "run10.mzML"]),
    (["campaign/notes.txt", "campaign/b.spe"], ["campaign/notes.txt", "campaign/b.spe"]),
    (["camp*"], ["campaign/a.SPE", "campaign/b.spe", "campaign/c.chn", "campaign/d.n42", "campaign/e.mzML",
                 "campaign/f.mzml.gz"]),
    (["campaign/?.spe", "campaign"], ["campaign/b.spe", "campaign/a.SPE", "campaign/c.chn", "campaign/d.n42",
                                      "campaign/e.mzML", "campaign/f.mzml.gz"]),
])
def test_arguments_expand_in_order_each_file_once(tree, monkeypatch, arguments, expected):
    monkeypatch.chdir(tree)
    assert names(expand_inputs(arguments), tree) == expected


def test_the_same_file_by_another_name_or_a_link_is_kept_once(tree, monkeypatch):
    monkeypatch.chdir(tree)
    os.symlink("run2.mzML", "alias.mzML")
    os.link("run10.mzML", "hard.mzML")
    paths = expand_inputs(["alias.mzML", "./run2.mzML", "hard.mzML", "run10.mzML", "-", "-"])
    assert paths == ["alias.mzML", "hard.mzML", "-"]


def test_a_name_that_exists_is_not_taken_as_a_pattern(tree, monkeypatch):
    monkeypatch.chdir(tree)
    (tree / "[1].spe").write_bytes(b"x")
    (tree / "1.spe").write_bytes(b"x")
    assert expand_inputs(["[1].spe"]) == ["[1].spe"]


@pytest.mark.parametrize(("arguments", "message"), [
    (["missing.spe"], "no such file or folder: 'missing.spe'"),
    (["nothing*.spe"], "no file matches the pattern 'nothing*.spe'"),
    (["empty"], "the folder 'empty' holds no spectrum file (.chn, .spe, .spc, .cnf, .mca, .xrf, .tka, .n42, .mzml, .mzml.gz)"),
    (["run2.mzML", "gone/"], "no such file or folder: 'gone/'"),
])
def test_faults_are_one_line(tree, monkeypatch, arguments, message):
    monkeypatch.chdir(tree)
    with pytest.raises(InputError) as caught:
        expand_inputs(arguments)
    assert str(caught.value) == message


def test_a_broken_link_is_named_as_such(tree, monkeypatch):
    monkeypatch.chdir(tree)
    os.symlink("nowhere.spe", "broken.spe")
    with pytest.raises(InputError, match="broken link"):
        expand_inputs(["broken.spe"])
