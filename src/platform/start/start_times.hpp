#pragma once
// Where the start's time goes: with KESTRUNE_START_TIMES set, each mark prints the time since the
// process was started (exec, to the kernel's clock tick) and since the mark before it to stderr.
namespace kestrune::platform {

void start_mark(const char* what);

}  // namespace kestrune::platform
