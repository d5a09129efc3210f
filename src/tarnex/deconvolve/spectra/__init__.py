"""Numerics on a spectrum that the stages share: its axis (spacings and parts), its segments
between gaps, the SNIP background, the Gaussian's constants, medians and linear least squares. Nothing here imports the rest of the tool."""
