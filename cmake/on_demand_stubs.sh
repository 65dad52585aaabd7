#!/bin/sh
# Writes the stand-ins of cmake/LibrariesOnDemand.cmake: for each function that the given shared
# libraries export, a stand-in of that name, and the tables that name the functions and libraries.
#   on_demand_stubs.sh OUT.cpp NM OBJDUMP LIBRARY...
set -eu
out=$1 nm=$2 objdump=$3
shift 3
tmp="$out.new"
{
    echo '// Made by cmake/on_demand_stubs.sh: a stand-in for each function of the libraries loaded on first'
    echo '// use, and the tables that name them.'
    echo '#include <cstddef>'
    echo
    echo 'extern "C" {'
    echo "void* kestrune_on_demand_handles[$#];"
    echo 'extern const char* const kestrune_on_demand_libraries[] = {'
    for library in "$@"; do
        soname=$("$objdump" -p "$library" | awk '$1 == "SONAME" { print $2 }')
        [ -n "$soname" ] || { echo "on_demand_stubs: no library name in $library" >&2; exit 1; }
        echo "    \"$soname\","
    done
    echo '};'
} >"$tmp"
# Functions only ("T", and "i" for those the loader picks per processor), each once, the first
# library that exports it its owner. A variable of these libraries has no stand-in, so a use of
# one fails to link rather than to run.
index=0
for library in "$@"; do
    "$nm" -D --defined-only "$library" | awk -v lib="$index" '$2 == "T" || $2 == "i" { sub(/@.*/, "", $3); print lib, $3 }'
    index=$((index + 1))
done | awk '!seen[$2]++' >"$tmp.symbols"
count=$(wc -l <"$tmp.symbols")
{
    # The names as one text and where each starts in it: a table of addresses would cost the
    # loader a relocation per function at every start.
    echo "extern const char kestrune_on_demand_names[] ="
    awk '{ printf "    \"%s\\0\"\n", $2 }' "$tmp.symbols"
    echo "    ;"
    echo "extern const unsigned kestrune_on_demand_name_at[] = {"
    awk '{ printf "%d,", at; at += length($2) + 1 } END { print "" }' "$tmp.symbols"
    echo "};"
    echo "extern const unsigned char kestrune_on_demand_library_of[] = {"
    awk '{ printf "%s,", $1 } END { print "" }' "$tmp.symbols"
    echo "};"
    echo "void* kestrune_on_demand_slots[$count];"
    echo "}"
    echo
    # A stand-in jumps to its function once that is known; before, it hands its number to the
    # loader (kestrune_on_demand_first_call keeps the arguments' registers meanwhile).
    # printf, not echo: a shell's echo may read the backslashes of the macro's arguments.
    printf '%s\n' \
        'asm(R"(' \
        '    .text' \
        '    .macro kestrune_stub name, index' \
        '    .globl \name' \
        '    .hidden \name' \
        '    .type \name, @function' \
        '\name:' \
        '    movq kestrune_on_demand_slots+\index*8(%rip), %r11' \
        '    testq %r11, %r11' \
        '    jz 1f' \
        '    jmpq *%r11' \
        '1:  pushq $\index' \
        '    jmp kestrune_on_demand_first_call' \
        '    .size \name, .-\name' \
        '    .endm'
    awk '{ printf "    kestrune_stub %s, %d\n", $2, NR - 1 }' "$tmp.symbols"
    echo ')");'
} >>"$tmp"
rm -f "$tmp.symbols"
mv "$tmp" "$out"
