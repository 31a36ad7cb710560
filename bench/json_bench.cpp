// Parsing speed of the JSON reader on a document of about 1 MB, shaped like
// the records the program reads: objects of strings, numbers and lists.
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"

namespace {

std::string make_document(std::size_t target_bytes) {
  std::string doc = "{\"records\": [";
  for (std::size_t i = 0; doc.size() < target_bytes; ++i) {
    if (i) doc += ",\n  ";
    doc += "{\"id\": \"item-" + std::to_string(i) + "\", \"title\": \"caf\xc3\xa9 \\u00e9 \\\"quoted\\\"\", ";
    doc += "\"count\": " + std::to_string(i * 7919) + ", \"ratio\": " + std::to_string(i) + ".125e-3, ";
    doc += "\"tags\": [\"a\", \"b\", \"c\"], \"enabled\": true, \"parent\": null, ";
    doc += "\"nested\": {\"allow\": [\"/usr/bin\", \"/tmp/work\"], \"deny\": []}}";
  }
  doc += "]}";
  return doc;
}

void BM_ParseOneMegabyte(benchmark::State& state) {
  const std::string doc = make_document(1 << 20);
  for (auto _ : state) {
    auto v = base::json::parse(doc);
    if (!v) state.SkipWithError(v.error().to_string().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
