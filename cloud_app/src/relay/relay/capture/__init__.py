"""Terminal capture and run activity, and what is read from them: insights and Improve suggestions."""
