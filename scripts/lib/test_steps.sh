# shellcheck shell=bash
# Sourced by the test commands (scripts/test, scripts/test-sanitized): the
# step that runs now, and the check for processes the tests left running on
# every way out, a failed step's included (a failed or timed-out test is the
# likeliest to leave one behind).
#
#   source scripts/lib/test_steps.sh
#   check_leftovers_on_exit FOLDER     the check's folder (. for the whole checkout)
#   begin "default build"              names the step that runs now
#
# On the way out the check runs, then the command ends with its own status, or
# 1 when only the check failed; a failure names the failed step and the check.
zarvo_step=""
zarvo_leftover_root=""

begin() {
  zarvo_step=$1
  echo "== $zarvo_step"
}

check_leftovers_on_exit() {
  zarvo_leftover_root=$1
  trap zarvo_finish EXIT
}

zarvo_finish() {
  local status=$? failures=()
  trap - EXIT
  ((status == 0)) || failures+=("${zarvo_step:-start} (exit status $status)")
  echo "== leftover processes"
  scripts/lib/leftover_processes.py "$zarvo_leftover_root" || failures+=("leftover processes")
  if ((${#failures[@]} > 0)); then
    local failure
    for failure in "${failures[@]}"; do
      printf '%s: FAILED: %s\n' "$(basename "$0")" "$failure" >&2
    done
    exit $((status != 0 ? status : 1))
  fi
}
