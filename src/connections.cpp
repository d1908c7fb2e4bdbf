#include "connections.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pipehook {

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  curl_socket_t socket = CURL_SOCKET_BAD;
  // The socket's identity, so that a descriptor closed without a word to us,
  // and perhaps given to another file since, is told apart.
  ino_t inode = 0;
  uint64_t serial = 0;
  std::string hostKey;
  int localPort = 0; // 0 until looked up
  std::string localIp;
  int users = 0;
  // The one post whose request it carries, unless it is multiplexed.
  ConnectionUser* soleUser = nullptr;
  bool multiplexed = false;
  bool tls = false;
  // Over plain TCP, the bytes that all the replies it carried so far took
  // (and what a proxy's handshake took before them), so that any byte beyond
  // them belongs to the reply to the request it carries now.
  uint64_t repliesReceived = 0;
  std::optional<Clock::time_point> idleSince;
  bool used = false; // a request has gone out on it
  bool proven = false; // see HostConnections::unproven
  uint64_t requestsCarried = 0;
  // HTTP/2: libcurl puts no new stream on it, since it refused one or libcurl
  // passed it over.
  bool closedToNewStreams = false;
  bool retired = false;
};

// By socket. A node-based map, so that a record's address (handed to OpenSSL
// as the callback argument of the connection's TLS session) stays valid.
std::unordered_map<curl_socket_t, Connection> connections;
// Sockets by local port, once known; a request names its connection so.
std::unordered_map<int, curl_socket_t> byLocalPort;
uint64_t serialCounter = 0;
// The hosts (by ConnectionUser::hostKey) that a connection spoke HTTP/2 to.
std::unordered_set<std::string> http2Hosts;

// Marks the sweeper handle's socket requests, which must never connect.
char sweeperMarker;

// The kernel's TCP states, as tcp_info reports them (linux/tcp.h leaves
// them out).
constexpr unsigned tcpEstablished = 1;
constexpr unsigned tcpSynSent = 2;

struct TcpCounts {
  // Bytes received, the one sequence number of a FIN counted as a byte.
  uint64_t received = 0;
  uint64_t moved = 0; // received, plus sent and acknowledged by the peer
  // Whether the peer may have sent its FIN: it surely has in CLOSE_WAIT and
  // the states after it, and may have after a reset, which leaves CLOSE.
  bool peerMayHaveClosed = false;
};

TcpCounts tcpCounts(curl_socket_t socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
    return {};
  return {info.tcpi_bytes_received, info.tcpi_bytes_received + info.tcpi_bytes_acked,
          info.tcpi_state != tcpEstablished && info.tcpi_state != tcpSynSent};
}

// Whether data beyond the replies counted so far came in on a plain
// connection, whose sole user counted `counted` bytes of its own reply (its
// complete header lines and body bytes).
bool receivedMoreThanCounted(const TcpCounts& counts, const Connection& connection,
                             uint64_t counted) {
  uint64_t expected = connection.repliesReceived + counted;
  // A FIN followed by a reset and one byte of data followed by a reset look
  // alike here; the first is how a server's close of an idle connection
  // meets a request that arrives just after it, so that is what is assumed.
  if (counts.peerMayHaveClosed)
    ++expected;
  return counts.received > expected;
}

// The connection record of a TLS session, set when a request claims the
// connection; sessions of connections that carry several requests at once
// have none.
int tlsConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Any application record read on a TLS connection that carries one request
// at a time is part of that request's reply; alerts (a close_notify from a
// server closing an idle connection) and handshake messages are not.
void noteTlsRecord(int writing, int, int contentType, const void* bytes, size_t length, SSL* ssl,
                   void*) {
  if (writing || length == 0)
    return;
  auto* connection = static_cast<Connection*>(SSL_get_ex_data(ssl, tlsConnectionIndex()));
  if (connection == nullptr || connection->soleUser == nullptr)
    return;
  const auto type = *static_cast<const unsigned char*>(bytes);
  bool application = false;
  if (contentType == SSL3_RT_INNER_CONTENT_TYPE)
    application = type == SSL3_RT_APPLICATION_DATA;
  else if (contentType == SSL3_RT_HEADER && SSL_version(ssl) < TLS1_3_VERSION)
    application = type == SSL3_RT_APPLICATION_DATA; // TLS 1.3 hides the type until decrypted
  if (application)
    connection->soleUser->replyStarted = true;
}

ino_t inodeOf(int descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 ? status.st_ino : 0;
}

// libcurl 7.88 closes the socket of a connection still being set up, when
// its handle is taken away (the set-up ran out of time), without calling our
// close callback. Such a record would count as a set-up under way for ever,
// and hold back every later post to its host: records of connections that
// no request has claimed yet are checked against the descriptors here.
void forgetVanishedConnections() {
  for (auto found = connections.begin(); found != connections.end();) {
    const Connection& connection = found->second;
    if (!connection.used && inodeOf(connection.socket) != connection.inode) {
      if (auto indexed = byLocalPort.find(connection.localPort);
          indexed != byLocalPort.end() && indexed->second == connection.socket)
        byLocalPort.erase(indexed);
      found = connections.erase(found);
    } else {
      ++found;
    }
  }
}

