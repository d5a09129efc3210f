"""Many spectra in one run: which ones (selection), from which files (inputs), found in them
(scans, offsets) with one resolution law a run (run_law), read and analysed in worker processes
(analysis, workers), and what comes out of them all (table, mzml_out). Each module stands
alone; the run wires them together."""
