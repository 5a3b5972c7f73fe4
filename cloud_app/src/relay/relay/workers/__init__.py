"""Programs the relay runs as child processes: the classifier worker and the content filter checker."""