// How many connections to a host that speaks HTTP/2 are being set up.
size_t settingUpHttp2(const std::string& hostKey) {
  if (!http2Hosts.contains(hostKey))
    return 0;
  forgetVanishedConnections();
  size_t found = 0;
  for (const auto& [socket, connection] : connections)
    if (connection.hostKey == hostKey && !connection.proven && !connection.retired)
      ++found;
  return found;
}

curl_socket_t openSocket(void* userData, curlsocktype, curl_sockaddr* address) {
  if (userData == &sweeperMarker)
    return CURL_SOCKET_BAD;
  auto* user = static_cast<ConnectionUser*>(userData);
  if (user->holdNewConnections || settingUpHttp2(user->hostKey) >= user->http2SetupsAllowed) {
    user->connectionHeld = true;
    user->complainedBeforeHeld = user->complaints != nullptr && user->complaints[0] != '\0';
    return CURL_SOCKET_BAD;
  }
  int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        address->protocol);
  if (socket < 0) {
    if (errno == EMFILE || errno == ENFILE)
      user->descriptorShortage = true;
    return CURL_SOCKET_BAD;
  }
  Connection& connection = connections[socket];
  connection = Connection{};
  connection.socket = socket;
  connection.inode = inodeOf(socket);
  connection.serial = ++serialCounter;
  connection.hostKey = user->hostKey;
  ++user->socketsOpened;
  return socket;
}

int closeSocket(void*, curl_socket_t socket) {
  if (auto found = connections.find(socket); found != connections.end()) {
    Connection& connection = found->second;
    // Data that arrived while the request waited for its reply was the start
    // of that reply, even when no complete line came of it.
    if (connection.soleUser != nullptr && !connection.tls &&
        receivedMoreThanCounted(tcpCounts(socket), connection, connection.soleUser->replyBytes))
      connection.soleUser->replyStarted = true;
    if (auto indexed = byLocalPort.find(connection.localPort);
        indexed != byLocalPort.end() && indexed->second == socket)
      byLocalPort.erase(indexed);
    connections.erase(found);
  }
  return ::close(socket);
}

// Learns the local address of a connection once it has one.
void learnLocalAddress(curl_socket_t socket, Connection& connection) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    connection.localPort = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    connection.localPort = ntohs(v6->sin6_port);
  }
  connection.localIp = text;
  if (connection.localPort != 0)
    byLocalPort[connection.localPort] = socket;
}

// The connection with this local address. A new connection's address is
// learnt the first time a request names it.
std::unordered_map<curl_socket_t, Connection>::iterator findByLocalAddress(std::string_view ip,
                                                                           int port) {
  auto indexed = byLocalPort.find(port);
  if (indexed == byLocalPort.end() || connections.at(indexed->second).localIp != ip) {
    for (auto& [socket, connection] : connections)
      if (connection.localPort == 0)
        learnLocalAddress(socket, connection);
    // Two address families may use the same port number.
    for (auto found = connections.begin(); found != connections.end(); ++found)
      if (found->second.localPort == port && found->second.localIp == ip)
        return found;
    return connections.end();
  }
  return connections.find(indexed->second);
}

Connection* claimed(const ConnectionUser* user) {
  auto found = connections.find(user->claimedSocket);
  if (found == connections.end() || found->second.serial != user->claimedSerial)
    return nullptr; // closed meanwhile, its socket number perhaps given to another
  return &found->second;
}

bool isIdle(const Connection& connection) {
  return connection.users == 0 && connection.idleSince.has_value() && !connection.retired;
}

} // namespace

void watchTlsRecords(SSL_CTX* context) { SSL_CTX_set_msg_callback(context, noteTlsRecord); }

void watchConnections(CURL* easy, ConnectionUser* user) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(user));
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, nullptr);
}

CURL* newIdleSweeper(std::chrono::seconds idleLimit) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr)
    return nullptr;
  // libcurl closes the connections of its cache that are idle longer than
  // the connecting handle's maximum age (in whole seconds, compared with
  // ">"), and those that died, whenever a handle sets up a connection. This
  // one only sets up: its socket is refused at once, so it sends nothing, and
  // a fresh connection is demanded so that no kept one is picked instead.
  curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(idleLimit.count()) - 1);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&sweeperMarker));
  return easy;
}

