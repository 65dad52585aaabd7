#!/usr/bin/env bash
# Writes the decode fuzzer's seeds into the folder given: a few hundred bytes to a few kilobytes of
# each container and codec that decoding meets, made with the ffmpeg command line. An encoder the
# local ffmpeg lacks only costs its seed.
set -uo pipefail
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.1" -ac 1 "$tmp/src.wav" || exit 0
enc() { local name=$1; shift; ffmpeg -nostdin -v error -y -i "$tmp/src.wav" "$@" "$out/$name" || rm -f "$out/$name"; }
enc s16.wav -c:a pcm_s16le
enc u8.wav -c:a pcm_u8
enc f64.wav -c:a pcm_f64le
enc s24.aiff -c:a pcm_s24be
enc x.caf -c:a alac
enc x.flac -c:a flac
enc x.mp3 -c:a libmp3lame -b:a 32k
enc x.mp2 -c:a mp2 -b:a 32k
enc aac.m4a -c:a aac -b:a 16k
enc alac.m4a -c:a alac
enc x.ogg -c:a libvorbis
enc x.opus -c:a libopus -b:a 16k -ar 48000
enc x.webm -c:a libopus -b:a 16k -ar 48000
enc x.mka -c:a pcm_s16le
enc x.wma -c:a wmav2
enc x.ac3 -c:a ac3 -ar 32000
enc x.au -c:a pcm_mulaw
enc x.avi -c:a pcm_s16le
enc x.ts -c:a mp2 -ar 32000
enc x.adts -c:a aac -b:a 16k -f adts
# An ASF header whose reader keeps asking for bytes past the end of the file (found by this fuzzer):
# every decode of it must stay quick.
base64 -d <<'SEED' | gunzip > "$out/asf-reads-past-end.wma"
H4sIAAAAAAACAzNQ21Tal3ZecNlNhlUMSedy3jEygAErEDMyLbyzusd95XnBvicMB3gUglMzGLCDBXxQRoPd1Xsb5zJCDWE40PsG
wuwQBlMyPBBxJpBSHghm+MLIsJV5f7weyJ7HEHv0oPoFL11evQsk/gwizgYWdVhy4RL740uC0z8wLDgZtyIgBSh2fn6gE8ul7cfz
//6r4P98oLT/2bXj77U2PrDZwK71WDuPd2t/xNfDzz7Nrt2bN2WGk8aiLo2FHAwmU5ZqeqrMBXn1psokPwWGCr9RMApGweAFDKNg
FIyCUUAlAAB5opiJAAkAAA==
SEED
exit 0
