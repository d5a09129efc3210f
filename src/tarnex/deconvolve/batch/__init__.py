"""Many spectra in one run: which ones (selection), from which files (inputs), found in them
(scans) with one resolution law a run (run_law), read and analysed in worker processes
(analysis, workers), and what comes out of them all (table, table_spool; mzML through
readers/mzml/write.py). Each module stands
alone; the run wires them together."""
