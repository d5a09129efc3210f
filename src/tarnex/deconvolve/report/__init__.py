"""What a run reports: the summary (json.py), its text (text.py), the result table (table.py)
and the picture (plot.py, needs matplotlib)."""
