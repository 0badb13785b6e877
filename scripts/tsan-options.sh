# ThreadSanitizer's options for a run of the suite (sourced by scripts/tsan.sh and
# scripts/planted-faults.sh, with $root set to the repository).
# Some tests start other programs (through QProcess, and the desk's test server prepares
# its database in a forked child): such a child only runs to its exec or exit, which the
# sanitizer cannot tell, so it is told not to end a child forked beside threads.
# A longer history keeps the stack of an earlier access that a busy program would
# otherwise lose: a report without it cannot be told to come from Qt's own threads, and
# stays.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 die_after_fork=0 history_size=5 ${TSAN_OPTIONS:-}"
