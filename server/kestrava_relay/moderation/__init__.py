"""Kicking and banning players, and the ban list."""
