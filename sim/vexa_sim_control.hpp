// `vexa-sim --control PORT`: serves boards to test programs that cannot
// open a pseudo-terminal themselves (the Windows test suite under wine).
#pragma once

namespace vexa::sim {

// Runs the control server until SIGINT or SIGTERM; argv as given to
// vexa-sim, starting with "--control".  Returns the exit status.
int control_main(int argc, char** argv);

}  // namespace vexa::sim
