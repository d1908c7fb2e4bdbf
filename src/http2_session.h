// The client side of one HTTP/2 connection, over libnghttp2, as pure bytes in
// and bytes out: the caller feeds it what it read from the connection (below
// TLS) and takes from it what to write; it never touches a socket, so the
// delivery thread's event loop drives it, and the tests drive it against an
// in-process server.
//
// Each post is one stream: its request headers, then its body through a data
// source that obeys the server's flow-control windows. A post ends when the
// headers of its final (non-1xx) response are in; the response's body is read
// and dropped, its window given back as it arrives, so a reply never stalls
// the connection. What the server did with a stream that got no final answer
// is sorted into three outcomes, because only a request known to be
// unprocessed may go out again without risking a double post:
//   - refused: the server reset it with REFUSED_STREAM, its id is above the
//     last stream id of a GOAWAY, or its headers never left;
//   - maybe processed: any other end without a final response (a reset with
//     another code, the connection lost under it);
//   - answered: its final response's headers arrived.
//
// Listener calls are made after libnghttp2 has returned, from the session's
// public calls (receive() and produceOutput() above all), so a listener may
// submit requests or close the session from them; it must not destroy the
// session there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct nghttp2_session;

namespace pipehook {

// What the server did with a request whose stream has closed.
enum class Http2Outcome {
  Answered, // the headers of a final response arrived
  Refused, // known unprocessed: safe to send again
  MaybeProcessed, // no final response; the server may have acted on it
};

struct Http2StreamEnd {
  Http2Outcome outcome = Http2Outcome::MaybeProcessed;
  // The HTTP/2 error code the stream closed with: 0 (NO_ERROR) when it ended
  // normally, the code of a RST_STREAM either side sent, REFUSED_STREAM for a
  // stream above a GOAWAY's last stream id or a request that a GOAWAY kept
  // from leaving. 0 when the connection ended under it.
  uint32_t errorCode = 0;
  bool replied = false; // a HEADERS or DATA frame arrived for the stream
  bool connectionEnded = false; // closed because the connection ended, not by a frame
};

class Http2Listener {
public:
  // The headers of the stream's final response are complete. `location` is
  // its location header, empty when it has none. Called at most once a stream.
  virtual void onFinalResponse(int32_t streamId, int status, std::string_view location) = 0;
  // The stream is over; its id is not reported again.
  virtual void onStreamClosed(int32_t streamId, const Http2StreamEnd& end) = 0;
  // The server sent GOAWAY: streams above `lastStreamId` were not processed
  // (each is reported refused), and no new stream may open on this connection.
  virtual void onGoaway(int32_t lastStreamId, uint32_t errorCode) = 0;

protected:
  ~Http2Listener() = default;
};

struct Http2Request {
  std::string_view method; // "POST", or "GET" after a 303
  std::string_view scheme; // "https" or "http"
  std::string_view authority; // host[:port], as in the URL
  std::string_view path; // path and query, "/" at least
  std::string_view authorization; // the header's value; empty for none
  // The JSON body, kept by the session until the stream closes, so the post
  // may drop its own reference; null for a request without a body.
  std::shared_ptr<const std::string> body;
};

// Whether the session takes a new stream now, and if not, why.
enum class Http2Availability {
  Open,
  AtStreamLimit, // as many streams open as the server allows: wait for one to close
  GoingAway, // GOAWAY received or sent, or stream ids used up: use another connection
  Ended, // the connection is over
};

struct Http2Submission {
  int32_t streamId = 0; // 0 when the request was not taken
  Http2Availability availability = Http2Availability::Open; // why not, when not taken
};

struct Http2Goaway {
  int32_t lastStreamId = 0;
  uint32_t errorCode = 0;
  bool operator==(const Http2Goaway&) const = default;
};

class Http2Session {
public:
  // Queues the connection preface with our SETTINGS (no server push, a
  // receive window that reply bodies never exhaust).
  explicit Http2Session(Http2Listener& listener);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  Http2Submission submitRequest(const Http2Request& request);

  // Takes bytes read from the connection. Reports what they completed.
  void receive(std::string_view bytes);
  // Appends to `out` what is to be written, until nothing is left or at
  // least `maxBytes` were appended (a frame is never split, so up to one
  // DATA frame more). Returns how many bytes were appended.
  size_t produceOutput(std::string& out, size_t maxBytes = SIZE_MAX);
  // The connection broke or the server closed it: every stream still open is
  // reported closed, and the session takes nothing more.
  void connectionLost();
  // Sends GOAWAY and opens no new stream; the streams already open may
  // finish. Once they have and the GOAWAY is written, the session has ended.
  void close();

  bool wantsRead() const;
  bool wantsWrite() const;
  // Nothing more to read or write: the caller closes the connection.
  // Every stream has been reported closed by then.
  bool ended() const { return ended_; }

  Http2Availability availability() const;
  // Streams submitted and not yet closed.
  size_t openStreams() const { return streams_.size(); }
  bool initialSettingsReceived() const { return initialSettingsReceived_; }
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS: 100 until its first
  // SETTINGS arrive (libnghttp2's guard against sending many requests into a
  // lower limit), unlimited (0xffffffff) when it names none.
  uint32_t serverMaxConcurrentStreams() const;
  const std::optional<Http2Goaway>& goawayReceived() const { return goaway_; }
  // Why the connection failed: a protocol error either side found, or a
  // failure inside libnghttp2. Empty while it has not failed.
  const std::string& connectionError() const { return connectionError_; }

private:
  struct Stream {
    std::shared_ptr<const std::string> body;
    size_t bodySent = 0;
    bool headersSent = false;
    bool requestComplete = false; // END_STREAM sent
    bool replied = false;
    bool finalResponse = false;
    // Of the header block being received.
    int status = 0;
    std::string location;
  };
  struct Event {
    enum Kind { FinalResponse, StreamClosed, Goaway } kind;
    int32_t streamId = 0;
    int status = 0;
    std::string location;
    Http2StreamEnd end;
    Http2Goaway goaway;
  };
  friend struct Http2Callbacks;

  void closeStream(int32_t streamId, uint32_t errorCode, bool connectionEnded);
  void endAllStreams();
  void fail(std::string why);
  void checkEnded();
  void dispatchEvents();

  Http2Listener& listener_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, Stream> streams_;
  std::vector<Event> events_;
  bool dispatching_ = false;
  std::string* output_ = nullptr; // while produceOutput runs: where DATA payloads go
  bool initialSettingsReceived_ = false;
  bool closing_ = false;
  bool ended_ = false;
  std::optional<Http2Goaway> goaway_;
  std::string connectionError_;
  std::string lastLibraryError_; // libnghttp2's words for the last error it met
};

} // namespace pipehook