ClaimedConnection claimConnection(ConnectionUser* user, CURL* easy, const char* localIp,
                                  int localPort) {
  releaseConnection(user);
  user->replyBytes = 0;
  auto found = findByLocalAddress(localIp, localPort);
  if (found == connections.end())
    return {};
  auto& [socket, connection] = *found;
  if (connection.soleUser != nullptr && connection.soleUser != user) {
    // libcurl hands a connection that carries one request at a time to the
    // next request as soon as the last reply is read, which may come before
    // the request before is released here.
    releaseConnection(connection.soleUser);
  }
  ++connection.users;
  connection.idleSince.reset();
  user->claimedSocket = socket;
  user->claimedSerial = connection.serial;

  curl_tlssessioninfo* session = nullptr;
  SSL* ssl = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session != nullptr &&
      session->backend == CURLSSLBACKEND_OPENSSL)
    ssl = static_cast<SSL*>(session->internals);
  connection.tls = ssl != nullptr;
  // A TLS handshake, or an earlier request, shows the server took it.
  connection.proven |= connection.tls || connection.used;
  if (ssl != nullptr) {
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    connection.multiplexed =
        std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
  }
  if (connection.multiplexed)
    http2Hosts.insert(connection.hostKey);
  else if (connection.tls)
    http2Hosts.erase(connection.hostKey);
  connection.soleUser = connection.multiplexed ? nullptr : user;
  if (ssl != nullptr)
    SSL_set_ex_data(ssl, tlsConnectionIndex(),
                    connection.soleUser != nullptr ? &connection : nullptr);
  if (connection.soleUser != nullptr && ssl == nullptr && !connection.used) {
    // What came before the first request: a proxy's handshake replies.
    connection.repliesReceived = tcpCounts(socket).received;
  }
  connection.used = true;
  return {connection.serial, connection.multiplexed, connection.retired,
          connection.requestsCarried + 1};
}

void noteConnectionsPassedOver(const std::string& hostKey) {
  for (auto& [socket, connection] : connections)
    if (connection.hostKey == hostKey && connection.multiplexed)
      connection.closedToNewStreams = true;
}

void noteStreamRefused(uint64_t serial) {
  for (auto& [socket, connection] : connections) {
    if (connection.serial == serial) {
      connection.closedToNewStreams = true;
      return;
    }
  }
}

void noteRequestSent(ConnectionUser* user) {
  if (Connection* connection = claimed(user))
    ++connection->requestsCarried;
}

void releaseConnection(ConnectionUser* user) {
  if (Connection* connection = claimed(user)) {
    // A connection still open after its request has had the whole reply read.
    if (connection->soleUser == user) {
      connection->repliesReceived += user->replyBytes;
      connection->soleUser = nullptr;
    }
    connection->proven |= user->replyStarted;
    if (--connection->users == 0)
      connection->idleSince = Clock::now();
  }
  user->claimedSocket = -1;
  user->claimedSerial = 0;
}

uint64_t connectionBytesMoved(const ConnectionUser* user) {
  const Connection* connection = claimed(user);
  if (connection == nullptr || connection->soleUser != user)
    return 0;
  return tcpCounts(user->claimedSocket).moved;
}

HostConnections hostConnections(const std::string& hostKey) {
  forgetVanishedConnections();
  HostConnections found;
  for (const auto& [socket, connection] : connections) {
    if (connection.hostKey != hostKey || connection.retired)
      continue;
    // libcurl puts no new stream on an HTTP/2 connection that refused one.
    if (isIdle(connection) && !connection.closedToNewStreams)
      ++found.idle;
    if (!connection.proven)
      ++found.unproven;
    found.multiplexed |= connection.multiplexed && !connection.closedToNewStreams;
  }
  found.spokeHttp2 = http2Hosts.contains(hostKey);
  return found;
}

bool retireSurplusIdleConnections(Clock::duration settle) {
  std::vector<Connection*> idle;
  for (auto& [socket, connection] : connections)
    if (isIdle(connection))
      idle.push_back(&connection);
  if (idle.size() <= maxIdleConnectionsPerHost)
    return false;
  std::sort(idle.begin(), idle.end(),
            [](const Connection* a, const Connection* b) { return *a->idleSince > *b->idleSince; });
  auto now = Clock::now();
  std::unordered_map<std::string_view, size_t> keptForHost;
  size_t kept = 0;
  bool unsettled = false;
  for (Connection* connection : idle) {
    size_t& keptHere = keptForHost[connection->hostKey];
    if (keptHere < maxIdleConnectionsPerHost && kept < maxIdleConnections) {
      ++keptHere;
      ++kept;
    } else if (now - *connection->idleSince < settle) {
      unsettled = true;
    } else {
      // Both ways: the server sees the connection end now, and libcurl
      // finds it closed the next time it looks.
      shutdown(connection->socket, SHUT_RDWR);
      connection->retired = true;
    }
  }
  return unsettled;
}

std::optional<Clock::time_point> nextSweep(std::chrono::seconds idleLimit) {
  std::optional<Clock::time_point> earliest;
  for (const auto& [socket, connection] : connections) {
    if (connection.retired)
      return Clock::time_point::min();
    if (isIdle(connection) && (!earliest || *connection.idleSince < *earliest))
      earliest = connection.idleSince;
  }
  if (earliest)
    *earliest += idleLimit;
  return earliest;
}

} // namespace pipehook
