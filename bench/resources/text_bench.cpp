// What loading and formatting a text costs: LoadLangString (language query,
// table search, copy), the guide text (the longest), and FormatText of the
// version question. Prints the median and p99 of many rounds, per call.
// Run: bench_text [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/format.h"
#include "text/lang.h"

using namespace kavrix;

namespace {

volatile std::size_t g_sink = 0;

template <typename F>
void Measure(const char* what, int rounds, F&& f) {
  constexpr int kCallsPerRound = 1000;
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(rounds));
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) g_sink = g_sink + f();
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kCallsPerRound);
  }
  std::sort(ns.begin(), ns.end());
  std::printf("%-40s median %8.1f ns   p99 %8.1f ns\n", what, ns[ns.size() / 2],
              ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  Measure("LoadLangString(IDS_UPDATE_FAILURE)", rounds, [] { return LoadLangString(IDS_UPDATE_FAILURE).size(); });
  Measure("LoadLangString(IDS_GUIDE_TEXT)", rounds, [] { return LoadLangString(IDS_GUIDE_TEXT).size(); });
  Measure("LoadStringById(missing)", rounds, [] { return LoadStringById(4020).size(); });
  const std::string question = LoadStringById(4031);
  Measure("FormatText(IDS_UPDATE_VERSION_BETA)", rounds,
          [&question] { return FormatText(question, {12.34, 3})->size(); });
  Measure("FormatText(\"V%0.2f\")", rounds, [] { return FormatText("V%0.2f", {0.07})->size(); });
  return 0;
}
