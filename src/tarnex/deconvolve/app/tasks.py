"""A batch's work as tasks for a scheduler of one's own (dask.distributed, say): a file's
selected spectra read and analysed where the task runs, as the tool's batch analyses them.

    job = job_of(["--iterations", "50"])           # the tool's options
    outcomes = analyse_file(job, "run.mzML", "ms1")  # one Outcome a spectrum, in file order

Job and Outcome pickle, and analyse_file is reached by name, so a cluster's workers (with this
package installed) run it as they are given it.
"""

from __future__ import annotations

from collections.abc import Sequence

from tarnex.deconvolve.batch.analysis import Job, Outcome, analyse_scan
from tarnex.deconvolve.batch.run_law import with_run_laws
from tarnex.deconvolve.batch.scans import readable_scans
from tarnex.deconvolve.batch.selection import parse_selection
from tarnex.deconvolve.app.cli import settings_from
from tarnex.deconvolve.identify.line_table import load_lines


def job_of(arguments: Sequence[str] = (), profile: bool = False) -> Job:
    """The Job the tool's options give (no INPUT: the files are the tasks'); `profile`: send the
    deconvolved spectra back too."""
    settings = settings_from(list(arguments))
    lines = None if settings.lines is None else load_lines(settings.lines)
    return Job(settings, lines, profile)


def analyse_file(job: Job, path: str, spectrum: str = "all") -> list[Outcome]:
    """Every spectrum of the file that `spectrum` (the --spectrum grammar) selects, analysed (the
    scans of an mzML run with the law settled for it, batch.run_law); a spectrum that fails is
    an Outcome with its error, as in the tool's batch."""
    items = with_run_laws(readable_scans([path], parse_selection(spectrum)), job.settings)
    return [analyse_scan(job, item) for item in items]
