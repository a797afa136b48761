# Sourced by the launcher benchmarks: a fresh work folder ($work) and an X server (Xvfb) on a free display,
# exported as DISPLAY; both are removed when the script exits.
work=$(mktemp -d)
exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1200x24 -nolisten tcp 2>"$work/xvfb.log" & echo "pid $!")
xvfb_pid="" display_number=""
for _ in 1 2; do
  read -r line <&3
  case "$line" in pid\ *) xvfb_pid=${line#pid } ;; *) display_number=$line ;; esac
done
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=":$display_number" QOR_LAUNCHER_NO_UPDATE_CHECK=1
