#include "relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery.h"
#include "line_reader.h"
#include "options.h"
#include "sender.h"
#include "settings.h"
#include "text_gatherer.h"

namespace pipehook {

std::string webhookURL;
bool oneLine = false;
bool verboseMode = false;
WaitGroup wg;

namespace {

// A write to a pipe whose reader has gone must end the process by SIGPIPE,
// even when the process was started with SIGPIPE ignored or blocked.
void restoreBrokenPipeSignal() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr);
}

// Writes all of `text` to standard output. Failures are ignored: the echo
// must never stop the relay, except a broken pipe, which raises SIGPIPE.
void echo(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd waitFor{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&waitFor, 1, -1);
    } else {
      return;
    }
  }
}

void settleSettings(int argc, char** argv) {
  Settings settings = parseCommandLine(argc, argv);
  webhookURL = std::move(settings.webhookURL);
  oneLine = settings.oneLine;
  verboseMode = settings.verboseMode;

  const char* webhookEnv = std::getenv("DISCORD_WEBHOOK_URL");
  if (webhookEnv != nullptr && *webhookEnv != '\0')
    webhookURL = webhookEnv;
  else if (webhookURL.empty() && verboseMode)
    echo("Discord Webhook URL not set!\n");
}

// An echo is what one read brought plus the unfinished line carried over from
// the read before, so it can be up to a line longer than the input pipe holds.
// An output pipe of the input pipe's size takes such a write in two goes: it
// fills, its reader is woken, and the last sliver of a page follows on its
// own, for one more small read downstream (a fifth more reads there, at
// 80-byte lines). Room for a full input pipe plus the longest line avoids
// that. The pipe is only ever grown; where it cannot be, it stays as it is.
void makeRoomForEchoes() {
  const int inputPipe = fcntl(STDIN_FILENO, F_GETPIPE_SZ);
  const int outputPipe = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  const long wanted = long{inputPipe} + long{maxLineLength} + 1;
  if (inputPipe > 0 && outputPipe > 0 && outputPipe < wanted && wanted <= INT_MAX)
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(wanted));
}

// Line-by-line mode with a URL: every line becomes a post of its own.
void relayAndPostEachLine(LineReader& reader) {
  std::string echoText;
  LineBatch batch;
  // Every line already held goes out in one write before any of them is
  // dispatched: each is on standard output before its post can start and
  // before the next read, without a system call per line.
  while (reader.nextBatch(batch)) {
    std::string_view echoed = batch.raw;
    if (!batch.rawIsEcho) {
      echoText.clear();
      for (std::string_view line : batch.lines) {
        echoText.append(line);
        echoText.push_back('\n');
      }
      echoed = echoText;
    }
    echo(echoed);
    // The lines of one batch enter the count of tasks in flight together.
    wg.add(batch.lines.size(), echoed.size() - batch.lines.size());
    for (std::string_view line : batch.lines)
      hookTee(webhookURL, std::string(line), line.size());
  }
}

// Every other case wants no line on its own: the echo is written as it comes
// and, in whole-input mode with a URL, gathered exactly as written. Without a
// URL nothing will ever be sent, so nothing is kept either: the text would
// only fill memory.
void relayEcho(LineReader& reader) {
  makeRoomForEchoes();
  const bool gather = !oneLine && !webhookURL.empty();
  TextGatherer gathered;
  std::string_view echoed;
  while (reader.nextEcho(echoed)) {
    echo(echoed);
    if (gather)
      gathered.append(echoed);
  }
  if (gather) {
    wg.add(1, gathered.size());
    hookTee(webhookURL, gathered.finish(), gathered.size());
  }
}

// Reads, echoes and dispatches or gathers until the input ends.
void relayLines() {
  LineReader reader(readFromDescriptor(STDIN_FILENO));
  if (oneLine && !webhookURL.empty())
    relayAndPostEachLine(reader);
  else
    relayEcho(reader);
}

} // namespace

bool isStdin() {
  struct stat status;
  if (fstat(STDIN_FILENO, &status) != 0)
    return false;
  return S_ISFIFO(status.st_mode);
}

int runPipehook(int argc, char** argv) {
  restoreBrokenPipeSignal();
  settleSettings(argc, argv);
  if (!isStdin())
    std::exit(1);
  relayLines();
  wg.wait();
  stopDelivery();
  return 0;
}

} // namespace pipehook
