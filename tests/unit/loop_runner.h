// Running an event loop in a test until what it waits for has happened.
#pragma once

#include "event_loop.h"

#include <chrono>

namespace pipehook {

// Runs rounds until `done` holds or a generous hang bound passes (a fault
// then fails the test rather than hanging it), and says which.
template <class Done> bool runUntil(EventLoop& loop, Done done) {
  using namespace std::chrono_literals;
  for (auto limit = EventLoop::Clock::now() + 20s; !done() && EventLoop::Clock::now() < limit;)
    loop.runOnce(100ms);
  return done();
}

} // namespace pipehook
