"""Where every peak has a neighbour closer than a law's isolation asks (a Co-60 doublet on a
BGO crystal, 1.7 FWHM apart), the one-parameter law is read from the pair's joint fit and said
to rest on thin evidence, rather than the run refused; and the continuum's rise at the first
channel, a "peak" with one flank, is no line to read a width from (seeds 1 and 2 took it for
the law's one line, 23 times too wide)."""

from __future__ import annotations

import numpy as np
import pytest

from tarnex.deconvolve.resolution.estimate import estimate_resolution

C = 2.6  # FWHM = C sqrt(E): about 9 % at 662 keV, a BGO crystal's


def co60_on_bgo(seed, area):
    energy = np.arange(20.0, 2000.0, 2.0)
    expected = 3000.0 * np.exp(-energy / 250.0) + 40.0 * np.exp(-energy / 900.0)
    for centre, share in ((1173.2, 1.0), (1332.5, 0.9)):
        sigma = C * np.sqrt(centre) / (2.0 * np.sqrt(2.0 * np.log(2.0)))
        expected += 2.0 * share * area * np.exp(-0.5 * ((energy - centre) / sigma) ** 2) / (sigma * np.sqrt(2.0 * np.pi))
    return energy, np.random.default_rng(seed).poisson(expected).astype(np.float64)


@pytest.mark.parametrize("area", [1e4, 4e4, 2e5])
@pytest.mark.parametrize("seed", [0, 1, 2, 4, 5])
def test_a_doublet_closer_than_two_fwhm_gives_the_law_with_its_thin_evidence(seed, area):
    fit = estimate_resolution(*co60_on_bgo(seed, area), family="detector")
    assert fit.one_parameter and "closer than 2 FWHM to a neighbour" in (fit.thin or "")
    width = float(fit.law.fwhm(np.array([1250.0]))[0])
    assert width == pytest.approx(C * np.sqrt(1250.0), rel=0.05)
