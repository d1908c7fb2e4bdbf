// The fewest libcurl calls that post the same messages: one multi handle,
// reused easy handles, the body given whole, and nothing else. bench/run times
// it beside pipehook on the same sink, to show how much of a posts/s figure is
// libcurl's own cost per request rather than pipehook's.
//
// Usage: bench_bare_libcurl_posts URL BODY_FILE COUNT PARALLEL
// Posts the body COUNT times, PARALLEL at once; prints nothing; exits 1 on any
// failed post.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL BODY_FILE COUNT PARALLEL\n", argv[0]);
    return 2;
  }
  const char* url = argv[1];
  std::ifstream file(argv[2], std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(file), {}};
  const long total = std::strtol(argv[3], nullptr, 10);
  const long parallel = std::strtol(argv[4], nullptr, 10);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::vector<CURL*> spare;
  long started = 0;
  long ended = 0;
  bool failed = false;
  while (ended < total) {
    while (started < total && started - ended < parallel) {
      CURL* easy = nullptr;
      if (spare.empty()) {
        easy = curl_easy_init();
      } else {
        easy = spare.back();
        spare.pop_back();
      }
      curl_easy_setopt(easy, CURLOPT_URL, url);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
      curl_multi_add_handle(multi, easy);
      ++started;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      long status = 0;
      curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      failed |= message->data.result != CURLE_OK || status >= 300;
      curl_multi_remove_handle(multi, message->easy_handle);
      spare.push_back(message->easy_handle);
      ++ended;
    }
    if (running > 0)
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (CURL* easy : spare)
    curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return failed ? 1 : 0;
}
