"""What the Python tests, tools and benchmarks of the project share, written once: free loopback
ports, requests to a relay server's admin port, waiting for a condition, ending a child process,
driving an X display (Xvfb, xdotool, screenshots, the accessibility bus) and the relay server under
test (a real process, UDP players, and stand-ins for its socket, event loop, clock and ban list).

CTest and the scripts in scripts/ put tests/pysupport on PYTHONPATH; the relay's own package,
kestrava_relay, comes from server/ on the same path. Modules that need the relay or the
accessibility bindings are imported only by those who use them, so the rest works without either."""
