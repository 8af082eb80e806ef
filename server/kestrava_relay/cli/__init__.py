"""The command line, stopping cleanly, the console lines, and serving from start to stop."""
