"""Which local account holds the other end of an admin connection.

The admin channel listens on 127.0.0.1, which every local account can reach; it answers only the
account that runs the relay and the system's own (root). Each platform finds the account of a
loopback TCP connection its own way, in a module of its own:

- Linux: the owner of the peer's socket in /proc/net/tcp and tcp6 (peer_accounts_linux);
- Windows: the user of the process that owns the peer's end (peer_accounts_windows).

Elsewhere there is no reader, and the admin channel answers every local account, as it always has.
"""
import sys


def for_platform(platform=sys.platform):
    """The reader for this platform, or None where there is none. A reader has two methods:
    owner(server_address, peer_address) gives the account holding the peer's end of the connection
    between these two (host, port) pairs, or None when it cannot be found; trusted(account) says
    whether that account may use the admin channel."""
    if platform.startswith("linux"):
        import peer_accounts_linux
        return peer_accounts_linux.PeerAccounts()
    if platform == "win32":
        import peer_accounts_windows
        return peer_accounts_windows.PeerAccounts()
    return None
