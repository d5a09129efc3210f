"""Many spectra in one run: which ones (selection), from which files (inputs), read one after
another (scans), analysed in worker processes (workers), and what comes out of them all (table,
mzml_out). Each module stands alone; the run wires them together."""
