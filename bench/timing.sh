# Shared by the bench scripts (sourced). seconds "files to remove" command...: the best wall time of two runs,
# each with the files removed first and after the page cache's dirty data went to the disk (so that one run's
# output does not slow down the next run).
seconds() {
  local remove=$1 best="" s e t
  shift
  for _ in 1 2; do
    # shellcheck disable=SC2086
    rm -f $remove
    sync
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
