"""N42 channel data is converted as the parser hands its text over, piece by piece: the same
numbers as one conversion of the whole text, the same messages, and a refusal as soon as the
count passes what the tool reads."""

import numpy as np
import pytest

from spectrum_writers import N42Measurement, gamma_spectrum, n42_2006_bytes, n42_2011_bytes

from tarnex.deconvolve.readers import n42, xmlprolog
from tarnex.deconvolve.readers.registry import read_spectrum
from tarnex.deconvolve.readers.spectrum import SpectrumFileError

GAMMA = gamma_spectrum()
SPARSE = np.where(np.arange(len(GAMMA.counts)) % 9 < 4, 0.0, GAMMA.counts)
FILES = {
    "2011": n42_2011_bytes([N42Measurement(GAMMA.counts)], (0.0, 0.5)),
    "2011, CountedZeroes": n42_2011_bytes([N42Measurement(SPARSE)], (0.0, 0.5), compress=True),
    "2006, a line a count": n42_2006_bytes(GAMMA.counts).replace(b"<ChannelData>", b"<ChannelData>\n")
    .replace(b" ", b"\r\n\t"),
}


@pytest.fixture
def small_pieces(monkeypatch):
    # Pieces and blocks far shorter than a number, so that numbers are cut everywhere.
    monkeypatch.setattr(n42, "TEXT_PIECE", 7)
    monkeypatch.setattr(xmlprolog, "FEED_BLOCK", 5)


@pytest.mark.parametrize("name", FILES)
def test_numbers_cut_between_pieces_read_as_the_whole_text(tmp_path, name, small_pieces):
    path = tmp_path / "a.n42"
    path.write_bytes(FILES[name])
    expected = SPARSE if "CountedZeroes" in name else GAMMA.counts
    assert np.array_equal(read_spectrum(str(path)).counts, expected)


def test_a_bad_number_in_a_late_piece_is_named(tmp_path, small_pieces):
    path = tmp_path / "a.n42"
    path.write_bytes(FILES["2011"].replace(b"</ChannelData>", b" 12x4</ChannelData>"))
    with pytest.raises(SpectrumFileError, match=r"cannot read '12x4' in ChannelData as a number$"):
        read_spectrum(str(path))


def test_too_many_channels_are_refused_while_the_text_is_still_being_parsed(tmp_path, monkeypatch):
    monkeypatch.setattr(n42, "MAX_CHANNELS", 1000)
    monkeypatch.setattr(n42, "TEXT_PIECE", 100)
    monkeypatch.setattr(xmlprolog, "FEED_BLOCK", 64)
    converted = []
    convert = n42._converted
    monkeypatch.setattr(n42, "_converted", lambda fields, *rest: converted.append(len(fields)) or convert(fields, *rest))
    path = tmp_path / "a.n42"
    path.write_bytes(n42_2011_bytes([N42Measurement(np.ones(100_000))]))
    with pytest.raises(SpectrumFileError, match=r"ChannelData holds more than 2\*\*24 \(1000\) numbers"):
        read_spectrum(str(path))
    assert 1000 < sum(converted) < 1100  # refused a piece past the bound, not at the end


def test_a_field_longer_than_a_piece_is_refused_as_it_grows(tmp_path, small_pieces):
    path = tmp_path / "a.n42"
    path.write_bytes(FILES["2011"].replace(b"<ChannelData>", b"<ChannelData>" + b"9" * 5000 + b" "))
    with pytest.raises(SpectrumFileError, match=r"ChannelData holds a field of more than 7 characters, not a number$"):
        read_spectrum(str(path))


def test_an_element_inside_channel_data_is_refused(tmp_path):
    path = tmp_path / "a.n42"
    path.write_bytes(FILES["2011"].replace(b"<ChannelData>", b"<ChannelData>1 2 <Remark>x</Remark>"))
    with pytest.raises(SpectrumFileError, match=r"ChannelData holds an element <Remark>, not only numbers$"):
        read_spectrum(str(path))
