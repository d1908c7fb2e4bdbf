// Host names to addresses, without blocking the event loop.
//
// getaddrinfo may wait for a name server for many seconds, so it runs on
// helper threads, at most `maxLookupThreads` at a time with further names
// queued, and each answer comes back to the loop through EventLoop::post().
// An address literal ("127.0.0.1", "::1", "fe80::1%eth0") is read at once
// (AI_NUMERICHOST) without a thread. Lookups of a name under way are shared,
// whatever the ports asked for: the port goes into the addresses afterwards.
// Successful answers are kept for `cacheLifetime`; failures are not, so that
// a name server that failed once is asked again by the next post.
//
// Callers wait with a time limit of their own (a post's limit covers lookup
// and connection together) and cancel their interest when it passes. A
// getaddrinfo call cannot be cut short, so its thread is detached and runs
// on; everything it touches after the call (the queue, the way back to the
// loop) lives in a state that the thread holds a shared_ptr to, and which
// forgets the loop when this object is destroyed. Neither destroying this
// object nor ending the process waits for a name server.
//
// Names (as opposed to literals) are looked up with AI_ADDRCONFIG, so a host
// without IPv6 addresses asks for no AAAA records and gets no addresses it
// could not reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace pipehook {

class EventLoop;

// One address to connect to, port included.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  void setPort(uint16_t port);
  // "192.0.2.1:443" or "[2001:db8::1]:443", for messages.
  std::string text() const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct LookupResult {
  // 0, or the EAI_ code of getaddrinfo's failure.
  int error = 0;
  // Why it failed, for messages ("Name or service not known"); empty when
  // it did not.
  std::string failure;
  // In getaddrinfo's order, which ranks them as RFC 6724 says.
  std::vector<SocketAddress> addresses;
};

class NameLookup {
public:
  using LookupId = uint64_t; // never 0
  using Callback = std::function<void(const LookupResult&)>;
  // What looks up a name on a lookup thread, addresses with port 0: by
  // default getaddrinfo; tests give their own to count or hold lookups.
  using Resolver = std::function<LookupResult(const std::string& host)>;

  static constexpr int maxLookupThreads = 8;
  static constexpr std::chrono::seconds cacheLifetime{60};

  // All calls on `loop`'s thread; `loop` outlives this object.
  explicit NameLookup(EventLoop& loop, Resolver resolver = {});
  // Cancels every lookup: no callback runs after this.
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Looks up `host` (a name, or an address literal without brackets) and
  // calls `callback` once on the loop's thread with its addresses for
  // `port`: always from a later round, never from inside this call.
  LookupId lookup(const std::string& host, uint16_t port, Callback callback);
  // The callback of `id` never runs after this; unknown or finished ids are
  // ignored. A getaddrinfo under way runs on and still fills the cache.
  void cancel(LookupId id);

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace pipehook
