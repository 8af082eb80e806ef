"""The roster of players and the copies of their updates: batches, and many datagrams a call."""
