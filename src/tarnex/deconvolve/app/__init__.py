"""The ways into the tool: the program's entry (entry.py), its command line (cli.py) and a batch's
work as tasks for a scheduler of one's own (tasks.py). Nothing of the tool imports them."""
