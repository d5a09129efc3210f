"""--spectrum values for many spectra: levels, index and scan lists, and their faults."""

from __future__ import annotations

import pytest

from tarnex.deconvolve.batch.selection import parse_selection

# (index, scan, level) of a small run: MS1 and MS2 alternating, scans numbered from 100; then a
# detector file's one spectrum.
RUN = [(i, 100 + i, 1 + i % 2) for i in range(30)]
DETECTOR = (0, None, None)


def chosen(text, spectra=RUN):
    selection = parse_selection(text)
    return [index for index, scan, level in spectra if selection(index, scan, level)]


@pytest.mark.parametrize(("text", "indices"), [
    ("all", list(range(30))),
    (" ALL ", list(range(30))),
    ("ms1", list(range(0, 30, 2))),
    ("MS2", list(range(1, 30, 2))),
    ("ms3", []),
    ("7", [7]),
    ("0-3,15, 27-", [0, 1, 2, 3, 15, 27, 28, 29]),
    ("5-5", [5]),
    ("40-", []),
    ("scan=100-102,125", [0, 1, 2, 25]),
    ("SCAN=128-", [28, 29]),
    ("ms1:0-6", [0, 2, 4, 6]),
    ("ms2 : scan=103-107", [3, 5, 7]),
])
def test_selections_take_exactly_their_spectra(text, indices):
    assert chosen(text) == indices


@pytest.mark.parametrize(("text", "taken"), [("all", True), ("0", True), ("0-4", True), ("1-", False),
                                             ("ms1", False), ("scan=0-", False)])
def test_a_detector_spectrum_has_index_0_and_no_level_or_scan(text, taken):
    assert chosen(text, [DETECTOR]) == ([0] if taken else [])


@pytest.mark.parametrize(("text", "last"), [("0-9,15", 15), ("3", 3), ("2-,5", None), ("all", None),
                                            ("ms1", None), ("scan=1-4", None)])
def test_exhausted_after_the_last_index_a_list_can_take(text, last):
    selection = parse_selection(text)
    if last is None:
        assert not selection.exhausted(10**9)
    else:
        assert not selection.exhausted(last) and selection.exhausted(last + 1)


@pytest.mark.parametrize(("text", "single"), [("7", True), ("scan=12", True), ("7-7", True), ("7-8", False),
                                              ("1,2", False), ("ms1", False), ("ms1:3", False), ("all", False)])
def test_single_names_one_spectrum(text, single):
    assert parse_selection(text).single() is single


@pytest.mark.parametrize(("text", "message"), [
    ("", "an empty spectrum selection"),
    ("  ", "an empty spectrum selection"),
    ("1,,2", "an empty item"),
    ("3,", "an empty item"),
    ("9-3", "the range '9-3' of spectrum indices runs backwards"),
    ("scan=9-3", "the range '9-3' of scan numbers runs backwards"),
    ("3-" + "9" * 5000, "the spectrum index '999999999999999999999999...' has 5000 digits"),
    ("ms" + "1" * 5000, "the MS level '111111111111111111111111...' has 5000 digits"),
    ("-5", "not a spectrum selection"),
    ("first", "not a spectrum selection"),
    ("1.5", "'1.5' is not a spectrum index"),
    ("²", "not a spectrum selection"),
    ("1,²", "'²' is not a spectrum index"),
    ("①-3", "not a spectrum selection"),
    ("١٢", "not a spectrum selection"),  # Arabic-Indic digits, which int() would take
    ("scan=١", "'١' is not a scan number"),
    ("ms٢", "not a spectrum selection"),
    ("ms0", "start at 1"),
    ("ms1:", "nothing after ':'"),
    ("msx:3", "not an MS level"),
    ("scan=", "an empty item"),
    ("scan=5-x", "'5-x' is not a scan number"),
])
def test_faults_are_one_line_value_errors(text, message):
    with pytest.raises(ValueError) as caught:
        parse_selection(text)
    assert message in str(caught.value)
    assert "\n" not in str(caught.value)
