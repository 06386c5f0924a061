// Micro-benchmarks of the engine's find, step, insert and delete on a
// MAILTOCO table (bench/run hands it a copy of the 100,000-record sample
// area's table; the table is changed):
//
//   varnolt-micro --table=DIR/MAILTOCO [Google Benchmark options]
//
// Beside the time, each reports the file-system calls per operation
// (counted by the host layer) and the index blocks, index header words and
// records the engine transferred per operation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/counting_host.h"
#include "engine/engine.h"
#include "host/host.h"

namespace {

std::string g_table;
db_table* g_t = nullptr;
int32_t g_size = 0;
int16_t g_id_offset = 0;
std::vector<std::vector<uint8_t>> g_samples;  // records spread over the table
bench::CountingHost* g_counting = nullptr;

bool open_table() {
  if (g_t != nullptr) return true;
  g_t = dopen(g_table.c_str(), "u");
  if (g_t == nullptr) {
    std::fprintf(stderr, "varnolt-micro: cannot open %s (engine error %d)\n", g_table.c_str(), derror());
    return false;
  }
  g_size = g_t->rec_len - g_t->rec_base;
  std::optional<dict_field> f = dtfind(g_t->dict, "ITEM_ID");
  g_id_offset = f.has_value() ? f->offset : 0;
  // Every 97th record of index 0 as a sample.
  std::vector<uint8_t> buf(static_cast<size_t>(g_size));
  dseti(0, g_t);
  int64_t i = 0;
  for (int32_t n = dfindi(buf.data(), g_t); n > 0; n = dfindni(buf.data(), g_t), ++i) {
    if (i % 97 == 0) g_samples.push_back(buf);
  }
  forget_expected_error(kErrNotFound);  // the end of the index
  return !g_samples.empty();
}

void count_io(benchmark::State& state, uint64_t calls, const db_io_counts& io) {
  using benchmark::Counter;
  state.counters["fs_calls"] = Counter(static_cast<double>(calls), Counter::kAvgIterations);
  state.counters["blocks"] = Counter(static_cast<double>(io.index_block_reads + io.index_block_writes),
                                     Counter::kAvgIterations);
  state.counters["words"] = Counter(static_cast<double>(io.header_word_reads + io.header_word_writes),
                                    Counter::kAvgIterations);
  state.counters["records"] = Counter(static_cast<double>(io.record_reads + io.record_writes),
                                      Counter::kAvgIterations);
}

void start(benchmark::State& state) {
  if (!open_table()) state.SkipWithError("no table");
  g_counting->reset();
  reset_db_io_counters();
}

void finish(benchmark::State& state) { count_io(state, g_counting->total(), db_io_counters()); }

// Find by a key of index 1 (address, date, time): the first entry at or
// after it, here always the record itself.
void BM_dfindi(benchmark::State& state) {
  start(state);
  std::vector<uint8_t> buf(static_cast<size_t>(g_size));
  dseti(1, g_t);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), g_samples[i].data(), buf.size());
    if (++i == g_samples.size()) i = 0;
    benchmark::DoNotOptimize(dfindi(buf.data(), g_t));
  }
  finish(state);
}

// The next entry of index 1, from the start again at its end.
void BM_dfindni(benchmark::State& state) {
  start(state);
  std::vector<uint8_t> buf(static_cast<size_t>(g_size), 0);
  dseti(1, g_t);
  dfindi(buf.data(), g_t);
  for (auto _ : state) {
    if (dfindni(buf.data(), g_t) < 0) {
      std::memset(buf.data(), 0, buf.size());
      dfindi(buf.data(), g_t);
    }
  }
  forget_expected_error(kErrNotFound);  // the end of the index, met on the way
  finish(state);
}

// A new record with its entries in all three indexes.
void BM_dinsert(benchmark::State& state) {
  start(state);
  std::vector<uint8_t> buf(static_cast<size_t>(g_size));
  static int64_t serial = 0;  // new keys across runs of the benchmark
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), g_samples[i].data(), buf.size());
    if (++i == g_samples.size()) i = 0;
    char id[16];
    std::snprintf(id, sizeof id, "Q%07lld", static_cast<long long>(serial++ % 10000000));
    std::memcpy(buf.data() + g_id_offset, id, 8);
    if (dinsert(buf.data(), g_t) < 0) {
      std::string why = "dinsert failed: engine error " + std::to_string(derror());
      state.SkipWithError(why.c_str());
      break;
    }
  }
  finish(state);
}

// Deleting a record made current by a read (the read is not timed).
void BM_ddelete(benchmark::State& state) {
  start(state);
  std::vector<uint8_t> buf(static_cast<size_t>(g_size));
  // The records to delete, spread over the file by a prime step; kept
  // across runs of the benchmark, which the library may start more than
  // once.
  static std::vector<int32_t> victims;
  static size_t v = 0;
  if (victims.empty()) {
    int32_t count = dnrec(g_t);
    for (int64_t k = 0, n = 1; k < count; ++k, n = (n - 1 + 7919) % count + 1) {
      victims.push_back(static_cast<int32_t>(n));
    }
  }
  uint64_t untimed_calls = 0;
  db_io_counts untimed = {};
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t c0 = g_counting->total();
    db_io_counts i0 = db_io_counters();
    while (v < victims.size() && dread(buf.data(), victims[v], g_t) < 0) {
      forget_expected_error(kErrNotActive);  // deleted already
      ++v;
    }
    ++v;
    untimed_calls += g_counting->total() - c0;
    db_io_counts i1 = db_io_counters();
    untimed.index_block_reads += i1.index_block_reads - i0.index_block_reads;
    untimed.index_block_writes += i1.index_block_writes - i0.index_block_writes;
    untimed.header_word_reads += i1.header_word_reads - i0.header_word_reads;
    untimed.header_word_writes += i1.header_word_writes - i0.header_word_writes;
    untimed.record_reads += i1.record_reads - i0.record_reads;
    untimed.record_writes += i1.record_writes - i0.record_writes;
    state.ResumeTiming();
    if (ddelete(g_t) < 0) {
      std::string why = "ddelete of record " + std::to_string(victims[v - 1]) + " failed: engine error " +
                        std::to_string(derror());
      state.SkipWithError(why.c_str());
      break;
    }
  }
  db_io_counts io = db_io_counters();
  io.index_block_reads -= untimed.index_block_reads;
  io.index_block_writes -= untimed.index_block_writes;
  io.header_word_reads -= untimed.header_word_reads;
  io.header_word_writes -= untimed.header_word_writes;
  io.record_reads -= untimed.record_reads;
  io.record_writes -= untimed.record_writes;
  count_io(state, g_counting->total() - untimed_calls, io);
}

BENCHMARK(BM_dfindi);
BENCHMARK(BM_dfindni);
BENCHMARK(BM_dinsert)->Iterations(20000);
BENCHMARK(BM_ddelete)->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--table=", 8) == 0) {
      g_table = argv[i] + 8;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (g_table.empty()) {
    std::fprintf(stderr, "usage: varnolt-micro --table=DIR/MAILTOCO [benchmark options]\n");
    return 2;
  }
  bench::CountingHost counting(host::posix_host());
  g_counting = &counting;
  host::set_host(&counting);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_t != nullptr) dclose(g_t);
  host::set_host(nullptr);
  return 0;
}
