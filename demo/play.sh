#!/bin/sh
# The demo's stand-in for the game: the updater starts it in the game folder once the update is done.
# Its standard input and output are the updater's pipes, so it reports on standard error.
echo "demo game: release $(cat VERSION 2>/dev/null || echo unknown) is running in $(pwd)" >&2
exit 0
