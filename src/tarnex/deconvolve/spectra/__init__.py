"""Numerics on a spectrum that the stages share: its axis (segments and spacings), the SNIP
background, the Gaussian's constants and medians. Nothing here imports the rest of the tool."""
