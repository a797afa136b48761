// Runs generated blocks over the records of a file and writes the records back with their results:
// vu1n_exec RECORDS OUT. Exit 3 when a record names a block that was not registered.
#include <cstdio>
#include <vector>

#include "runtime/ps2_vu1_native.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) return 2;
  // Records are read whole, so a shorter tail at the end of the file is dropped. OUT is opened
  // after every block has run, so an exit with 3 or 4 leaves it untouched.
  std::vector<vu1n_test::Record> records;
  vu1n_test::Record r;
  while (std::fread(&r, sizeof r, 1, in) == 1) records.push_back(r);
  std::fclose(in);
  for (vu1n_test::Record& rec : records) {
    auto found = vu1nBlocks().find(rec.key);
    if (found == vu1nBlocks().end()) return 3;
    // Each record starts from a zeroed state, so nothing carries over from the block before.
    VU1State s{};
    for (int k = 0; k < 32; ++k) {
      s.vi[k] = rec.vi[k];
      s.vf[k] = _mm_loadu_ps(rec.vf[k]);
    }
    s.acc = _mm_loadu_ps(rec.acc);
    s.i = rec.i;
    s.q = rec.q;
    s.p = rec.p;
    s.top = rec.top;
    s.itop = rec.itop;
    s.dBitEnabled = rec.d_enabled != 0;
    s.tBitEnabled = rec.t_enabled != 0;
    VU1NativeCtx n{};
    n.pc = rec.pc;
    n.s = &s;
    for (uint32_t k = 0; k < vu1n_test::MAX_PAIRS; ++k) n.cyc[k] = rec.cyc[k];
    n.tail = &n.tailStorage;
    // Data memory and the call list are not copied in or out below: what changes them has to go
    // through this pointer to the record itself.
    n.record = &rec;
    if (rec.loop_max != 0) {
      // A record with a limit needs the block's loop function, and exit 4 reports a block
      // registered without one.
      if (!found->second.loop) return 4;
      rec.result = found->second.loop(n, rec.loop_max);
    } else {
      rec.result = found->second.fn(n);
    }
    for (int k = 0; k < 32; ++k) {
      rec.vi[k] = s.vi[k];
      _mm_storeu_ps(rec.vf[k], s.vf[k]);
    }
    _mm_storeu_ps(rec.acc, s.acc);
    rec.i = s.i;
    rec.q = s.q;
    rec.p = s.p;
    rec.stopped_d = s.stoppedByD;
    rec.stopped_t = s.stoppedByT;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) return 2;
  std::fwrite(records.data(), sizeof(vu1n_test::Record), records.size(), out);
  std::fclose(out);
  return 0;
}
