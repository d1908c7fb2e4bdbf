#include "http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <new>

namespace pipehook {

namespace {

// Reply bodies are dropped as they arrive and libnghttp2 gives their window
// back at once, so a large window costs no memory: it only lets a server
// finish a long error page without waiting on our WINDOW_UPDATEs.
constexpr int32_t receiveWindow = 1 << 20;

constexpr size_t frameHeaderLength = 9;

nghttp2_nv header(std::string_view name, std::string_view value, uint8_t flags = 0) {
  // libnghttp2 copies names and values when the request is submitted.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          flags};
}

std::string_view text(const uint8_t* data, size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

} // namespace

// libnghttp2's callbacks, a friend of the session so they can reach its state.
struct Http2Callbacks {
  static Http2Session& of(void* userData) { return *static_cast<Http2Session*>(userData); }

  static Http2Session::Stream* stream(Http2Session& self, int32_t streamId) {
    auto it = self.streams_.find(streamId);
    return it == self.streams_.end() ? nullptr : &it->second;
  }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type != NGHTTP2_HEADERS)
      return 0;
    if (Http2Session::Stream* s = stream(of(userData), frame->hd.stream_id)) {
      s->replied = true;
      s->status = 0;
      s->location.clear();
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* userData) {
    Http2Session::Stream* s = stream(of(userData), frame->hd.stream_id);
    if (frame->hd.type != NGHTTP2_HEADERS || s == nullptr || s->finalResponse)
      return 0;
    std::string_view field = text(name, nameLength);
    std::string_view content = text(value, valueLength);
    if (field == ":status") {
      // libnghttp2 has checked that it is three digits.
      std::from_chars(content.data(), content.data() + content.size(), s->status);
    } else if (field == "location") {
      s->location.assign(content);
    }
    return 0;
  }

  static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
    Http2Session& self = of(userData);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
          self.initialSettingsReceived_ = true;
        break;
      case NGHTTP2_DATA:
        if (Http2Session::Stream* s = stream(self, frame->hd.stream_id))
          s->replied = true;
        break;
      case NGHTTP2_HEADERS: {
        // Called once the whole header block is in. Interim (1xx) responses
        // only precede the final one; trailers follow it and change nothing.
        Http2Session::Stream* s = stream(self, frame->hd.stream_id);
        if (s == nullptr || s->finalResponse || s->status < 200)
          break;
        s->finalResponse = true;
        self.events_.push_back({Http2Session::Event::FinalResponse,
                                frame->hd.stream_id,
                                s->status,
                                std::move(s->location),
                                {},
                                {}});
        // The post ends here. A server that answers before it has read the
        // whole body will not read the rest, so sending it would only hold
        // the window; otherwise the stream is left to finish by itself, as
        // servers count resets against a client (rapid-reset protection).
        if (!s->requestComplete)
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                    NGHTTP2_CANCEL);
        break;
      }
      case NGHTTP2_GOAWAY: {
        // libnghttp2 closes the streams above the last id after this, each
        // with REFUSED_STREAM.
        Http2Goaway goaway{frame->goaway.last_stream_id, frame->goaway.error_code};
        self.goaway_ = goaway;
        self.events_.push_back({Http2Session::Event::Goaway, 0, 0, {}, {}, goaway});
        if (goaway.errorCode != NGHTTP2_NO_ERROR && self.connectionError_.empty()) {
          self.connectionError_ = std::string("the server sent GOAWAY (") +
                                  nghttp2_http2_strerror(goaway.errorCode) + ")" +
                                  (frame->goaway.opaque_data_len == 0
                                       ? std::string()
                                       : ": " + std::string(text(frame->goaway.opaque_data,
                                                                 frame->goaway.opaque_data_len)));
        }
        break;
      }
      default: break;
    }
    return 0;
  }

  static int dataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t*, size_t,
                       void* userData) {
    if (Http2Session::Stream* s = stream(of(userData), streamId))
      s->replied = true;
    return 0;
  }

  static int streamClosed(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* userData) {
    of(userData).closeStream(streamId, errorCode, false);
    return 0;
  }

  static int frameSent(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    Http2Session& self = of(userData);
    bool endsStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (Http2Session::Stream* s = stream(self, frame->hd.stream_id)) {
          s->headersSent = true;
          s->requestComplete = endsStream;
        }
        break;
      case NGHTTP2_DATA:
        if (Http2Session::Stream* s = stream(self, frame->hd.stream_id); s && endsStream)
          s->requestComplete = true;
        break;
      case NGHTTP2_GOAWAY:
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR && self.connectionError_.empty()) {
          self.connectionError_ = std::string("sent GOAWAY (") +
                                  nghttp2_http2_strerror(frame->goaway.error_code) +
                                  "): " + self.lastLibraryError_;
        }
        break;
      default: break;
    }
    return 0;
  }

  // A request whose HEADERS could not leave (a GOAWAY came first) never
  // opened a stream, so libnghttp2 reports no close for it.
  static int frameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* userData) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      of(userData).closeStream(frame->hd.stream_id, NGHTTP2_REFUSED_STREAM, false);
    return 0;
  }

  // The body is not copied into libnghttp2's frame buffer: readBody only
  // sizes the next DATA frame (within the server's windows) and sendBody
  // appends its header and that slice of the body straight to the output.
  static ssize_t readBody(nghttp2_session*, int32_t streamId, uint8_t*, size_t length,
                          uint32_t* dataFlags, nghttp2_data_source*, void* userData) {
    Http2Session::Stream* s = stream(of(userData), streamId);
    if (s == nullptr)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t remaining = s->body->size() - s->bodySent;
    size_t sending = std::min(length, remaining);
    *dataFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (sending == remaining)
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(sending);
  }

  static int sendBody(nghttp2_session*, nghttp2_frame* frame, const uint8_t* frameHeader,
                      size_t length, nghttp2_data_source*, void* userData) {
    Http2Session& self = of(userData);
    Http2Session::Stream* s = stream(self, frame->hd.stream_id);
    if (s == nullptr || self.output_ == nullptr)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    self.output_->append(reinterpret_cast<const char*>(frameHeader), frameHeaderLength);
    self.output_->append(*s->body, s->bodySent, length);
    s->bodySent += length;
    return 0;
  }

  static int libraryError(nghttp2_session*, int, const char* message, size_t length,
                          void* userData) {
    of(userData).lastLibraryError_.assign(message, length);
    return 0;
  }
};

