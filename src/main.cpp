/*
 * Passes the command line to runPipehook, whose result becomes the exit status.
 */
#include "relay.h"

int main(int argc, char** argv) { return pipehook::runPipehook(argc, argv); }
