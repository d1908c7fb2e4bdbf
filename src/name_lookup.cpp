#include "name_lookup.h"

#include "event_loop.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace pipehook {

uint16_t SocketAddress::port() const {
  if (family() == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

void SocketAddress::setPort(uint16_t port) {
  if (family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  else if (family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

std::string SocketAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = "?";
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buffer,
              sizeof buffer);
    return std::string(buffer).append(":").append(std::to_string(port()));
  }
  if (family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buffer,
              sizeof buffer);
  return std::string("[").append(buffer).append("]:").append(std::to_string(port()));
}

namespace {

// getaddrinfo's answer for `host`, with port 0 in every address.
LookupResult resolve(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  LookupResult result;
  result.error = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (result.error != 0) {
    result.failure = result.error == EAI_SYSTEM ? std::generic_category().message(errno)
                                                : gai_strerror(result.error);
    return result;
  }
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
        entry->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    result.addresses.push_back(address);
  }
  freeaddrinfo(list);
  if (result.addresses.empty()) {
    result.error = EAI_NONAME;
    result.failure = "no IPv4 or IPv6 address";
  }
  return result;
}

} // namespace

struct NameLookup::State {
  using Clock = std::chrono::steady_clock;

  // Shared with the lookup threads, under `mutex`.
  std::mutex mutex;
  EventLoop* loop = nullptr; // null once the NameLookup is gone
  Resolver resolver; // set before any thread starts, then only read
  std::deque<std::string> queuedNames; // waiting for a thread
  int runningThreads = 0;

  // The loop's thread only.
  struct Interest {
    uint16_t port = 0;
    Callback callback;
  };
  struct CachedAnswer {
    Clock::time_point expiry;
    std::vector<SocketAddress> addresses;
  };
  static constexpr size_t maxCachedNames = 256;
  std::unordered_map<LookupId, Interest> interests;
  std::unordered_map<std::string, std::vector<LookupId>> namesUnderWay; // and who waits for each
  std::unordered_map<std::string, CachedAnswer> cache;
  LookupId lastId = 0;

  // Gives `result` to the interest `id`, if it is still there.
  void deliver(LookupId id, const LookupResult& result) {
    auto found = interests.find(id);
    if (found == interests.end())
      return;
    Interest interest = std::move(found->second);
    interests.erase(found);
    LookupResult forPort = result;
    for (SocketAddress& address : forPort.addresses)
      address.setPort(interest.port);
    interest.callback(forPort);
  }

  void remember(const std::string& host, const std::vector<SocketAddress>& addresses) {
    const Clock::time_point now = Clock::now();
    if (cache.size() >= maxCachedNames)
      std::erase_if(cache, [now](const auto& entry) { return entry.second.expiry <= now; });
    if (cache.size() >= maxCachedNames)
      cache.erase(cache.begin());
    cache[host] = {now + cacheLifetime, addresses};
  }

  // The loop's side of a finished getaddrinfo.
  void complete(const std::string& host, const LookupResult& result) {
    if (result.error == 0)
      remember(host, result.addresses);
    auto found = namesUnderWay.find(host);
    if (found == namesUnderWay.end())
      return;
    // Taken out first, so that a callback that looks the name up again
    // finds it cached (or, after a failure, starts a new lookup).
    const std::vector<LookupId> waiting = std::move(found->second);
    namesUnderWay.erase(found);
    for (LookupId id : waiting)
      deliver(id, result);
  }

  // A lookup thread: looks up `host`, then queued names until none is left.
  static void lookUpNames(std::shared_ptr<State> state, std::string host) {
    for (;;) {
      LookupResult result = state->resolver(host);
      std::lock_guard lock(state->mutex);
      if (!state->loop) {
        --state->runningThreads;
        return;
      }
      state->loop->post(
          [state, host, result = std::move(result)] { state->complete(host, result); });
      if (state->queuedNames.empty()) {
        --state->runningThreads;
        return;
      }
      host = std::move(state->queuedNames.front());
      state->queuedNames.pop_front();
    }
  }

  void startLookup(const std::shared_ptr<State>& self, const std::string& host) {
    {
      std::lock_guard lock(mutex);
      if (runningThreads >= maxLookupThreads) {
        queuedNames.push_back(host);
        return;
      }
      ++runningThreads;
    }
    try {
      std::thread(lookUpNames, self, host).detach();
      return;
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex);
      if (--runningThreads > 0) {
        queuedNames.push_back(host); // a running thread takes it up
        return;
      }
    }
    LookupResult failed;
    failed.error = EAI_AGAIN;
    failed.failure = "no thread to look the name up on";
    loop->post([self, host, failed] { self->complete(host, failed); });
  }
};

NameLookup::NameLookup(EventLoop& loop, Resolver resolver) : state_(std::make_shared<State>()) {
  state_->loop = &loop;
  state_->resolver = resolver ? std::move(resolver) : [](const std::string& host) {
    return resolve(host, AI_ADDRCONFIG);
  };
}

NameLookup::~NameLookup() {
  {
    std::lock_guard lock(state_->mutex);
    state_->loop = nullptr;
    state_->queuedNames.clear();
  }
  state_->interests.clear();
  state_->namesUnderWay.clear();
}

NameLookup::LookupId NameLookup::lookup(const std::string& host, uint16_t port, Callback callback) {
  State& state = *state_;
  const LookupId id = ++state.lastId;
  state.interests.emplace(id, State::Interest{port, std::move(callback)});
  EventLoop& loop = *state.loop;

  LookupResult literal = resolve(host, AI_NUMERICHOST);
  if (literal.error == 0) {
    loop.post([state = state_, id, literal = std::move(literal)] { state->deliver(id, literal); });
    return id;
  }
  if (auto cached = state.cache.find(host); cached != state.cache.end()) {
    if (cached->second.expiry > State::Clock::now()) {
      LookupResult answer;
      answer.addresses = cached->second.addresses;
      loop.post([state = state_, id, answer = std::move(answer)] { state->deliver(id, answer); });
      return id;
    }
    state.cache.erase(cached);
  }
  auto [underWay, isNew] = state.namesUnderWay.try_emplace(host);
  underWay->second.push_back(id);
  if (isNew)
    state.startLookup(state_, host);
  return id;
}

void NameLookup::cancel(LookupId id) { state_->interests.erase(id); }

} // namespace pipehook
