#!/usr/bin/env bash
# Runs the README's road from an install to a hot-key dictation in a
# temporary home, as far as this machine allows: the install to a prefix,
# launch at login (an autostart entry where no user service manager
# answers) registered with the README's speech command, the launch agent and its unit checked by systemd-analyze, and,
# with a display and a sound server, the agent started with the README's
# pocketsphinx command on the README's hot-key document until it holds the
# hot key. The hot-key document and the serve command are taken from the
# README itself. Arguments: the source tree, the build tree, cmake.
set -euo pipefail
source_dir="$1" build_dir="$2" cmake="$3"
readme="$source_dir/README.md"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "user road: $*" >&2; exit 1; }

export HOME="$work/home"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
cd "$HOME"
app="$HOME/.local/opt/Vantle.app"

# The indented block of the README that starts with the line $1 and ends
# with the first line matching $2, without its indentation.
readme_block() {
  awk -v first="$1" -v last="$2" '
    !inside && index($0, "    " first) == 1 { inside = 1 }
    inside { print substr($0, 5); if ($0 ~ last) exit }' "$readme"
}

# The road is read in order: the speech command that starting at login asks
# for is described before it.
speech_at="$(grep -n '^\*\*The speech command\.\*\*' "$readme" | cut -d: -f1)"
login_at="$(grep -n '^\*\*Start at login\*\*' "$readme" | cut -d: -f1)"
[ -n "$speech_at" ] && [ -n "$login_at" ] && [ "$speech_at" -lt "$login_at" ] ||
  fail "the README does not describe the speech command before starting at login"

"$cmake" --install "$build_dir" --prefix ~/.local/opt/Vantle.app >/dev/null
test -f "$app/Contents/Library/LaunchAgents/io.quorb.vantle.stenor.plist" || fail "no login definition installed"

# Registered in a shell that has the README's speech command set: the
# route keeps it for the agent it starts.
serve="$(readme_block "VANTLE_STENOR_ASR_COMMAND='/usr/bin/pocketsphinx" 'serve --standard-paths$')"
test -n "$serve" || fail "the README has no pocketsphinx serve command"
eval "${serve/serve --standard-paths/login-item register} >\"\$work/register.json\"" ||
  fail "login-item register: $(cat "$work/register.json")"
settings=~/.config/systemd/user/io.quorb.vantle.stenor.env
grep -qF "\"environmentFile\" : \"$settings\"" "$work/register.json" ||
  fail "login-item register names no settings file: $(cat "$work/register.json")"
grep -q '^VANTLE_STENOR_ASR_COMMAND="/usr/bin/pocketsphinx_continuous ' "$settings" ||
  fail "the settings file lacks the speech command"
"$app/bin/stenor" login-item status | grep -q '"status" : "enabled"' || fail "login-item status is not enabled"
"$app/bin/stenor" login-item unregister | grep -q '"status" : "not-registered"' || fail "login-item unregister"

export PATH="$app/bin:$PATH"
stenor install-launch-agent >/dev/null
unit=~/.config/systemd/user/io.quorb.vantle.stenor.service
test -f "$unit" || fail "install-launch-agent wrote no unit"
if [ -x /usr/bin/systemd-analyze ]; then
  systemd-analyze verify --user "$unit" || fail "systemd-analyze refuses the unit"
else
  echo "user road: systemd-analyze is not installed; the unit is not verified"
fi
stenor uninstall-launch-agent >/dev/null
test ! -e "$unit" || fail "uninstall-launch-agent left the unit"

if [ -z "${DISPLAY:-}" ] || [ -z "${VANTLE_TEST_PULSE_SERVER:-}" ]; then
  echo "user road: no display or sound server; the agent is not started"
  exit 0
fi
export PULSE_SERVER="$VANTLE_TEST_PULSE_SERVER"
status=~/.local/share/Vantle/Stenor/status
mkdir -p "$status"
readme_block '{"version": 1,' '}}}$' >~/.local/share/Vantle/trigger-state.json
source_name="$(pactl list short sources | awk 'NR == 1 { print $2 }')"
test -n "$source_name" || fail "pactl lists no source"
echo "{\"deviceId\": \"$source_name\"}" >"$status/audio-input.json"
# In this shell, so that $! is the agent itself.
eval "$serve >\"$work/agent.out\" 2>\"$work/agent.err\" &"
pids+=($!)
for _ in $(seq 300); do
  if grep -q '"stage":"hotkey-listening"' "$status/events.jsonl" 2>/dev/null; then
    grep -q 'Dictation hotkey Ctrl+Alt+Shift+F11 registered' "$status/events.jsonl" || fail "another hot key was registered"
    stenor agent-status >/dev/null
    echo "user road: the agent holds the README's hot key"
    exit 0
  fi
  sleep 0.1
done
cat "$work/agent.err" >&2
fail "the agent did not take the hot key"
