"""The mzML a run writes keeps what the source says of its instrument and software, and how
each precursor was fragmented."""

from __future__ import annotations

import xml.etree.ElementTree as ET

import pytest

from spectrum_writers import ORBITRAP_K, MzMLSpectrum, mzml_bytes, orbitrap_profile
from toolrun import run_tool

NS = {"m": "http://psi.hupo.org/ms/mzml"}
PROFILE = orbitrap_profile()
SOFTWARE = ('<softwareList count="2"><software id="Xcalibur" version="2.7"><cvParam cvRef="MS" accession="MS:1000532" '
            'name="Xcalibur" value=""/></software><software id="pwiz" version="3.0"><cvParam cvRef="MS" '
            'accession="MS:1000615" name="ProteoWizard software" value=""/></software></softwareList>')
INSTRUMENTS = ('<instrumentConfigurationList count="1"><instrumentConfiguration id="IC1"><cvParam cvRef="MS" '
               'accession="MS:1001742" name="LTQ Orbitrap Velos" value=""/><softwareRef ref="Xcalibur"/>'
               '</instrumentConfiguration></instrumentConfigurationList>')
ACTIVATION = ('<activation><cvParam cvRef="MS" accession="MS:1000422" name="beam-type collision-induced dissociation" '
              'value=""/><cvParam cvRef="MS" accession="MS:1000045" name="collision energy" value="27.0" '
              'unitCvRef="UO" unitAccession="UO:0000266" unitName="electronvolt"/></activation>')
PRECURSOR = ('<precursorList count="1"><precursor><selectedIonList count="1"><selectedIon><cvParam cvRef="MS" '
             'accession="MS:1000744" name="selected ion m/z" value="445.12" unitCvRef="MS" unitAccession="MS:1000040" '
             f'unitName="m/z"/></selectedIon></selectedIonList>{ACTIVATION}</precursor></precursorList>')


@pytest.fixture
def source(tmp_path):
    data = mzml_bytes([MzMLSpectrum(PROFILE.mz, PROFILE.intensity, ms_level=2, scan=s) for s in (1, 2)]).decode()
    data = data.replace('<softwareList count="1"><software id="writer" version="1"/></softwareList>', SOFTWARE)
    data = data.replace('<instrumentConfigurationList count="1"><instrumentConfiguration id="IC"/>'
                        '</instrumentConfigurationList>', INSTRUMENTS)
    data = data.replace('softwareRef="writer"', 'softwareRef="pwiz"').replace('defaultInstrumentConfigurationRef="IC"',
                                                                              'defaultInstrumentConfigurationRef="IC1"')
    data = data.replace('<binaryDataArrayList count="2">', PRECURSOR + '<binaryDataArrayList count="2">')
    (tmp_path / "run.mzML").write_text(data)
    return tmp_path


@pytest.mark.parametrize("selection", ["0,1", "0"], ids=["batch", "single run"])
def test_instrument_software_and_activation_are_kept(source, selection):
    status, _, stderr = run_tool("run.mzML", "--spectrum", selection, "--fwhm", f"power:{ORBITRAP_K!r},1.5",
                                 "--output", "out.mzML", cwd=source)
    assert status == 0, stderr
    root = ET.parse(source / "out.mzML").getroot()
    software = [s.get("id") for s in root.iterfind(".//m:softwareList/m:software", NS)]
    assert software[:2] == ["Xcalibur", "pwiz"] and len(software) == 3
    assert root.find(".//m:softwareList", NS).get("count") == "3"
    (instrument,) = root.iterfind(".//m:instrumentConfiguration", NS)
    assert instrument.get("id") == "IC1" and instrument.find("m:cvParam", NS).get("name") == "LTQ Orbitrap Velos"
    assert root.find(".//m:run", NS).get("defaultInstrumentConfigurationRef") == "IC1"
    spectra = list(root.iterfind(".//m:spectrum", NS))
    assert len(spectra) == selection.count(",") + 1
    for spectrum in spectra:
        params = [(p.get("accession"), p.get("value"), p.get("unitName"))
                  for p in spectrum.iterfind(".//m:activation/m:cvParam", NS)]
        assert params == [("MS:1000422", "", None), ("MS:1000045", "27.0", "electronvolt")]
