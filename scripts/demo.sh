#!/usr/bin/env bash
# The demo: mixes a short scene from Debian's sonic-pi-samples (44.1 kHz FLAC loops and
# hits) and sound-theme-freedesktop (48 kHz Ogg Vorbis voices naming the speakers) into
# a 48 kHz 5.1 file and a 48 kHz stereo file in out/, with pendrel-mix. Without those
# packages it says so and mixes the same scene from signals it generates.
# Usage: scripts/demo.sh            (after a build in build/, as scripts/run.sh does)
#        PENDREL_BUILD=DIR scripts/demo.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${PENDREL_BUILD:-$top/build}/bin
mix=$bin/pendrel-mix
if [ ! -x "$mix" ]; then
  echo "demo: $mix is missing: build first (scripts/run.sh builds and runs the demo;" \
       "the tools need libsndfile1-dev)" >&2
  exit 1
fi
out=$top/out
mkdir -p "$out"

# An installed file of a package, found through dpkg's own list of its files.
package_file() {
  dpkg -L "$1" 2>/dev/null | grep -m1 "/$2\$" || true
}

samples=(loop_amen.flac ambi_drone.flac elec_bell.flac bd_808.flac)
voices=(audio-channel-front-left.oga audio-channel-front-center.oga audio-channel-front-right.oga
        audio-channel-rear-right.oga audio-channel-rear-left.oga)
declare -A file
missing=()
for name in "${samples[@]}"; do
  file[$name]=$(package_file sonic-pi-samples "$name")
  [ -n "${file[$name]}" ] || missing+=(sonic-pi-samples)
done
for name in "${voices[@]}"; do
  file[$name]=$(package_file sound-theme-freedesktop "$name")
  [ -n "${file[$name]}" ] || missing+=(sound-theme-freedesktop)
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "demo: mixing recordings from sonic-pi-samples and sound-theme-freedesktop"
else
  echo "demo: not installed: $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"
  echo "demo: (as root, scripts/bootstrap.sh --demo installs them); using generated signals instead"
  gen=$bin/pendrel-siggen
  signals=$out/demo-signals
  mkdir -p "$signals"
  # The same rates and channels as the recordings: 44.1 kHz stereo loops, mono hits,
  # 48 kHz mono "voices" (one to five rising bursts for the five speakers).
  "$gen" --rate 44100 --channels 2 --seconds 1.75 --level -3 beat "$signals/loop.wav"
  "$gen" --rate 44100 --channels 2 --seconds 4.4 --level -6 chord "$signals/drone.wav"
  "$gen" --rate 44100 --seconds 0.3 --level -6 sine:1320 "$signals/bell.wav"
  "$gen" --rate 44100 --seconds 0.5 --level -3 sine:55 "$signals/kick.wav"
  file[loop_amen.flac]=$signals/loop.wav
  file[ambi_drone.flac]=$signals/drone.wav
  file[elec_bell.flac]=$signals/bell.wav
  file[bd_808.flac]=$signals/kick.wav
  n=1
  for name in "${voices[@]}"; do
    "$gen" --rate 48000 --seconds 1.4 --level -3 "bursts:$n" "$signals/voice$n.wav"
    file[$name]=$signals/voice$n.wav
    n=$((n + 1))
  done
fi

# 5.1 in file order: front left and right (pair 1), centre and LFE (pair 2), rear
# left and right (pair 3). Every 44.1 kHz input is resampled to 48 kHz.
surround=$out/demo-5.1.flac
"$mix" --rate 48000 --channels 6 --length 12 -o "$surround" \
  "${file[ambi_drone.flac]}" --speakers 3 --loop --limit 12 --gain -8dB --fade-in 3 --fade-out 3 \
  "${file[loop_amen.flac]}" --speakers 1 --delay 1 --loop --limit 9 --gain -6dB --fade-in 0.5 --fade-out 2 \
  "${file[bd_808.flac]}" --speakers 2:right --delay 1 --gain -3dB \
  "${file[bd_808.flac]}" --speakers 2:right --delay 5.5 --gain -3dB \
  "${file[audio-channel-front-left.oga]}" --speakers 1:left --delay 2 \
  "${file[elec_bell.flac]}" --speakers 2:left --delay 3.2 --gain -6dB \
  "${file[audio-channel-front-center.oga]}" --speakers 2:left --delay 4 \
  "${file[audio-channel-front-right.oga]}" --speakers 1:right --delay 6 \
  "${file[elec_bell.flac]}" --speakers 3 --delay 7.2 --rate-factor 0.5 --gain -6dB \
  "${file[audio-channel-rear-right.oga]}" --speakers 3:right --delay 8 \
  "${file[audio-channel-rear-left.oga]}" --speakers 3:left --delay 10
echo

# The stereo file folds the 5.1 scene down, and pans the bells across the front.
stereo=$out/demo-stereo.flac
"$mix" --rate 48000 -o "$stereo" \
  "$surround" --downmix \
  "${file[elec_bell.flac]}" --delay 0.5 --pan -0.8 --gain -9dB \
  "${file[elec_bell.flac]}" --delay 11 --pan 0.8 --gain -9dB --fade-out 0.2
echo
echo "demo: wrote $surround (48 kHz 5.1) and $stereo (48 kHz stereo)"
