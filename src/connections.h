// The connections under the posts, as our own socket callbacks see them.
//
// libcurl opens and closes every connection of the delivery engine through
// the callbacks installed by watchConnections, and each request tells
// claimConnection which connection it went out on. From that we know what
// libcurl does not tell: whether any byte of a reply arrived before a
// connection died (a request that got none may be sent once more), whether a
// post still moves bytes (the stall bound), and how many connections each
// host keeps idle (at most two per host, 100 in all, none longer than the
// idle limit).
//
// libcurl offers no way to close one idle connection of its cache. A surplus
// one is shut down here (retired): libcurl then finds it dead before it would
// reuse it, and closes it the next time it looks through its cache, which an
// idle sweeper handle makes it do. The same sweep closes the connections idle
// past the limit.
//
// Everything here runs on the delivery thread.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pipehook {

// What one post's current request shares with the connection under it.
struct ConnectionUser {
  // Connections with the same key reach the same server the same way.
  std::string hostKey;
  // Set once any byte of a reply to the current request has arrived: a
  // header line, or, where the connection carries this request alone, any
  // byte read from the socket (TCP) or any application record (TLS).
  bool replyStarted = false;
  // The bytes of the reply that libcurl has handed over so far: its complete
  // header lines and its body as received (not decoded). Counted by the
  // caller; set to 0 when a request claims its connection.
  uint64_t replyBytes = 0;
  // Counts the sockets libcurl has opened for this post.
  unsigned socketsOpened = 0;
  // Set when a socket for this post could not be opened for want of a
  // descriptor: nothing left this process.
  bool descriptorShortage = false;
  // No connection is opened for this post while this is set, nor while
  // http2SetupsAllowed connections to a host that speaks HTTP/2 are being
  // set up. Once it knows a host speaks HTTP/2, libcurl no longer waits for
  // a connection being set up but opens one for each request, also for each
  // that it sends again by itself after a refusal, where the delivery engine
  // lets them share one. A connection held back is noted, with whether
  // libcurl had complained about the request by then (in `complaints`, its
  // error buffer).
  bool holdNewConnections = false;
  size_t http2SetupsAllowed = 1;
  bool connectionHeld = false;
  bool complainedBeforeHeld = false;
  const char* complaints = nullptr;

  // The claimed connection; maintained by the functions below.
  int claimedSocket = -1;
  uint64_t claimedSerial = 0;
};

constexpr size_t maxIdleConnectionsPerHost = 2;
constexpr size_t maxIdleConnections = 100;

// Routes the socket callbacks of `easy` through the connection records;
// `user` is the post that the handle carries now.
void watchConnections(CURL* easy, ConnectionUser* user);

// Makes the TLS sessions of `context` report their records to the connection
// records; installed on every TLS context before its session is created, since
// OpenSSL's record layer only reports to a callback that was there when it
// was set up.
void watchTlsRecords(SSL_CTX* context);

// A handle that, once added to the multi handle, makes libcurl close every
// connection idle longer than `idleLimit` and every retired one, and then
// ends at once, without touching the network.
CURL* newIdleSweeper(std::chrono::seconds idleLimit);

struct ClaimedConnection {
  uint64_t serial = 0; // connections are numbered in the order they were opened
  bool multiplexed = false; // it carries HTTP/2 streams of several posts
  bool retired = false; // shut down as surplus: no request may go out on it
  // The place this request takes among those the connection carried, should
  // it go out (see noteRequestSent): 1 for the first. Over HTTP/2 the order
  // of the streams.
  uint64_t ordinal = 0;
};

// Binds `user` to the connection that libcurl reports for its request about
// to be sent (the local address of that connection).
ClaimedConnection claimConnection(ConnectionUser* user, CURL* easy, const char* localIp,
                                  int localPort);

// Counts the request of `user` as sent on its claimed connection.
void noteRequestSent(ConnectionUser* user);

// Marks the connection with this serial as one that refused an HTTP/2
// stream: libcurl puts no new stream on it (see HostConnections).
void noteStreamRefused(uint64_t serial);

// Marks the HTTP/2 connections to this host as closed to new streams: libcurl
// passed them over and wanted a new connection (it had a GOAWAY, say).
void noteConnectionsPassedOver(const std::string& hostKey);

// Ends the claim of `user`; the connection turns idle when nobody else uses it.
void releaseConnection(ConnectionUser* user);

// The bytes that crossed the user's connection so far, in both directions,
// when it carries this request alone; 0 otherwise.
uint64_t connectionBytesMoved(const ConnectionUser* user);

// What connections to one host (by ConnectionUser::hostKey) there are now.
struct HostConnections {
  size_t idle = 0; // open, carrying no request, not retired, usable
  // Opened, but the server has not shown yet that it took them: no TLS
  // handshake done and no byte of a reply come. Over plain TCP the kernel
  // completes a connection that then waits in the server's accept queue.
  size_t unproven = 0;
  // One of them carries HTTP/2 streams and may take more: none refused,
  // and libcurl has not passed it over for a new connection.
  bool multiplexed = false;
  bool spokeHttp2 = false; // a connection to the host ever did
};
HostConnections hostConnections(const std::string& hostKey);

// Retires the idle connections beyond two per host and 100 in all, the
// longest idle first, once they have been idle for `settle`: posts that
// come in bursts reuse what the previous burst left open. Returns whether
// surplus connections are left that have not been idle that long yet.
bool retireSurplusIdleConnections(std::chrono::steady_clock::duration settle);

// When libcurl should next look through its cache: at once (the earliest
// time there is) when a connection is retired, else when the longest-idle
// connection passes `idleLimit`; nothing when no connection is idle.
std::optional<std::chrono::steady_clock::time_point> nextSweep(std::chrono::seconds idleLimit);

} // namespace pipehook
