#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each from its seed corpus and the inputs that
# once broke it (fuzz/regressions/NAME). A crash, a leak or an input that takes over 10 s fails the
# run. By default each target makes a fixed number of runs from a fixed seed, so a run that passes
# here passes in CI too; FUZZ_SECONDS=N explores for N seconds per target from a random seed instead.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
sources=(fuzz/*.cpp)
[ ${#sources[@]} -eq 0 ] && exit 0

cmake --preset fuzz >/dev/null
# Only the fuzzers: the program and the other tools are not built for coverage.
cmake --build --preset fuzz -j "$(nproc)" --target fuzzers

# run_fuzzer NAME RUNS SEED_COMMAND...: the seed command fills the corpus folder given as its
# last argument before the run. `timeout=S run_fuzzer ...` allows one input S seconds (10).
run_fuzzer() {
  local name=$1 runs=$2; shift 2
  local corpus=build/fuzz/corpus/$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  if [ $# -gt 0 ]; then "$@" "$corpus"; fi
  local regressions=fuzz/regressions/$name limit
  [ -d "$regressions" ] || regressions=
  if [ -n "${FUZZ_SECONDS:-}" ]; then
    limit=(-max_total_time="$FUZZ_SECONDS")
    echo "fuzzing $name for ${FUZZ_SECONDS}s from $(find "$corpus" $regressions -type f | wc -l) inputs"
  else
    limit=(-runs="$runs" -seed=1)
    echo "fuzzing $name for $runs runs from $(find "$corpus" $regressions -type f | wc -l) inputs"
  fi
  local log=build/fuzz/$name.log status=0
  "build/fuzz/fuzz/$name" "${limit[@]}" -timeout="${timeout:-10}" -rss_limit_mb=4096 \
    -artifact_prefix="build/fuzz/$name-" -print_final_stats=1 "$corpus" $regressions >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    # The whole report from the sanitizer's first line, with the stacks that say where it broke.
    sed -n '/ERROR: \|==ERROR\|Direct leak\|deadly signal\|timeout/,$p' "$log" | head -n 300
  else
    tail -n 8 "$log"
  fi
  return "$status"
}

# One line per fuzz target, added by the area that owns it.
run_fuzzer tag_names 300000 bash -c 'i=0; for n in "Song [8A 128].mp3" "8A 128 - Song.flac" "=cmd, \"x\".wav" "Song [8A 126.25]" ".hidden"; do i=$((i+1)); printf "\xE1\x2f%s" "$n" > "$0/seed$i"; done'
run_fuzzer cache_entry_fuzz 200000 bash -c 'cmake --preset release >/dev/null && cmake --build --preset release --target kestrune_cache_seeds >/dev/null && build/release/tools/cache_bench/kestrune_cache_seeds "$0"'
# One input is decoded under every extension, by both decoders: each an FFmpeg probe, which for a
# damaged header can scan for a while. Under the sanitizers such an input passes 10 s without hanging.
timeout=60 run_fuzzer decode_fuzz 1500 fuzz/decode_seeds.sh
run_fuzzer draw_list_fuzz 30000 bash -c 'printf "\x30\x00\x01\x05\x01\x05\x01\x14\x01\x0a\x01\x03\x01\x01\x04\x01\x02\x01\x00\x01\x01\x01\x00\x01\x00\x01\x01\x01\x02\x01\x01\x07\x01\x01\x02\x01\x02\x01\x10\x01\x10\x01\x04\x00\x01\x01\x03\x00\x01\x04\x03\x01\x01\x01\x01\x01\x09\x01\x09\x01\x08" > "$0/layer-rect-path"'
run_fuzzer settings_fuzz 100000 bash -c 'printf "{\"tempoRange\": \"r70to140\", \"tag\": {\"bpm\": false}, \"window\": [1, 2, 300, 400, true]}" > "$0/seed1"; printf "[\"automatic\", \"camelot\", {\"dark\": null}]" > "$0/seed2"'
run_fuzzer saved_list_fuzz 100000 bash -c 'printf "{\"version\":1,\"files\":[{\"path\":\"/a.wav\",\"bookmark\":\"/|00|ab\",\"tempoFactor\":0.5,\"selected\":true}]}" > "$0/seed1"; printf "{\"version\":1,\"files\":[{\"path\":\"/b.wav\",\"tag\":{\"after\":\"8A 120\",\"extension\":true}}]}" > "$0/seed2"'
run_fuzzer table_export_fuzz 100000 bash -c 'printf "Mix, final.wav\0=cmd.wav\0-5" > "$0/seed1"'
run_fuzzer json_fuzz 40000 bash -c 'printf "{\"a\":[1,-2,3.5,1e400,\"x\\\\u00e9\",null,true],\"a\":{\"b\":-0.0}}" > "$0/seed1"; printf "TWFu\r\nIGlz=" > "$0/seed2"'
run_fuzzer appcast_fuzz 30000 bash -c 'printf "<rss><channel><item><title>1.2</title><sparkle:version>120</sparkle:version><sparkle:shortVersionString>1.2 &amp; more</sparkle:shortVersionString><description><![CDATA[<p>Fixes</p>]]></description><enclosure url=\"https://example.org/k?a=1&amp;b=2\" sparkle:os=\"linux\" sparkle:edSignature=\"QUJD\"/></item><item><sparkle:version>+7</sparkle:version><enclosure url=\"u\" sparkle:edSignature=\"\"></item></channel></rss>" > "$0/seed1"; printf "1.0 beta\0<b>notes</b> & \"more\"\0https://example.org/x?y=1&z=2\0QUJD==" > "$0/seed2"'
run_fuzzer update_channel_fuzz 3000 bash -c 'printf "{\"values\":{\"channel\":\"Dev\",\"other\":\"x\\\\u00e9\"},\"extra\":[1]}" > "$0/seed1"; printf "{\"values\":{\"a\":\"1\",\"a\":\"2\"}}  Alpha " > "$0/seed2"'
run_fuzzer hand_over_fuzz 50000 bash -c 'printf "/home/u/Music/a.wav\0\0relative/b c.flac\0" > "$0/seed1"; printf "wayland-token\0startup-id_TIME123" > "$0/seed2"'
run_fuzzer stem_status_fuzz 100000 bash -c 'printf "missing 1900000000\nstep x\n" > "$0/seed1"; printf " ready \r\n" > "$0/seed2"'
run_fuzzer desktop_entry_fuzz 50000 bash -c 'printf "/opt/My %%Apps/kestrune\0--open\0a \"b\" \\$c\\\\d\0" > "$0/seed1"; printf "Kestrune \\\\s name" > "$0/seed2"'
run_fuzzer launch_options_fuzz 40000 bash -c 'printf -- "--after-update\0+123\0--installed\0a.wav\0--\0--b" > "$0/seed1"; printf -- "--snapshot\0out.png\0table-compact\0light\01200x800\0x.wav" > "$0/seed2"; printf -- "http://127.0.0.1:9/\0 2.5 \0 10, 20\0+42\0-h" > "$0/seed3"'
run_fuzzer user_dirs_fuzz 40000 bash -c 'printf "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"\$HOME/Downloads\"\nXDG_DOWNLOAD_DIR=\"/mnt/d l\"\nXDG_DOWNLOAD_DIR=\"\$HOMEx\"\n" > "$0/seed1"'
run_fuzzer file_bookmark_fuzz 40000 bash -c 'printf "/media/u/Disk|+1a2B|00112233445566778899aabbccddeeff|x" > "$0/seed1"; printf "/home/u/.local/share/Trash/files/a.wav" > "$0/seed2"; printf "/mnt//.Trash-1000/x" > "$0/seed3"'
run_fuzzer uninstall_record_fuzz 1000 bash -c 'printf "DisplayName=Kestrune\nKestruneBuild=+17\nKestruneSize=20\nKestruneSha256=abc\nOther=a\\\\\\\\b\\\\nc\n=bad\nnoequals\n" > "$0/seed1"'
run_fuzzer association_entry_fuzz 30000 bash -c 'printf "/opt/My %%Apps/kes trune\0/home/u/.local/share/Kestrune/Kestrune.png" > "$0/seed1"; printf "Xft.dpi:\t144\n! a comment\n  Xft.dpi : 1e3\n" > "$0/seed2"'
run_fuzzer instance_server_fuzz 3000 bash -c 'printf "KROP\x05\x00\x00\x00/a\0b/" > "$0/seed1"; printf "KRAC\x03\x00\x00\x00t\0s" > "$0/seed2"; printf "KRCL\x00\x00\x00\x00" > "$0/seed3"; printf "KRST\x00\x00\x00\x01" > "$0/seed4"; printf "XXXX\x00\x00\x00\x01" > "$0/seed5"'
run_fuzzer release_notes_fuzz 30000 bash -c 'printf "<h3>New</h3><ul><li>Faster &amp; &lt;better&gt;</li></ul><p>Line<br>two &quot;x&#39;</p>" > "$0/seed1"'
