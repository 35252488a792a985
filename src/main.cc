/*
 * Hands the arguments to the command line; its result becomes the exit status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return kestrel::cli::run(argc, argv); }
