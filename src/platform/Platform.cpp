// Keeps the platform library non-empty while its layers are added.
