#include "tcp_connect.h"

#include "loop_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pipehook;
using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

namespace {

SocketAddress loopback(int family, uint16_t port = 0) {
  SocketAddress address;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    address.length = sizeof *in6;
  }
  address.setPort(port);
  return address;
}

// A socket bound to a free loopback port: listening, listening with a full
// accept queue (its backlog 0 taken up by connections never accepted, so
// that further SYNs are dropped), or not listening at all (connections to
// it are refused).
class Endpoint {
public:
  enum Kind { Listening, Full, Closed };

  Endpoint(int family, Kind kind) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_ = loopback(family);
    if (fd_ < 0 || bind(fd_, address_.raw(), address_.length) != 0)
      return; // no such loopback here: usable() says so
    address_.length = sizeof address_.storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_.storage), &address_.length);
    if (kind != Closed)
      listen(fd_, kind == Full ? 0 : 16);
    for (int i = 0; kind == Full && i < 2; ++i) {
      fillers_.push_back(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      connect(fillers_.back(), address_.raw(), address_.length);
    }
    usable_ = true;
  }
  ~Endpoint() {
    for (int fd : fillers_)
      close(fd);
    if (fd_ >= 0)
      close(fd_);
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  bool usable() const { return usable_; }
  const SocketAddress& address() const { return address_; }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  SocketAddress address_;
  std::vector<int> fillers_;
  bool usable_ = false;
};

bool haveIpv6Loopback() {
  static const bool usable = Endpoint(AF_INET6, Endpoint::Closed).usable();
  return usable;
}

// Opens sockets as socket(2) does, noting each one, or fails for the
// families it is told to be short of descriptors for.
struct RecordingOpener {
  struct Opened {
    int family;
    int fd;
    ino_t inode;
  };
  std::vector<Opened> opened;
  std::set<int> shortFamilies;

  TcpConnect::Options options(std::chrono::milliseconds stagger = 300ms) {
    TcpConnect::Options options;
    options.familyStagger = stagger;
    options.openSocket = [this](int domain, int type, int protocol) {
      if (shortFamilies.contains(domain)) {
        errno = EMFILE;
        return -1;
      }
      const int fd = socket(domain, type, protocol);
      struct stat status {};
      fstat(fd, &status);
      opened.push_back({domain, fd, status.st_ino});
      return fd;
    };
    return options;
  }
  std::vector<int> families() const {
    std::vector<int> families;
    for (const Opened& socket : opened)
      families.push_back(socket.family);
    return families;
  }
  // Whether the socket was closed (its number may have been used again).
  static bool isClosed(const Opened& socket) {
    struct stat status {};
    return fstat(socket.fd, &status) != 0 || status.st_ino != socket.inode;
  }
};

// Connects on `loop` and returns the outcome; the connection is destroyed
// from inside its own callback.
ConnectResult connectOn(EventLoop& loop, std::vector<SocketAddress> addresses,
                        Clock::duration timeLimit, TcpConnect::Options options = {}) {
  std::optional<ConnectResult> result;
  std::unique_ptr<TcpConnect> connection;
  connection = std::make_unique<TcpConnect>(
      loop, std::move(addresses), Clock::now() + timeLimit,
      [&](ConnectResult outcome) {
        result = std::move(outcome);
        connection.reset();
      },
      std::move(options));
  EXPECT_TRUE(runUntil(loop, [&] { return result.has_value(); }));
  return result.value_or(ConnectResult{});
}

ConnectResult connectTo(std::vector<SocketAddress> addresses, Clock::duration timeLimit,
                        TcpConnect::Options options = {}) {
  EventLoop loop;
  return connectOn(loop, std::move(addresses), timeLimit, std::move(options));
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

} // namespace

