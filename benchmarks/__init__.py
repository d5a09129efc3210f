"""Benchmarks of the deconvolution module against NumPy/SciPy versions of the same computations.

Run from the project root: ``python -m benchmarks [--smoke] [--json FILE] [--repeat N]``.
Every comparison checks that both sides give bit-identical arrays before a ratio is reported.
"""
