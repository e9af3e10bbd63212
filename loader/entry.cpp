// The loader image's own entry point. No C runtime start-up runs before it: the system
// calls it with nothing on the stack to read, and the launch sequence ends the process.
#include "loader/launch.h"

extern "C" void WINAPI LoaderEntry() {
    RunLaunchSequence();
}
