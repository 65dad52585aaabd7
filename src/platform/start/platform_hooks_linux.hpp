#pragma once
// Fills the process-wide hooks with this platform's functions: the second decoder, making and
// resolving file-identity tokens, and the lowering of a worker thread's priority. Called once at
// start-up, before any worker exists.
namespace kestrune::platform {

void install_platform_hooks();

// Lowers the calling thread's scheduling priority by five nice steps (capped at 19); 0 or errno.
int lower_calling_thread_priority();
// Lowers every thread of the process named `name` to the lowest nice value (19); how many it lowered.
int lower_named_threads(const char* name);

}  // namespace kestrune::platform
