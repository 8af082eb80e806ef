"""The Kestrava Online relay server, a module each per concern:

- intake: the players' socket, read until empty, and the cheap drops before anything is decoded
  (datagrams), the shares of senders and addresses (budgets), the join cookies (cookies);
- relay: the datagram protocol, joins, sessions and time-outs, tying the others together;
- fanout: the roster and the copies of the players' updates, in batches (batches) and in chunks of
  datagrams per system call (sendmany and its platforms' senders);
- moderation: kicking and banning (actions) and the ban list (bans);
- admin: the admin channel on 127.0.0.1 (channel) and who is on the other end of a connection
  (peer_accounts and its platforms' lookups, sock_diag);
- cli: the command line (commandline), stopping from the process's first moments on (early_stop,
  winstop), where the lines go (logsetup, console) and serving from start to stop (serving);
- shared by all: protocol (the wire format), settings, contract, datafiles, quietlog, version.

consumer_server_cli.py beside this package is the entry point; nothing here is imported before it
has set up the early stop handling, so this file imports nothing.
"""
