// The Linux release binaries (cross-built with zig for glibc 2.17) link this file. Their
// only caller of dladdr is libunwind's unw_get_proc_name, which nothing in the tool
// calls: stack traces are named with backtrace_symbols (frame_names_linux.cpp). glibc
// before 2.34 keeps dladdr in libdl, a library the loader would map at every start for
// it, so the binary answers it itself: no information, as for an address in no object.
#include <dlfcn.h>

extern "C" int dladdr(const void* /*address*/, Dl_info* /*info*/) {
    return 0;
}
