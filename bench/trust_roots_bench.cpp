// Gathering the trusted roots of this machine from the built-in lists of
// bundles and certificate directories (SSL_CERT_FILE and SSL_CERT_DIR are not
// consulted), as the first HTTPS post of a process does; beside it, OpenSSL
// loading the same bundle into a store, which is what curl --cacert does.
#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <string>

#include "trust_roots.h"

namespace pipehook {
namespace {

// The bundle the gathering reads: the first of the list that opens.
const std::string& systemBundle() {
  static const std::string bundle = [] {
    for (const std::string& file : trustSources(nullptr, nullptr).bundleFiles) {
      if (FILE* input = std::fopen(file.c_str(), "r")) {
        std::fclose(input);
        return file;
      }
    }
    return std::string();
  }();
  return bundle;
}

void gatherRoots(benchmark::State& state) {
  const TrustSources sources = trustSources(nullptr, nullptr);
  for (auto _ : state) {
    X509_STORE* store = buildTrustStore(sources);
    benchmark::DoNotOptimize(store);
    X509_STORE_free(store);
  }
}

// The same, then one question by subject as a handshake asks it of the store:
// the first root of the bundle, which the store parses on the way.
void gatherRootsAndFindOne(benchmark::State& state) {
  const TrustSources sources = trustSources(nullptr, nullptr);
  X509* wanted = nullptr;
  if (FILE* input = std::fopen(systemBundle().c_str(), "r")) {
    wanted = PEM_read_X509(input, nullptr, nullptr, nullptr);
    std::fclose(input);
  }
  if (wanted == nullptr) {
    state.SkipWithError("no system bundle with a certificate");
    return;
  }
  for (auto _ : state) {
    X509_STORE* store = buildTrustStore(sources);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, nullptr, nullptr);
    X509_OBJECT* found =
        X509_STORE_CTX_get_obj_by_subject(context, X509_LU_X509, X509_get_subject_name(wanted));
    if (found == nullptr)
      state.SkipWithError("the store does not find the bundle's first root");
    X509_OBJECT_free(found);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
  }
  X509_free(wanted);
}

void opensslLoadBundle(benchmark::State& state) {
  for (auto _ : state) {
    X509_STORE* store = X509_STORE_new();
    if (X509_STORE_load_file(store, systemBundle().c_str()) != 1)
      state.SkipWithError("OpenSSL cannot load the system bundle");
    X509_STORE_free(store);
  }
  ERR_clear_error();
}

BENCHMARK(gatherRoots)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gatherRootsAndFindOne)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(opensslLoadBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace pipehook

BENCHMARK_MAIN();
