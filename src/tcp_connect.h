// A TCP connection to the first of a host's addresses that answers, set up
// on the event loop.
//
// The order follows RFC 8305 ("happy eyeballs") in a reduced form. The
// family of the first address, as getaddrinfo ranked them, goes first; its
// addresses are tried one after another, the next when the one before has
// failed. Where the list holds the other family too, its addresses start in
// the same way `familyStagger` (300 ms) after the first attempt, if no connection
// stands by then, or at once when the first family has run out. The first
// connection to complete wins and every other attempt is closed. An address
// that never answers (its SYNs dropped) holds its family until the deadline:
// waiting on it is cheaper than guessing when to give up on it, and the
// other family is still tried meanwhile.
//
// Sockets are non-blocking and close-on-exec, with TCP_NODELAY (requests
// are written whole, so Nagle's delay could only hold back their last
// segment) and keep-alive probes after 30 s idle and every 30 s, so that a
// kept connection whose peer has vanished is found out while it idles.
//
// The outcome tells a descriptor shortage (EMFILE, ENFILE) apart from a
// host that cannot be reached: nothing left the process then, and the post
// can go out again once another connection gives its descriptor back.
#pragma once

#include "event_loop.h"
#include "name_lookup.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace pipehook {

enum class ConnectOutcome {
  Connected,
  // Every address refused or could not be reached.
  Unreachable,
  // The deadline came with no connection standing.
  TimedOut,
  // Some address could not be tried for want of a descriptor, and none of
  // those tried connected: no packet of this connection left the process.
  NoDescriptor,
};

struct ConnectResult {
  ConnectOutcome outcome = ConnectOutcome::Unreachable;
  // The connected socket, now the caller's (no longer watched by the
  // loop); -1 unless Connected.
  int fd = -1;
  SocketAddress peer; // the address connected to
  uint16_t localPort = 0;
  // The errno of the last address that failed, for messages; 0 if none did.
  int lastError = 0;
};

struct TcpConnectOptions {
  // How long the first family has the field to itself.
  std::chrono::milliseconds familyStagger{300};
  // Opens a socket as socket(2) does, which it is when empty. Tests put
  // their own in to see which addresses are tried in which order, or to run
  // out of descriptors.
  std::function<int(int domain, int type, int protocol)> openSocket;
};

class TcpConnect {
public:
  using Clock = EventLoop::Clock;
  using Callback = std::function<void(ConnectResult)>;
  using Options = TcpConnectOptions;

  // Starts connecting on `loop` (whose thread makes every call here) to
  // `addresses`, in their order, giving up at `deadline`. `done` runs once,
  // on the loop's thread and never from inside this constructor, unless the
  // attempt is cancelled first; it may destroy this object.
  TcpConnect(EventLoop& loop, std::vector<SocketAddress> addresses, Clock::time_point deadline,
             Callback done, Options options = {});
  // Cancels what is under way.
  ~TcpConnect();
  TcpConnect(const TcpConnect&) = delete;
  TcpConnect& operator=(const TcpConnect&) = delete;

  // Closes every socket under way; `done` never runs after this.
  void cancel();

private:
  // The addresses of one family, tried one at a time.
  struct Family {
    std::vector<SocketAddress> addresses;
    size_t next = 0; // the address to try next
    int fd = -1; // the attempt under way
    SocketAddress trying;
    bool started = false;
  };

  void begin();
  void startFamily(Family& family);
  void tryNext(Family& family);
  void ranOut(Family& family);
  void onReady(Family& family);
  void closeAttempt(Family& family);
  void connected(Family& family);
  void finish(ConnectResult result);
  Family& other(Family& family) { return &family == &first_ ? second_ : first_; }

  EventLoop& loop_;
  Clock::time_point deadline_;
  Callback done_;
  Options options_;
  Family first_; // the family of the first address
  Family second_; // the other one, possibly empty
  EventLoop::TimerId beginTimer_ = 0;
  EventLoop::TimerId staggerTimer_ = 0;
  EventLoop::TimerId deadlineTimer_ = 0;
  // The outcome waits for a timer of its own, so that `done` always runs
  // from the loop with nothing of this object used after it.
  EventLoop::TimerId reportTimer_ = 0;
  ConnectResult result_;
  bool shortOfDescriptors_ = false;
  int lastError_ = 0;
};

} // namespace pipehook
