"""Readers of spectrum files, one module a format."""
