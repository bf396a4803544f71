#!/bin/sh
# Stands in for the sandbox program in tests: keeps its arguments and the
# environment it was started with beside itself (both NUL-separated, in
# "args" and "environ"), then runs the command after "-p PROFILE",
# unconfined.
here=$(dirname "$0")
printf '%s\0' "$@" > "$here/args"
cat "/proc/$$/environ" > "$here/environ"
shift 2
exec "$@"
