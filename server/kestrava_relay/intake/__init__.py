"""Reading the players' socket and the cheap drops: what no one should send costs little."""
