#!/usr/bin/env bash
# The agent's resident memory over many hot-key dictations of real length,
# beside the same agent over as many short ones. Built by hand, not run by
# CI: `cmake --build build --target stenor paste-target`, then
#
#   bench/capture/dictation_memory.sh [DICTATIONS]        (default 12)
#   bench/cpu_load.py -- bench/capture/dictation_memory.sh  (under load)
#
# As scripts/demo does, in a private display (Xvfb) and a private user-mode
# PulseAudio, `stenor serve` holds a hold-to-talk shortcut; each dictation
# holds it through XTest while a recording plays into a sink whose monitor
# is the agent's microphone, and lets go. pocketsphinx is the speech
# command. The long run plays the five LibriVox readings in turn (3 to 7 s
# each); the peer run, a fresh agent in a fresh home, plays their first
# 0.6 s, the length of the soak test's dictations. After each dictation has
# ended (on the status channel) the agent's VmRSS is read. Printed: every
# reading, and per run the growth per dictation from the second dictation
# on (least squares, and last minus second), the first being the warm-up.
# Every process the script starts is stopped by its id at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dictations="${1:-12}"
agent="$root/build/bin/stenor"
target="$root/build/bin/fakes/paste-target"
readings=/usr/share/pocketsphinx/test/data/librivox
for needed in "$agent" "$target" /usr/bin/pocketsphinx_continuous "$readings/transcription"; do
  [ -e "$needed" ] || { echo "dictation_memory: $needed is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  # Last started first: the sound server outlives its clients.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# await DESCRIPTION COMMAND...: waits up to 60 s until COMMAND succeeds.
await() {
  local what="$1"; shift
  for _ in $(seq 600); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "dictation_memory: $what did not happen" >&2
  exit 1
}
# count_at_least N PATTERN FILE: FILE has at least N lines matching PATTERN.
count_at_least() { [ "$(grep -cE "$2" "$3" 2>/dev/null || true)" -ge "$1" ]; }
resident_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
await "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -n 1 "$work/display")"
mkdir -m 0700 "$work/pulse"
XDG_RUNTIME_DIR="$work/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=true \
  --load="module-null-sink sink_name=bench_speaker rate=16000 channels=1" \
  --load="module-remap-source master=bench_speaker.monitor source_name=bench_microphone rate=16000 channels=1" \
  --load=module-native-protocol-unix >"$work/pulse.log" 2>&1 &
pids+=($!)
await "PulseAudio" test -S "$work/pulse/pulse/native"
export PULSE_SERVER="unix:$work/pulse/pulse/native"
# Quiet between words, as a microphone hears.
pacat --device=bench_speaker --rate=16000 --channels=1 --format=s16le </dev/zero &
pids+=($!)

"$target" --name Notes >"$work/target.out" 2>&1 &
pids+=($!)
await "the text client" grep -q ready "$work/target.out"

mapfile -t recordings < <(ls "$readings"/*.wav)
mkdir "$work/short"
for recording in "${recordings[@]}"; do sox "$recording" "$work/short/$(basename "$recording")" trim 0 0.6; done

# run LABEL FOLDER: a fresh agent in a fresh home dictates every recording
# of FOLDER in turn, $dictations times; prints "LABEL i seconds KiB" lines.
run() {
  local label="$1" folder="$2" home="$work/$1"
  local status="$home/data/Vantle/Stenor/status"
  mkdir -p "$home/home" "$home/data" "$home/state" "$home/cache" "$home/config" "$status"
  mkdir -m 0700 "$home/runtime"
  echo '{"deviceId":"bench_microphone"}' >"$status/audio-input.json"
  cat >"$home/data/Vantle/trigger-state.json" <<'EOF'
{"version": 1, "settings": {"captureMode": "hold",
 "hotkey": {"label": "⌃⌥⇧F11", "keyCode": 103, "modifiers": ["ctrl", "option", "shift"]}}}
EOF
  HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
    XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime" \
    VANTLE_STENOR_ASR_COMMAND="/usr/bin/pocketsphinx_continuous -infile {audio} -logfn /dev/null > {output}" \
    VANTLE_STENOR_ASR_RUNTIME_ID=whisper.cpp VANTLE_STENOR_ASR_MODEL_ID=pocketsphinx-en-us \
    "$agent" serve --standard-paths >"$home/agent.out" 2>"$home/agent.err" &
  local pid=$!
  pids+=("$pid")
  await "the $label agent's hot key" grep -q '"stage":"hotkey-listening"' "$status/events.jsonl"
  local i recording
  for i in $(seq "$dictations"); do
    recording="$folder/$(basename "${recordings[$(((i - 1) % ${#recordings[@]}))]}")"
    xdotool keydown ctrl+alt+shift+F11
    await "recording $i" count_at_least "$i" '"stage":"recording"' "$status/events.jsonl"
    paplay --device=bench_speaker "$recording"
    xdotool keyup F11 shift alt ctrl
    await "the end of dictation $i" count_at_least "$i" '"stage":"(completed|failed|nothing-heard|canceled)"' \
      "$status/events.jsonl"
    echo "$label $i $(soxi -D "$recording") $(resident_kib "$pid")"
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$label ended: $(grep -cE '"stage":"completed"' "$status/events.jsonl") completed of $dictations" >&2
}

echo "# $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
run short "$work/short" | tee "$work/short.txt"
run long "$readings" | tee "$work/long.txt"
echo "# load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/short.txt" "$work/long.txt" <<'EOF'
import sys
print("| run | dictations | audio s each (mean) | RSS after 1st | after 2nd | after last | growth per dictation, fit | last − 2nd per dictation |")
print("|---|---|---|---|---|---|---|---|")
for path in sys.argv[1:]:
    rows = [line.split() for line in open(path) if line.strip()]
    label = rows[0][0]
    seconds = [float(r[2]) for r in rows]
    kib = [int(r[3]) for r in rows]
    xs, ys = list(range(2, len(kib) + 1)), kib[1:]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    span = (kib[-1] - kib[1]) / (len(kib) - 2)
    print(f"| {label} | {len(kib)} | {sum(seconds) / len(seconds):.2f} | {kib[0]} KiB | {kib[1]} KiB | {kib[-1]} KiB "
          f"| {slope:.0f} KiB | {span:.0f} KiB |")
EOF
