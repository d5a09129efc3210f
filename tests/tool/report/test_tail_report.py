"""A tailed line's report: its `tailing` flag and tail in the JSON, the text and a batch's table,
beside a Gaussian line that has neither; the poor-fit flag in the table and the text."""

from __future__ import annotations

import csv
import io
import json
import math

import numpy as np
import pytest
from scipy.special import erfc

from spectrum_writers import spe_bytes
from toolrun import run_tool

FWHM = 6.0
LAW = f"{FWHM * FWHM:g},0,0"
TAILED, GAUSSIAN = 300.0, 700.0


def counts():
    """A tailed line (a fifth of its 2e5 counts in a tail one FWHM long) and a Gaussian one."""
    x = np.arange(1024.0)
    sigma = FWHM / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    expected = np.full_like(x, 50.0)
    for centre, share in ((TAILED, 0.2), (GAUSSIAN, 0.0)):
        t = (x - centre) / sigma
        gaussian = np.exp(-0.5 * t * t) / (sigma * math.sqrt(2.0 * math.pi))
        tail = np.exp((x - centre) / FWHM + 0.5 * (sigma / FWHM) ** 2) * erfc((t + sigma / FWHM) / math.sqrt(2.0)) / (2.0 * FWHM)
        expected += 2e5 * ((1.0 - share) * gaussian + share * tail)
    return np.random.default_rng(5).poisson(expected)


@pytest.fixture(scope="module")
def spectrum(tmp_path_factory):
    path = tmp_path_factory.mktemp("tail") / "lines.Spe"
    path.write_bytes(spe_bytes(counts()))
    return path


def by_position(rows):
    return {round(row["measured"]["position"] / 100.0) * 100.0: row for row in rows if row["measured"]}


def test_json_gives_the_tailed_line_its_flag_and_tail(spectrum):
    status, out, err = run_tool(spectrum, "--json", "--fwhm", LAW)
    assert status == 0, err
    rows = by_position(json.loads(out)["peaks"])
    tailed, gaussian = rows[TAILED], rows[GAUSSIAN]
    assert "tailing" in tailed["flags"] and "tailing" not in gaussian["flags"]
    measured = tailed["measured"]
    assert abs(measured["tail_fraction"] - 0.2) < 3.0 * measured["tail_fraction_sigma"]
    assert abs(measured["tail_length"] - 1.0) < 3.0 * measured["tail_length_sigma"]
    assert abs(measured["area"] - 2e5) < 3.0 * measured["area_sigma"]  # the tail's counts included
    assert all(gaussian["measured"][field] is None for field in
               ("tail_fraction", "tail_fraction_sigma", "tail_length", "tail_length_sigma"))
    assert all(tailed["deconvolved"][field] is None for field in ("tail_fraction", "tail_length"))


def test_text_shows_the_tail_beside_the_line(spectrum):
    status, out, err = run_tool(spectrum, "--fwhm", LAW)
    assert status == 0, err
    measured = by_position(json.loads(run_tool(spectrum, "--json", "--fwhm", LAW)[1])["peaks"])[TAILED]["measured"]
    shown = (f"[tailing {100.0 * measured['tail_fraction']:.0f} ± {100.0 * measured['tail_fraction_sigma']:.0f} % "
             f"over {measured['tail_length']:.2g} FWHM]")
    assert [line for line in out.decode().splitlines() if shown in line]


def test_batch_table_has_the_tail_and_the_flags(spectrum, tmp_path):
    poor = tmp_path / "poor.Spe"  # the Gaussian line with a neighbour unresolved above: a poor fit
    y = counts() + np.random.default_rng(6).poisson(1e5 * np.exp(-0.5 * ((np.arange(1024.0) - GAUSSIAN - 2.5) / 2.55) ** 2) / 6.4)
    poor.write_bytes(spe_bytes(y))
    status, out, err = run_tool(spectrum, poor, "--peaks", "-", "--fwhm", LAW, "--jobs", "1")
    assert status == 0, err
    rows = [row for row in csv.DictReader(io.StringIO(out.decode())) if row["measured_area"]]
    near = {(row["file"].endswith("poor.Spe"), round(float(row["measured_position"]) / 100.0) * 100.0): row for row in rows}
    tailed = near[(False, TAILED)]
    assert tailed["tailing"] == "True" and float(tailed["measured_tail_fraction"]) > 0.0
    assert near[(False, GAUSSIAN)]["tailing"] == "False" and near[(False, GAUSSIAN)]["measured_tail_fraction"] == ""
    assert near[(False, GAUSSIAN)]["poor_fit"] == "False" and near[(True, GAUSSIAN)]["poor_fit"] == "True"
    assert float(near[(True, GAUSSIAN)]["measured_chi2_per_dof"]) > 2.0
