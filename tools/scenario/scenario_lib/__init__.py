"""The scenario runner: starts a simulated network from one scenario file, watches it, and reports."""
