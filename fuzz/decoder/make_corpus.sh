#!/bin/sh
# Regenerates the seed corpus: tiny files of every format the decoder takes.
set -eu
out=$(dirname "$0")/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -n -r 8000 -c 1 -b 16 "$tmp/s.wav" synth 0.05 sine 440
sox -n -r 8000 -c 2 -b 16 "$tmp/st.wav" synth 0.03 sine 440 sine 660
sox "$tmp/s.wav" -e floating-point -b 32 "$out/float.wav"
cp "$tmp/s.wav" "$out/pcm16.wav"
flac -s -f --no-padding --no-seektable -o "$out/tiny.flac" "$tmp/st.wav"
oggenc -Q -o "$out/tiny.ogg" "$tmp/s.wav"
lame --quiet -b 32 "$tmp/s.wav" "$out/cbr.mp3"
lame --quiet -V 9 --add-id3v2 --tt t "$tmp/st.wav" "$out/vbr_id3.mp3"
