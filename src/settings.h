// The process-wide values shared by the relay and the sender: the three
// settings, written once while the command line is read and read-only after,
// and `wg`, the count of sender tasks in flight.
#pragma once

#include <string>

#include "wait_group.h"

namespace pipehook {

extern std::string webhookURL;
extern bool oneLine;
extern bool verboseMode;

extern WaitGroup wg;

} // namespace pipehook
