"""The admin channel on 127.0.0.1 and who is on the other end of its connections."""
