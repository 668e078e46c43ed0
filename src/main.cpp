/*
 * Hands the arguments to the library; its result becomes the exit status.
 */
#include "lib/lib.hpp"

int main(int argc, char** argv) { return morrowdesk::lib::run(argc, argv); }
