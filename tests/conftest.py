import pytest


@pytest.fixture(scope="session")
def dc():
    from tarnex.utils.numerics.native import deconvolution

    return deconvolution
