"""The fixtures every test can use: the native module, and a new process's empty store of responses."""

import pytest


def pytest_configure(config):
    # pytest-timeout (a test dependency) registers this marker; naming it here as well lets the suite
    # run under --strict-markers where the plugin is missing, the limits then unenforced.
    config.addinivalue_line("markers", "timeout(seconds): fail the test after that many seconds (pytest-timeout)")
    config.addinivalue_line("markers", "slow: runs for tens of seconds (deselect with -m \"not slow\")")


@pytest.fixture(scope="session")
def dc():
    from tarnex.utils.numerics.native import deconvolution

    return deconvolution


@pytest.fixture(autouse=True)
def responses_of_a_new_process(monkeypatch):
    """Each test starts with no kept responses, as each run of the tool does: a response kept
    from an earlier test would stand in for a build that test arranges to fail or to count."""
    from tarnex.deconvolve import response

    monkeypatch.setattr(response, "RESPONSES", response.Responses())
