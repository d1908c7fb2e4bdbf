#include "tcp_connect.h"

#include <cerrno>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pipehook {

namespace {

constexpr int keepAliveSeconds = 30; // both the idle time before probes and between them

// Options that only shape how the connection behaves once it stands; a
// refusal of one leaves a usable connection, so none is checked.
void setSocketOptions(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
}

ConnectResult endedAs(ConnectOutcome outcome) {
  ConnectResult result;
  result.outcome = outcome;
  return result;
}

uint16_t localPortOf(int fd) {
  SocketAddress local;
  local.length = sizeof local.storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0)
    return 0;
  return local.port();
}

} // namespace

TcpConnect::TcpConnect(EventLoop& loop, std::vector<SocketAddress> addresses,
                       Clock::time_point deadline, Callback done, Options options)
    : loop_(loop), deadline_(deadline), done_(std::move(done)), options_(std::move(options)) {
  if (!options_.openSocket)
    options_.openSocket = [](int domain, int type, int protocol) {
      return socket(domain, type, protocol);
    };
  for (const SocketAddress& address : addresses)
    (address.family() == addresses.front().family() ? first_ : second_)
        .addresses.push_back(address);
  // Nothing starts inside the constructor, so that `done` cannot run before
  // the caller holds this object.
  beginTimer_ = loop_.addTimer(Clock::now(), [this] {
    beginTimer_ = 0;
    begin();
  });
  deadlineTimer_ = loop_.addTimer(deadline_, [this] {
    deadlineTimer_ = 0;
    finish(endedAs(ConnectOutcome::TimedOut));
  });
}

TcpConnect::~TcpConnect() { cancel(); }

void TcpConnect::begin() {
  startFamily(first_);
  if (reportTimer_ == 0 && !second_.started && !second_.addresses.empty())
    staggerTimer_ = loop_.addTimer(Clock::now() + options_.familyStagger, [this] {
      staggerTimer_ = 0;
      startFamily(second_);
    });
}

void TcpConnect::startFamily(Family& family) {
  family.started = true;
  tryNext(family);
}

void TcpConnect::tryNext(Family& family) {
  while (family.next < family.addresses.size()) {
    const SocketAddress& address = family.addresses[family.next++];
    const int fd = options_.openSocket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                       IPPROTO_TCP);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // The family's other addresses would meet the same shortage.
        shortOfDescriptors_ = true;
        break;
      }
      lastError_ = errno; // no such family here (EAFNOSUPPORT), or the like
      continue;
    }
    setSocketOptions(fd);
    if ((connect(fd, address.raw(), address.length) == 0 || errno == EINPROGRESS) &&
        loop_.watch(fd, EventLoop::Writable, [this, &family](unsigned) { onReady(family); })) {
      family.fd = fd;
      family.trying = address;
      return;
    }
    lastError_ = errno;
    close(fd);
  }
  family.next = family.addresses.size();
  ranOut(family);
}

// `family` has no address left to try and no attempt under way.
void TcpConnect::ranOut(Family& family) {
  Family& rest = other(family);
  if (!rest.started && !rest.addresses.empty()) {
    loop_.cancelTimer(staggerTimer_);
    staggerTimer_ = 0;
    startFamily(rest);
  } else if (rest.fd < 0) {
    finish(
        endedAs(shortOfDescriptors_ ? ConnectOutcome::NoDescriptor : ConnectOutcome::Unreachable));
  }
}

void TcpConnect::onReady(Family& family) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(family.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  } else if (error == 0) {
    // Writable with no error should mean connected; the peer's address
    // settles it.
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    if (getpeername(family.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
      error = errno;
  }
  if (error == 0) {
    connected(family);
    return;
  }
  lastError_ = error;
  closeAttempt(family);
  tryNext(family);
}

void TcpConnect::connected(Family& family) {
  ConnectResult result = endedAs(ConnectOutcome::Connected);
  result.fd = family.fd;
  result.peer = family.trying;
  result.localPort = localPortOf(family.fd);
  loop_.forget(family.fd);
  family.fd = -1; // now the result's, which finish() leaves open
  finish(std::move(result));
}

void TcpConnect::closeAttempt(Family& family) {
  if (family.fd < 0)
    return;
  loop_.forget(family.fd);
  close(family.fd);
  family.fd = -1;
}

void TcpConnect::finish(ConnectResult result) {
  closeAttempt(first_);
  closeAttempt(second_);
  for (EventLoop::TimerId* timer : {&beginTimer_, &staggerTimer_, &deadlineTimer_}) {
    loop_.cancelTimer(*timer);
    *timer = 0;
  }
  result_ = std::move(result);
  result_.lastError = lastError_;
  reportTimer_ = loop_.addTimer(Clock::now(), [this] {
    reportTimer_ = 0;
    Callback done = std::move(done_);
    ConnectResult result = std::move(result_);
    result_ = ConnectResult{}; // its descriptor is the caller's now
    done(std::move(result));
  });
}

void TcpConnect::cancel() {
  closeAttempt(first_);
  closeAttempt(second_);
  for (EventLoop::TimerId* timer : {&beginTimer_, &staggerTimer_, &deadlineTimer_, &reportTimer_}) {
    loop_.cancelTimer(*timer);
    *timer = 0;
  }
  if (result_.fd >= 0)
    close(result_.fd); // connected, but not yet reported
  result_ = ConnectResult{};
  first_.next = first_.addresses.size();
  second_.next = second_.addresses.size();
  first_.started = second_.started = true;
  done_ = nullptr;
}

} // namespace pipehook
