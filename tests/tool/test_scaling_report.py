"""The solver's internal power-of-two scaling is exact: a run reports it in the JSON, with what
it did, and warns of nothing."""

from __future__ import annotations

import json

import numpy as np
import pytest

from toolrun import run_tool
from spectrum_writers import gamma_spectrum


@pytest.mark.parametrize("factor, said", [(2.0**-50, "intensities as small as"), (1.0, None)])
def test_the_scaling_is_in_the_json_not_a_warning(tmp_path, factor, said):
    counts = gamma_spectrum(channels=512).counts * factor
    (tmp_path / "in.txt").write_text("".join(f"{v!r}\n" for v in counts.tolist()))
    status, stdout, stderr = run_tool("in.txt", "--k", "2", "--json", cwd=tmp_path)
    assert status == 0 and "scaled" not in stderr
    scaling = json.loads(stdout)["scaling"]
    smallest = counts[counts > 0].min()
    assert (scaling["intensity"], scaling["sensitivity"]) == (-np.frexp(smallest)[1] + 1 if said else 0, 0)
    assert [note.startswith(said) for note in scaling["notes"]] == ([True] if said else [])