TEST(TcpConnect, ConnectsToAListeningPort) {
  Endpoint server(AF_INET, Endpoint::Listening);
  ASSERT_TRUE(server.usable());
  const ConnectResult result = connectTo({server.address()}, 20s);
  ASSERT_EQ(result.outcome, ConnectOutcome::Connected);
  ASSERT_GE(result.fd, 0);
  EXPECT_EQ(result.peer.text(), server.address().text());
  EXPECT_NE(result.localPort, 0);
  EXPECT_EQ(intOption(result.fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(result.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(result.fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOption(result.fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  SocketAddress accepted;
  accepted.length = sizeof accepted.storage;
  const int serverSide =
      accept(server.fd(), reinterpret_cast<sockaddr*>(&accepted.storage), &accepted.length);
  ASSERT_GE(serverSide, 0);
  EXPECT_EQ(accepted.port(), result.localPort);
  close(serverSide);
  close(result.fd);
}

TEST(TcpConnect, FailuresAreToldApart) {
  Endpoint closed(AF_INET, Endpoint::Closed);
  Endpoint full(AF_INET, Endpoint::Full);
  Endpoint listening(AF_INET, Endpoint::Listening);
  ASSERT_TRUE(closed.usable() && full.usable() && listening.usable());
  struct Case {
    const char* what;
    std::vector<SocketAddress> addresses;
    Clock::duration timeLimit;
    std::set<int> shortFamilies;
    ConnectOutcome outcome;
    int lastError;
  };
  const Case cases[] = {
      {"refused", {closed.address()}, 20s, {}, ConnectOutcome::Unreachable, ECONNREFUSED},
      {"all refused",
       {closed.address(), closed.address()},
       20s,
       {},
       ConnectOutcome::Unreachable,
       ECONNREFUSED},
      {"no address", {}, 20s, {}, ConnectOutcome::Unreachable, 0},
      // SYNs dropped: the attempt waits for the deadline.
      {"no answer", {full.address()}, 300ms, {}, ConnectOutcome::TimedOut, 0},
      {"deadline passed", {listening.address()}, -1s, {}, ConnectOutcome::TimedOut, 0},
      {"no descriptor", {listening.address()}, 20s, {AF_INET}, ConnectOutcome::NoDescriptor, 0},
      // One family refused, the other not tried for want of a descriptor:
      // that one might still connect, so nothing is known to be unreachable.
      {"refused, other family short",
       {closed.address(), loopback(AF_INET6, 9)},
       20s,
       {AF_INET6},
       ConnectOutcome::NoDescriptor,
       ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingOpener opener;
    opener.shortFamilies = c.shortFamilies;
    const ConnectResult result = connectTo(c.addresses, c.timeLimit, opener.options());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.lastError, c.lastError);
    EXPECT_EQ(result.fd, -1);
    for (const auto& socket : opener.opened)
      EXPECT_TRUE(RecordingOpener::isClosed(socket));
  }
}

TEST(TcpConnect, TriesTheNextAddressOfAFamilyWhenOneFails) {
  Endpoint closed(AF_INET, Endpoint::Closed);
  Endpoint listening(AF_INET, Endpoint::Listening);
  ASSERT_TRUE(closed.usable() && listening.usable());
  RecordingOpener opener;
  const ConnectResult result =
      connectTo({closed.address(), listening.address()}, 20s, opener.options());
  ASSERT_EQ(result.outcome, ConnectOutcome::Connected);
  EXPECT_EQ(result.peer.text(), listening.address().text());
  ASSERT_EQ(opener.opened.size(), 2u);
  EXPECT_TRUE(RecordingOpener::isClosed(opener.opened[0]));
  EXPECT_EQ(opener.opened[1].fd, result.fd);
  close(result.fd);
}

// The first family's address drops its SYNs; the other family, started
// after the stagger, connects, and the attempt left waiting is closed.
TEST(TcpConnect, TheOtherFamilyStartsAfterTheStaggerAndTheWinnerClosesTheRest) {
  if (!haveIpv6Loopback())
    GTEST_SKIP() << "no IPv6 loopback";
  for (const auto& [silent, answering] : {std::pair{AF_INET6, AF_INET}, {AF_INET, AF_INET6}}) {
    SCOPED_TRACE(silent == AF_INET6 ? "IPv6 first" : "IPv4 first");
    Endpoint full(silent, Endpoint::Full);
    Endpoint listening(answering, Endpoint::Listening);
    RecordingOpener opener;
    const ConnectResult result =
        connectTo({full.address(), listening.address()}, 20s, opener.options());
    ASSERT_EQ(result.outcome, ConnectOutcome::Connected);
    EXPECT_EQ(result.peer.text(), listening.address().text());
    EXPECT_EQ(opener.families(), (std::vector<int>{silent, answering}));
    ASSERT_EQ(opener.opened.size(), 2u);
    EXPECT_TRUE(RecordingOpener::isClosed(opener.opened[0]));
    close(result.fd);
  }
  // With a stagger longer than the time limit, the other family is never
  // tried while the first one's attempt stands.
  Endpoint full(AF_INET6, Endpoint::Full);
  Endpoint listening(AF_INET, Endpoint::Listening);
  RecordingOpener opener;
  const ConnectResult result = connectTo({full.address(), listening.address()}, 300ms,
                                         opener.options(std::chrono::hours(1)));
  EXPECT_EQ(result.outcome, ConnectOutcome::TimedOut);
  EXPECT_EQ(opener.families(), std::vector<int>{AF_INET6});
}

TEST(TcpConnect, TheOtherFamilyStartsAtOnceWhenTheFirstRunsOut) {
  if (!haveIpv6Loopback())
    GTEST_SKIP() << "no IPv6 loopback";
  Endpoint closed(AF_INET, Endpoint::Closed);
  Endpoint listening(AF_INET6, Endpoint::Listening);
  RecordingOpener opener;
  // A stagger longer than the deadline: only running out starts IPv6 in time.
  const ConnectResult result = connectTo({closed.address(), closed.address(), listening.address()},
                                         20s, opener.options(std::chrono::hours(1)));
  ASSERT_EQ(result.outcome, ConnectOutcome::Connected);
  EXPECT_EQ(result.peer.text(), listening.address().text());
  EXPECT_EQ(opener.families(), (std::vector<int>{AF_INET, AF_INET, AF_INET6}));
  close(result.fd);
}

TEST(TcpConnect, CancelClosesTheSocketsUnderWay) {
  Endpoint full(AF_INET, Endpoint::Full);
  ASSERT_TRUE(full.usable());
  std::vector<SocketAddress> addresses{full.address()};
  // Where there is IPv6, an attempt of each family is under way (no stagger).
  std::optional<Endpoint> fullIpv6;
  if (haveIpv6Loopback()) {
    fullIpv6.emplace(AF_INET6, Endpoint::Full);
    addresses.push_back(fullIpv6->address());
  }
  EventLoop loop;
  RecordingOpener opener;
  bool called = false;
  TcpConnect connection(
      loop, addresses, Clock::now() + 300ms, [&](ConnectResult) { called = true; },
      opener.options(0ms));
  ASSERT_TRUE(runUntil(loop, [&] { return opener.opened.size() == addresses.size(); }));
  connection.cancel();
  for (const auto& socket : opener.opened)
    EXPECT_TRUE(RecordingOpener::isClosed(socket));
  // The deadline passes, and still no callback.
  const auto pastDeadline = Clock::now() + 400ms;
  runUntil(loop, [&] { return Clock::now() > pastDeadline; });
  EXPECT_FALSE(called);
}

// socket(2) itself out of descriptors, in a child process whose limit is
// lowered to the descriptors it holds.
TEST(TcpConnect, ARealDescriptorShortageIsNoDescriptor) {
  Endpoint listening(AF_INET, Endpoint::Listening);
  ASSERT_TRUE(listening.usable());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EventLoop loop;
    const int lowestFree = dup(0);
    close(lowestFree);
    const rlimit limit{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      _exit(100);
    _exit(static_cast<int>(connectOn(loop, {listening.address()}, 20s).outcome));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ConnectOutcome::NoDescriptor));
}
