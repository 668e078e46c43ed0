#pragma once
// Process start-up: decides the run, installs logging, the bridge and the host, and runs the
// host's event loop until the application exits.
//
//   int main(int argc, char** argv) { return morrowdesk::lib::run(argc, argv); }

namespace morrowdesk::lib {

// Returns the process exit code.
int run(int argc, char** argv);

}  // namespace morrowdesk::lib
