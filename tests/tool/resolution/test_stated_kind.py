"""The detector a file describes: read from its own field, the prior of the kind the widths
point to, and reported beside the kind chosen and its runner-up."""

from __future__ import annotations

import numpy as np
import pytest

import spectrum_writers as writers
from tarnex.deconvolve.readers.registry import read_spectrum
from tarnex.deconvolve.resolution.kinds import KINDS, infer_kind, kind_named

ENERGIES = np.array([356.0, 661.7, 1332.5])


def kind(name):
    return next(k for k in KINDS if k.name == name)


@pytest.mark.parametrize(("description", "named"), [
    ("CsI; CsI:Tl scintillator, coupled to SiPM", "CsI"),
    ("3x3 NaI(Tl) ORTEC 905-4", "NaI"),
    ("BGO detector for MSc Detector lab", "BGO"),
    ("LaBr3(Ce) 1.5 inch", "LaBr3"),
    ("HPGe; coaxial p-type, 40 % relative efficiency", "germanium"),
    ("Planar HPGe, LEGe 200 mm2", "planar germanium"),
    ("X-123SDD silicon drift", "silicon drift"),
    ("CdZnTe; Kromek GR1", "CdTe/CZT"),
    ("Other; CLLBC based combined gamma detector", None),
    ("ENXP467H MCB 337", None),
    ("Physics lab detector", None),  # "csi" inside a word names nothing
    ("", None),
])
def test_a_description_names_the_kind_of_its_crystal(description, named):
    assert kind_named(description) == named


def test_the_named_kind_wins_over_a_neighbour_the_widths_are_as_near():
    widths = kind("NaI").fwhm(ENERGIES) * 1.02  # nearer NaI's typical widths than CsI's (8 % broader)
    alone = infer_kind("keV", ENERGIES, widths, [1.0, 1.0, 1.0])
    assert (alone.kind, alone.runner_up) == ("NaI", "CsI") and alone.stated is None
    stated = infer_kind("keV", ENERGIES, widths, [1.0, 1.0, 1.0], "CsI(Tl) 1 cm3")
    assert (stated.kind, stated.runner_up, stated.stated_kind) == ("CsI", "NaI", "CsI")
    assert "the file's detector: 'CsI(Tl) 1 cm3' (a CsI prior)" in stated.describe()
    assert stated.as_dict()["stated"] == "CsI(Tl) 1 cm3"


def test_widths_far_from_the_named_kind_outweigh_it():
    widths = kind("germanium").fwhm(ENERGIES)
    choice = infer_kind("keV", ENERGIES, widths, [1.0, 1.0, 1.0], "NaI(Tl)")
    assert choice.kind == "germanium" and choice.stated_kind == "NaI"


@pytest.mark.parametrize("form", ["spe", "n42"])
def test_the_readers_keep_the_files_detector_field(tmp_path, form):
    counts = np.full(64, 10.0)
    if form == "spe":
        data = writers.spe_bytes(counts, mca_cal=(0.0, 3.0), detector="3x3 NaI(Tl)")
        expected = "3x3 NaI(Tl)"
    else:
        data = writers.n42_2011_bytes([writers.N42Measurement(counts)], coefficients=(0.0, 3.0),
                                      detector=("CsI", "CsI:Tl on SiPM"))
        expected = "CsI; CsI:Tl on SiPM"
    path = tmp_path / f"x.{form}"
    path.write_bytes(data)
    assert read_spectrum(str(path)).detector == expected
    path.write_bytes(writers.spe_bytes(counts, mca_cal=(0.0, 3.0)) if form == "spe"
                     else writers.n42_2011_bytes([writers.N42Measurement(counts)], coefficients=(0.0, 3.0)))
    assert read_spectrum(str(path)).detector == ""
