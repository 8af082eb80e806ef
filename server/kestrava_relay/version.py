"""The one version of the relay server, the host and their packages.

The relay reads it from here wherever it is installed; the host's build reads this line too.
"""

VERSION = "1.0.0"
