#!/bin/sh
# Makes the short-file corpus that `kestrune-bench --workers 1 DIR` times: 113 music-like files of
# 2 to 6 minutes (some 7 hours together) in the containers a music folder holds (FLAC, MP3, WAV,
# Ogg Vorbis, Opus, AAC in M4A, WavPack), at 44.1 and 48 kHz, each a pulse of pink noise at its own
# tempo over a two-note chord. The same files every time, so that two builds can be timed on them.
#
# Usage: make_corpus.sh DIR   (needs the ffmpeg command line; some 2 minutes on one core)
set -eu
dir=${1:?usage: make_corpus.sh DIR}
mkdir -p "$dir"
i=0
while [ "$i" -lt 113 ]; do
    seconds=$((120 + (i * 37) % 241))
    rate=44100
    [ $((i % 5)) -eq 4 ] && rate=48000
    # The pulse's rate in Hz: 70 to 179 BPM.
    bpm=$((70 + (i * 23) % 110))
    hz=$(awk "BEGIN { printf \"%.4f\", $bpm / 60 }")
    low=$((110 + (i * 13) % 110))
    high=$((low * 3 / 2))
    case $((i % 7)) in
    0) ext=flac codec="-c:a flac -sample_fmt s16" ;;
    1) ext=mp3 codec="-c:a libmp3lame -b:a 192k" ;;
    2) ext=wav codec="-c:a pcm_s16le" ;;
    3) ext=ogg codec="-c:a libvorbis -q:a 5" ;;
    4) ext=opus codec="-c:a libopus -b:a 128k" ;;
    5) ext=m4a codec="-c:a aac -b:a 192k" ;;
    *) ext=wv codec="-c:a wavpack" ;;
    esac
    [ "$ext" = opus ] && rate=48000
    out=$(printf '%s/%03d.%s' "$dir" "$i" "$ext")
    if [ ! -s "$out" ]; then
        # shellcheck disable=SC2086  # the codec's options are words of their own
        ffmpeg -nostdin -v error -y \
            -f lavfi -i "anoisesrc=c=pink:r=$rate:a=0.4:s=$((i + 1)):d=$seconds" \
            -f lavfi -i "sine=f=$low:r=$rate:d=$seconds" \
            -f lavfi -i "sine=f=$high:r=$rate:d=$seconds" \
            -filter_complex "[0]aformat=channel_layouts=stereo,apulsator=mode=sine:hz=$hz:amount=1:offset_r=0[p];[p][1][2]amix=inputs=3,aformat=channel_layouts=stereo" \
            $codec "$out"
    fi
    i=$((i + 1))
done
echo "$i files in $dir"
