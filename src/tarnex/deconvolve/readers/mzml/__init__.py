"""mzML, read and written: a file read whole or one spectrum element at a time (read.py, with
element.py and offsets.py), and a run's deconvolved scans written as one indexed mzML file
(write.py)."""
