// Throughput of the work a post does before the network: escape-sequence
// removal and the JSON body writer, on large log texts, with memcpy of the
// same bytes as the yardstick for what the memory system allows.
//
// Text size: BENCH_TEXT_MIB (default 64), so quick runs can use less.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escape_filter.h"
#include "message_body.h"

namespace pipehook {
namespace {

size_t textBytes() {
  const char* mib = std::getenv("BENCH_TEXT_MIB");
  long value = mib != nullptr ? std::strtol(mib, nullptr, 10) : 0;
  return static_cast<size_t>(value > 0 ? value : 64) << 20;
}

// Small deterministic generator: the texts are the same on every run.
uint32_t nextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

const char* const kLevels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
const char* const kWords[] = {"request",    "handled",    "worker",  "cache",
                              "miss",       "user",       "upload",  "finished",
                              "retrying",   "connection", "timeout", "path=/api/v1/items",
                              "status=200", "bytes=5120"};

// Log lines as a build or a service prints them, without escape sequences.
std::string plainLogText(size_t size) {
  std::string text;
  text.reserve(size + 256);
  uint32_t state = 1;
  while (text.size() < size) {
    text += "2024-05-01T12:";
    text += std::to_string(10 + nextRandom(state) % 50);
    text += ":00.";
    text += std::to_string(100 + nextRandom(state) % 900);
    text += "Z ";
    text += kLevels[nextRandom(state) % 4];
    for (int word = 0; word < 8; ++word) {
      text += ' ';
      text += kWords[nextRandom(state) % std::size(kWords)];
    }
    text += '\n';
  }
  text.resize(size);
  return text;
}

// The same kind of lines with every field coloured, as test runners and
// compilers print them to a terminal: a sequence every few bytes.
std::string colourDenseText(size_t size) {
  static const char* const kColours[] = {"\x1b[31m", "\x1b[32m",       "\x1b[1;33m",
                                         "\x1b[36m", "\x1b[38;5;208m", "\x1b[1m"};
  std::string text;
  text.reserve(size + 256);
  uint32_t state = 2;
  while (text.size() < size) {
    text += "\x1b[2m12:";
    text += std::to_string(10 + nextRandom(state) % 50);
    text += "\x1b[0m ";
    text += kColours[nextRandom(state) % std::size(kColours)];
    text += kLevels[nextRandom(state) % 4];
    text += "\x1b[0m";
    for (int word = 0; word < 6; ++word) {
      text += ' ';
      text += kColours[nextRandom(state) % std::size(kColours)];
      text += kWords[nextRandom(state) % std::size(kWords)];
      text += "\x1b[0m";
    }
    text += "\x1b[K\n";
  }
  text.resize(size);
  return text;
}

const std::string& textFor(int kind) {
  static const std::string plain = plainLogText(textBytes());
  static const std::string colour = colourDenseText(textBytes());
  return kind == 0 ? plain : colour;
}

void labelFor(benchmark::State& state, int kind) { state.SetLabel(kind == 0 ? "plain" : "colour"); }

// What a sender task does with its text: filter in place, then write the body.
void filterAndBody(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& source = textFor(kind);
  for (auto _ : state) {
    state.PauseTiming();
    data message{source}; // the task owns its copy; making it is not its work
    state.ResumeTiming();
    stripEscapesInPlace(message.Content);
    std::string body = messageBody(message);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(source.size()));
  labelFor(state, kind);
}

// The two halves on their own, to tell which one limits the whole.
void filterOnly(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& source = textFor(kind);
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    text = source;
    state.ResumeTiming();
    stripEscapesInPlace(text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(source.size()));
  labelFor(state, kind);
}

void bodyOnly(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& source = textFor(kind);
  const data message{stripEscapes(source)};
  for (auto _ : state) {
    std::string body = messageBody(message);
    benchmark::DoNotOptimize(body.data());
  }
  // Counted against the unfiltered size, like the other rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(source.size()));
  labelFor(state, kind);
}

void memcpyReference(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& source = textFor(kind);
  std::string target(source.size(), '\0'); // touched once, so no page faults are timed
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(source.size()));
  labelFor(state, kind);
}

BENCHMARK(filterAndBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(filterOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bodyOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(memcpyReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace pipehook

BENCHMARK_MAIN();
