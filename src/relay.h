// The front end: reads the command line, admits only piped input, echoes every
// line to standard output and hands the text to sender tasks, then waits for
// every post to end.
#pragma once

namespace pipehook {

// True when standard input is a pipe or a named FIFO.
bool isStdin();

// Everything the program does; returns its exit status (or ends the process
// itself after a help request, a command-line error or a refused input).
int runPipehook(int argc, char** argv);

} // namespace pipehook
