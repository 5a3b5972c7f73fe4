"""Sign-in and connected apps."""