Http2Session::Http2Session(Http2Listener& listener) : listener_(listener) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0)
    throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Http2Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2Callbacks::frameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Http2Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2Callbacks::streamClosed);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Http2Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, Http2Callbacks::frameNotSent);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Http2Callbacks::sendBody);
  nghttp2_session_callbacks_set_error_callback2(callbacks, Http2Callbacks::libraryError);
  int rv = nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0)
    throw std::bad_alloc();

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(receiveWindow)},
  };
  // Neither can fail on a new session but for want of memory.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, receiveWindow) != 0) {
    nghttp2_session_del(session_);
    throw std::bad_alloc();
  }
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

Http2Availability Http2Session::availability() const {
  if (ended_)
    return Http2Availability::Ended;
  if (closing_ || goaway_ || nghttp2_session_check_request_allowed(session_) == 0)
    return Http2Availability::GoingAway;
  if (streams_.size() >= serverMaxConcurrentStreams())
    return Http2Availability::AtStreamLimit;
  return Http2Availability::Open;
}

uint32_t Http2Session::serverMaxConcurrentStreams() const {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool Http2Session::wantsRead() const { return !ended_ && nghttp2_session_want_read(session_) != 0; }

bool Http2Session::wantsWrite() const {
  return !ended_ && nghttp2_session_want_write(session_) != 0;
}

Http2Submission Http2Session::submitRequest(const Http2Request& request) {
  Http2Availability now = availability();
  if (now != Http2Availability::Open)
    return {0, now};

  std::string contentLength = request.body ? std::to_string(request.body->size()) : "";
  nghttp2_nv headers[9];
  size_t count = 0;
  headers[count++] = header(":method", request.method);
  headers[count++] = header(":scheme", request.scheme);
  headers[count++] = header(":authority", request.authority);
  headers[count++] = header(":path", request.path);
  headers[count++] = header("user-agent", "pipehook/" PIPEHOOK_VERSION);
  headers[count++] = header("accept-encoding", "gzip");
  if (request.body) {
    headers[count++] = header("content-type", "application/json");
    headers[count++] = header("content-length", contentLength);
  }
  // Kept out of the header compression tables, so that no later request's
  // size reveals anything of the credentials.
  if (!request.authorization.empty())
    headers[count++] = header("authorization", request.authorization, NGHTTP2_NV_FLAG_NO_INDEX);

  nghttp2_data_provider bodySource{};
  bodySource.read_callback = Http2Callbacks::readBody;
  bool sendsBody = request.body && !request.body->empty();
  int32_t streamId = nghttp2_submit_request(session_, nullptr, headers, count,
                                            sendsBody ? &bodySource : nullptr, nullptr);
  if (streamId == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE)
    return {0, Http2Availability::GoingAway};
  if (streamId < 0) {
    fail(std::string("submitting a request: ") + nghttp2_strerror(streamId));
    dispatchEvents();
    return {0, Http2Availability::Ended};
  }
  Stream& stream = streams_[streamId];
  stream.body = request.body;
  return {streamId, Http2Availability::Open};
}

void Http2Session::receive(std::string_view bytes) {
  if (ended_)
    return;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
  if (rv < 0)
    fail(std::string("reading from the server: ") + nghttp2_strerror(static_cast<int>(rv)));
  else
    checkEnded();
  dispatchEvents();
}

size_t Http2Session::produceOutput(std::string& out, size_t maxBytes) {
  size_t start = out.size();
  if (!ended_) {
    output_ = &out;
    while (out.size() - start < maxBytes) {
      const uint8_t* data = nullptr;
      ssize_t length = nghttp2_session_mem_send(session_, &data);
      if (length < 0) {
        fail(std::string("writing to the server: ") + nghttp2_strerror(static_cast<int>(length)));
        break;
      }
      if (length == 0)
        break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    output_ = nullptr;
    checkEnded();
  }
  dispatchEvents();
  return out.size() - start;
}

void Http2Session::connectionLost() {
  if (!ended_)
    endAllStreams();
  dispatchEvents();
}

void Http2Session::close() {
  if (ended_ || closing_)
    return;
  closing_ = true;
  // Our GOAWAY names the last stream the server opened (none: push is off);
  // our own streams carry on until they end.
  int rv = nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                 nghttp2_session_get_last_proc_stream_id(session_),
                                 NGHTTP2_NO_ERROR, nullptr, 0);
  if (rv != 0)
    fail(std::string("closing: ") + nghttp2_strerror(rv));
  dispatchEvents();
}

void Http2Session::closeStream(int32_t streamId, uint32_t errorCode, bool connectionEnded) {
  auto it = streams_.find(streamId);
  if (it == streams_.end())
    return;
  const Stream& stream = it->second;
  Http2StreamEnd end;
  end.errorCode = errorCode;
  end.replied = stream.replied;
  end.connectionEnded = connectionEnded;
  if (stream.finalResponse)
    end.outcome = Http2Outcome::Answered;
  // libnghttp2 closes the streams above a GOAWAY's last id with REFUSED_STREAM.
  else if (errorCode == NGHTTP2_REFUSED_STREAM || !stream.headersSent)
    end.outcome = Http2Outcome::Refused;
  else
    end.outcome = Http2Outcome::MaybeProcessed;
  streams_.erase(it);
  events_.push_back({Event::StreamClosed, streamId, 0, {}, end, {}});
}

void Http2Session::endAllStreams() {
  ended_ = true;
  std::vector<int32_t> open;
  for (const auto& [streamId, stream] : streams_)
    open.push_back(streamId);
  std::sort(open.begin(), open.end());
  for (int32_t streamId : open)
    closeStream(streamId, NGHTTP2_NO_ERROR, true);
}

void Http2Session::fail(std::string why) {
  if (connectionError_.empty())
    connectionError_ = std::move(why);
  endAllStreams();
}

void Http2Session::checkEnded() {
  if (!ended_ && nghttp2_session_want_read(session_) == 0 &&
      nghttp2_session_want_write(session_) == 0)
    endAllStreams();
}

void Http2Session::dispatchEvents() {
  // A listener that submits or closes from here adds events of its own: the
  // outer loop reports them in turn.
  if (dispatching_)
    return;
  dispatching_ = true;
  for (size_t i = 0; i < events_.size(); ++i) {
    Event event = std::move(events_[i]);
    switch (event.kind) {
      case Event::FinalResponse:
        listener_.onFinalResponse(event.streamId, event.status, event.location);
        break;
      case Event::StreamClosed: listener_.onStreamClosed(event.streamId, event.end); break;
      case Event::Goaway:
        listener_.onGoaway(event.goaway.lastStreamId, event.goaway.errorCode);
        break;
    }
  }
  events_.clear();
  dispatching_ = false;
}

} // namespace pipehook
