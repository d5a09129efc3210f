"""Each peak's net count rate, per second of live time, in the JSON, the text and a batch's table."""

from __future__ import annotations

import csv
import io
import json

import numpy as np
import pytest

from toolrun import run_tool

LIVE_SECONDS = 250.0
LAW = "50,0,0"  # FWHM 7.07 channels everywhere: the lines are 7.06 and 9.4 wide


def spe_text(counts, live):
    """An ASCII .Spe of counts with its live and real time (real 10 % longer)."""
    lines = ["$SPEC_ID:", "rates", "$MEAS_TIM:", f"{live:.3f} {1.1 * live:.3f}", "$DATA:", f"0 {len(counts) - 1}"]
    lines += [str(int(c)) for c in counts]
    return "\r\n".join(lines) + "\r\n"


@pytest.fixture(scope="module")
def two_lines():
    channel = np.arange(1024.0)
    expected = 40.0 + 5000.0 * np.exp(-0.5 * ((channel - 300.0) / 3.0) ** 2) + 900.0 * np.exp(-0.5 * ((channel - 700.0) / 4.0) ** 2)
    return np.random.default_rng(3).poisson(expected).astype(float)


def test_json_rates_are_net_areas_over_the_live_time(tmp_path, two_lines):
    path = tmp_path / "lines.Spe"
    path.write_text(spe_text(two_lines, LIVE_SECONDS), encoding="ascii")
    status, out, err = run_tool(path, "--json", "--fwhm", LAW)
    assert status == 0, err
    measured = [row["measured"] for row in json.loads(out)["peaks"] if row["measured"]]
    assert len(measured) >= 2
    for peak in measured:
        assert peak["rate"] == peak["area"] / LIVE_SECONDS
        assert peak["rate_sigma"] == peak["area_sigma"] / LIVE_SECONDS


def test_text_lists_the_rate_beside_the_net_area(tmp_path, two_lines):
    path = tmp_path / "lines.Spe"
    path.write_text(spe_text(two_lines, LIVE_SECONDS), encoding="ascii")
    status, out, err = run_tool(path, "--fwhm", LAW)
    assert status == 0, err
    text = out.decode()
    assert "rate/s ± sigma" in text
    strongest = json.loads(run_tool(path, "--json", "--fwhm", LAW)[1])["peaks"]
    area = max(row["measured"]["area"] for row in strongest if row["measured"])
    assert f"{area / LIVE_SECONDS:.3g} ± " in text


def test_no_rate_without_a_live_time(tmp_path, two_lines):
    path = tmp_path / "lines.txt"
    path.write_text("".join(f"{i} {int(c)}\n" for i, c in enumerate(two_lines)), encoding="ascii")
    status, out, err = run_tool(path, "--json", "--fwhm", LAW)
    assert status == 0, err
    measured = [row["measured"] for row in json.loads(out)["peaks"] if row["measured"]]
    assert measured and not any("rate" in peak for peak in measured)
    assert "rate/s" not in run_tool(path, "--fwhm", LAW)[1].decode()


def test_batch_table_has_the_rate_columns(tmp_path, two_lines):
    paths = []
    for live in (LIVE_SECONDS, 2 * LIVE_SECONDS):
        paths.append(tmp_path / f"lines{live:g}.Spe")
        paths[-1].write_text(spe_text(two_lines, live), encoding="ascii")
    status, out, err = run_tool(*paths, "--peaks", "-", "--fwhm", LAW, "--jobs", "1")
    assert status == 0, err
    rows = [row for row in csv.DictReader(io.StringIO(out.decode())) if row["measured_area"]]
    assert rows
    for row in rows:
        assert float(row["measured_rate"]) == pytest.approx(float(row["measured_area"]) / float(row["live_time_s"]), rel=1e-12)
        assert float(row["measured_rate_sigma"]) == pytest.approx(float(row["measured_area_sigma"]) / float(row["live_time_s"]), rel=1e-12)
