// PLINK-to-PLINK filters on 2-bit codes and on decoded rows.
#include "io/gfreader/filter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/bed_mmap.hpp"
#include "core/text/text.hpp"
#include "math/bedmath.hpp"
#include "math/bitwise.hpp"
#include "core/common.hpp"
#include "core/cpu.hpp"
#include "core/output_file.hpp"
#include "core/paths.hpp"

namespace kp::gf {

namespace {

// Write buffers for the .bed (8 MiB) and .bim (4 MiB) outputs.
constexpr size_t kBedWriterBytes = 8388608;
constexpr size_t kBimWriterBytes = 4194304;
// kBatchBytes, kBatchMinRows and kBatchMaxRows size the engine's read batches through
// batch_rows_for.
constexpr uint64_t kBatchBytes = 8388608;
constexpr uint64_t kBatchMinRows = 64;
constexpr uint64_t kBatchMaxRows = 4096;
// The memory-mapped filter decides rows in parallel only for blocks of at least 128 rows, in tasks
// of 512 rows.
constexpr uint64_t kDecideMinRows = 128;
constexpr uint64_t kDecideChunkRows = 512;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

std::string num(uint64_t v) { return std::to_string(v); }

// Overflowing products saturate to the largest value, so a size comparison then fails as a
// mismatch instead of matching a wrapped value.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// ------------------------------------------------------------ output files

// The output fileset: the .fam, .bed and .bim under temporary names beside
// their targets, renamed together by finish() once all three are complete.
struct PlinkOutput {
  // Kept so write and close errors name the file.
  std::string bed_path, bim_path;
  OutputGroup files;
  BufferedFile bed, bim;

  void write_row(std::span<const uint8_t> bytes) {
    try {
      bed.write(bytes);
    } catch (const Error& e) {
      fail(path_io_error(bed_path, e.what()));
    }
  }
  // The .bed is closed before the .bim, and commit runs only after both closes return.
  void finish() {
    try {
      bed.close();
    } catch (const Error& e) {
      fail(path_io_error(bed_path, e.what()));
    }
    try {
      bim.close();
    } catch (const Error& e) {
      fail(path_io_error(bim_path, e.what()));
    }
    files.commit();
  }
};

// The output directory (when the .bed path has one) and the .fam.
void make_output_dir_and_fam(PlinkOutput& o, const std::string& out_prefix, const std::vector<std::string>& ids) {
  const std::filesystem::path bed(out_prefix + ".bed");
  // A bare prefix has an empty parent and needs no directory.
  const std::filesystem::path parent = bed.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) fail(text::os_error_text(ec.value()));
  }
  // The .fam is written and closed first, inside the same group that later receives the .bed and
  // .bim.
  OutputFile& fam = o.files.add(out_prefix + ".fam");
  write_fam_lines(fam.fd(), ids);
  if (int err = fam.close()) fail(text::os_error_text(err));
}

// Creates the .bed (with its 3 header bytes buffered) and the .bim writers.
void create_bed_bim(PlinkOutput& o, const std::string& out_prefix, std::span<const uint8_t> header) {
  o.bed_path = out_prefix + ".bed";
  o.bim_path = out_prefix + ".bim";
  try {
    o.bed = BufferedFile(FileHandle(o.files.add(o.bed_path).release()), kBedWriterBytes);
  } catch (const Error& e) {
    fail(path_io_error(o.bed_path, e.what()));
  }
  // The 3 header bytes go through the buffered writer so they lead every row written later.
  o.write_row(header);
  try {
    o.bim = BufferedFile(FileHandle(o.files.add(o.bim_path).release()), kBimWriterBytes);
  } catch (const Error& e) {
    fail(path_io_error(o.bim_path, e.what()));
  }
}

// ------------------------------------------------------------ source reads

// The source .bed opened for row reads.
struct SourceRows {
  std::string path;
  FileHandle file;
  // bps is the source bytes per row; started and prev keep the last row read so strict increase is
  // checked across calls too.
  uint64_t bps = 0;
  bool started = false;
  uint64_t prev = 0;

  // Reads rows idx[0..n) (strictly increasing, continuing from earlier
  // calls) into dst, one row of bps bytes each, reading runs of adjacent
  // rows at once.
  void read_rows(const uint64_t* idx, uint64_t n, uint8_t* dst) {
    uint64_t i = 0;
    while (i < n) {
      const uint64_t row = idx[i];
      if (started && row <= prev) fail("selected SNP indices must be strictly increasing");
      uint64_t off;
      // Row r starts after the 3-byte header: with bps = 25, row 5 is at 5 * 25 + 3 = 128. Both
      // the product and the sum are checked for overflow.
      if (__builtin_mul_overflow(row, bps, &off) || __builtin_add_overflow(off, 3, &off))
        fail(started ? "BED seek offset overflow" : "BED row offset overflow");
      uint64_t j = i + 1;
      while (j < n && idx[j] == idx[j - 1] + 1) ++j;
      read_exact(off, dst + i * bps, (j - i) * bps);
      started = true;
      prev = idx[j - 1];
      i = j;
    }
  }

  void read_exact(uint64_t off, uint8_t* dst, uint64_t len) {
    while (len > 0) {
      // pread may return fewer bytes than asked; the loop advances and repeats, retrying on EINTR,
      // and a zero return means the file ended before len bytes.
      ssize_t r = ::pread(file.get(), dst, static_cast<size_t>(len), static_cast<off_t>(off));
      if (r < 0) {
        if (errno == EINTR) continue;
        fail(path_io_error(path, text::os_error_text(errno)));
      }
      if (r == 0) fail(path_io_error(path, "failed to fill whole buffer"));
      dst += r;
      off += static_cast<uint64_t>(r);
      len -= static_cast<uint64_t>(r);
    }
  }
};

// Aims at about 8 MiB of source bytes per batch, clamped to 64..4096 rows: bps = 25 gives 335544,
// capped at 4096; bps = 200000 gives 41, raised to 64; a row over 8 MiB gives 64.
uint64_t batch_rows_for(uint64_t src_bps) {
  return src_bps > kBatchBytes ? kBatchMinRows : std::min(std::max(kBatchMinRows, kBatchBytes / src_bps), kBatchMaxRows);
}

template <class F>
void parallel_rows(uint64_t n, uint64_t grain, F&& f) {
  // Each task gets a range of at least grain indices and calls f on each, so f must tolerate
  // running at once for different indices.
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, grain), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

// Writes a kept row: flip (into `scratch` when the row is not writable), mask the last byte.
void write_kept_row(PlinkOutput& out, std::span<uint8_t> row, bool flip, uint8_t mask) {
  // Flipping turns 00 padding pairs into 11, so the mask is applied after the flip.
  if (flip) flip_packed_row_codes_in_place(row);
  if (!row.empty()) row.back() &= mask;
  out.write_row(row);
}

// ------------------------------------------------------------ general order

struct NibbleTables {
  // For each byte value, bit k of low is the low bit of the byte's code k as given by
  // kPackedByteCodes, and bit k of high is its high bit.
  uint8_t low[256];
  uint8_t high[256];
};
constexpr NibbleTables make_nibble_tables() {
  NibbleTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned lo = 0, hi = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned code = bedmath::kPackedByteCodes[b][k];
      lo |= (code & 1u) << k;
      hi |= (code >> 1) << k;
    }
    t.low[b] = static_cast<uint8_t>(lo);
    t.high[b] = static_cast<uint8_t>(hi);
  }
  return t;
}
constexpr NibbleTables kNibbles = make_nibble_tables();

// Splits a packed row into its low-bit and high-bit planes; bits past n cleared.
void row_to_planes(std::span<const uint8_t> row, uint64_t n, std::span<uint64_t> low, std::span<uint64_t> high) {
  const size_t words = low.size();
  for (size_t w = 0; w < words; ++w) {
    uint64_t lo = 0, hi = 0;
    // Each plane word takes 16 bytes (64 codes), byte b0 + m filling bits 4m..4m+3, so sample i
    // lands at bit i % 64 of word i / 64.
    const size_t b0 = w * 16;
    const size_t b1 = std::min(row.size(), b0 + 16);
    for (size_t b = b0; b < b1; ++b) {
      lo |= static_cast<uint64_t>(kNibbles.low[row[b]]) << (4 * (b - b0));
      hi |= static_cast<uint64_t>(kNibbles.high[row[b]]) << (4 * (b - b0));
    }
    low[w] = lo;
    high[w] = hi;
  }
  // For n = 70 the second word keeps 6 bits (keep = 0x3F), clearing the 2 padding codes of the
  // last byte.
  if (n % 64 != 0 && words > 0) {
    const uint64_t keep = (uint64_t(1) << (n % 64)) - 1;
    low[words - 1] &= keep;
    high[words - 1] &= keep;
  }
}

}  // namespace

// ---------------------------------------------------------------- row kernels

void flip_packed_row_codes(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  KP_CHECK(src.size() == dst.size(), "flip_packed_row_codes: length mismatch");
  for (size_t i = 0; i < src.size(); ++i) {
    const unsigned b = src[i];
    // m has the low bit of each pair whose two bits are equal (00 and 11), and m * 3 covers both
    // bits of those pairs, so 00 and 11 swap while 01 and 10 stay: byte 0x1B (11, 10, 01, 00 from
    // the low end) becomes 0xD8.
    const unsigned m = ~(b ^ (b >> 1)) & 0x55u;
    dst[i] = static_cast<uint8_t>(b ^ (m * 3u));
  }
}

// Works in place because each output byte depends only on the same input byte.
void flip_packed_row_codes_in_place(std::span<uint8_t> row) { flip_packed_row_codes(row, row); }

namespace {
// The three-way count's level: 0 portable, 1 the POPCNT instruction.
cpu::FamilyLevel g_popcount_level("filter_popcount", [](const cpu::Features& f) { return f.popcnt ? 1 : 0; }, 1);
// The subset collapse's level: 0 runs of selected codes, 1 the BMI2 bit
// extract (the same bytes).
cpu::FamilyLevel g_collapse_level("subset_collapse", [](const cpu::Features& f) { return f.bmi2 ? 1 : 0; }, 1);

uint64_t popcount_and3_portable(const uint64_t* a, const uint64_t* b, const uint64_t* c, size_t n) {
  uint64_t k = 0;
  for (size_t i = 0; i < n; ++i) k += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i] & c[i]));
  return k;
}
// Same loop as the portable form, compiled with the POPCNT target.
__attribute__((target("popcnt"))) uint64_t popcount_and3_popcnt(const uint64_t* a, const uint64_t* b,
                                                                 const uint64_t* c, size_t n) {
  uint64_t k = 0;
  for (size_t i = 0; i < n; ++i) k += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i] & c[i]));
  return k;
}
}  // namespace

uint64_t popcount_and3_words(std::span<const uint64_t> a, std::span<const uint64_t> b, std::span<const uint64_t> c) {
  KP_CHECK(a.size() == b.size() && a.size() == c.size(), "popcount_and3_words: length mismatch");
  return g_popcount_level.get() >= 1 ? popcount_and3_popcnt(a.data(), b.data(), c.data(), a.size())
            : popcount_and3_portable(a.data(), b.data(), c.data(), a.size());
}

// Each 32-bit half of a mask word covers 8 source bytes; a run records that half, the first
// selected position and the count of consecutive selected samples. Half bits 11100001100 give runs
// (2, 2) and (8, 3).
std::vector<SelectionRun> selection_runs_from_mask(std::span<const uint64_t> mask) {
  std::vector<SelectionRun> runs;
  for (size_t w = 0; w < mask.size(); ++w) {
    for (uint32_t h = 0; h < 2; ++h) {
      uint32_t bits = static_cast<uint32_t>(mask[w] >> (32 * h));
      uint32_t pos = 0;
      while (bits != 0) {
        const uint32_t skip = static_cast<uint32_t>(__builtin_ctz(bits));
        pos += skip;
        bits >>= skip;
        // A fully set half is handled apart, since ctz of zero and a 32-bit shift by 32 are
        // undefined.
        const uint32_t len = bits == 0xFFFFFFFFu ? 32u : static_cast<uint32_t>(__builtin_ctz(~bits));
        runs.push_back({static_cast<uint32_t>(2 * w + h), static_cast<uint8_t>(pos), static_cast<uint8_t>(len)});
        pos += len;
        bits = len == 32 ? 0 : bits >> len;
      }
    }
  }
  return runs;
}

// Appends each run's codes to acc, 32 codes per output word written little-endian; words past out
// are counted but not stored, so the caller can compare the count with what it expected.
uint64_t collapse_subset_row(std::span<const uint8_t> src, std::span<const SelectionRun> runs, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  uint64_t acc = 0;
  uint32_t count = 0;  // codes in acc (0..31)
  uint64_t words = 0;
  auto put_word = [&](uint64_t w) {
    const size_t at = static_cast<size_t>(words * 8);
    if (at < out.size()) {
      const size_t nb = std::min<size_t>(8, out.size() - at);
      for (size_t k = 0; k < nb; ++k) out[at + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    ++words;
  };
  for (const SelectionRun& r : runs) {
    const size_t b0 = static_cast<size_t>(r.half) * 8;
    KP_CHECK(b0 < src.size(), "selection run past the row");
    uint64_t v = 0;
    const size_t nb = std::min<size_t>(8, src.size() - b0);
    if (nb == 8) {
      std::memcpy(&v, src.data() + b0, 8);
      // Swapping on big-endian hosts keeps code k of the 8 bytes at bits 2k.
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    } else {
      for (size_t k = 0; k < nb; ++k) v |= static_cast<uint64_t>(src[b0 + k]) << (8 * k);
    }
    // Moves the run's first code to bit 0; chunk then keeps only len codes.
    v >>= 2 * r.first;
    const uint32_t len = r.len;
    const uint64_t chunk = len == 32 ? v : v & ((uint64_t(1) << (2 * len)) - 1);
    acc |= chunk << (2 * count);
    // When the word fills, the codes that did not fit start the next acc: with count = 30 and len
    // = 4, two codes complete the word and the other two carry over with count = 2.
    if (count + len >= 32) {
      put_word(acc);
      const uint32_t used = 32 - count;
      // used is 32 only when count was 0 and len 32; a 64-bit shift by 64 is undefined, so acc is
      // set to 0.
      acc = used == 32 ? 0 : chunk >> (2 * used);
      count = len - used;
    } else {
      count += len;
    }
  }
  if (count > 0) put_word(acc);
  return words;
}

// One entry per 32-sample half with any selected sample: pairs sets both bits of each selected
// code and bits is twice the number selected, so half bits 101 give pairs 0x33 and bits 4.
std::vector<SelectionWord> selection_words_from_mask(std::span<const uint64_t> mask) {
  std::vector<SelectionWord> out;
  for (size_t w = 0; w < mask.size(); ++w) {
    for (uint32_t h = 0; h < 2; ++h) {
      const uint32_t bits = static_cast<uint32_t>(mask[w] >> (32 * h));
      if (bits == 0) continue;
      uint64_t pairs = 0;
      for (uint32_t k = 0; k < 32; ++k)
        if (bits >> k & 1u) pairs |= uint64_t(3) << (2 * k);
      out.push_back({static_cast<uint32_t>(2 * w + h), static_cast<uint32_t>(2 * __builtin_popcount(bits)), pairs});
    }
  }
  return out;
}

bool has_bit_extract() { return g_collapse_level.get() >= 1; }

__attribute__((target("bmi2"))) uint64_t collapse_subset_row_bmi2(std::span<const uint8_t> src,
                                                                  std::span<const SelectionWord> words,
                                                                  std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  uint64_t acc = 0;
  uint32_t nbits = 0;  // bits in acc (0..63)
  uint64_t produced = 0;
  auto put_word = [&](uint64_t w) {
    const size_t at = static_cast<size_t>(produced * 8);
    if (at + 8 <= out.size()) {
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      std::memcpy(out.data() + at, &w, 8);
    } else if (at < out.size()) {
      for (size_t k = 0; at + k < out.size(); ++k) out[at + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    ++produced;
  };
  for (const SelectionWord& sw : words) {
    const size_t b0 = static_cast<size_t>(sw.word) * 8;
    KP_CHECK(b0 < src.size(), "selection word past the row");
    uint64_t v = 0;
    if (b0 + 8 <= src.size()) {
      std::memcpy(&v, src.data() + b0, 8);
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    } else {
      for (size_t k = 0; b0 + k < src.size(); ++k) v |= static_cast<uint64_t>(src[b0 + k]) << (8 * k);
    }
    // The bit extract packs the selected codes' bits, in order, into the low sw.bits bits of
    // chunk.
    const uint64_t chunk = __builtin_ia32_pext_di(v, sw.pairs);
    acc |= chunk << nbits;
    // Same carry as the run form, counted in bits: the part of chunk past 64 - nbits starts the
    // next word, and used = 64 avoids a shift by 64.
    if (nbits + sw.bits >= 64) {
      put_word(acc);
      const uint32_t used = 64 - nbits;
      acc = used == 64 ? 0 : chunk >> used;
      nbits = nbits + sw.bits - 64;
    } else {
      nbits += sw.bits;
    }
  }
  if (nbits > 0) put_word(acc);
  return produced;
}

// ---------------------------------------------------------------- output helpers

std::string path_io_error(const std::string& path, const std::string& error) { return path + ": " + error; }

void write_plink_bim_line(BufferedFile& bim, const SiteRecord& s, bool flip) {
  // thread_local so writers on different threads never share one buffer.
  thread_local std::string line;  // one formatting buffer per writing thread
  line.clear();
  // A flipped row swaps the alleles, writing alt first and ref second.
  const std::string& a1 = flip ? s.alt_allele : s.ref_allele;
  const std::string& a2 = flip ? s.ref_allele : s.alt_allele;
  append_bim_line(line, s, a1, a2);
  bim.write(line);
}

void refuse_output_over_source(const std::string& src_prefix, const std::string& out_prefix) {
  static const char* const kExt[3] = {".bed", ".bim", ".fam"};
  // Each output path of the fileset is looked up among the source fileset's files, and a match
  // fails naming both.
  const InputFiles sources = InputFiles().plink_fileset(src_prefix);
  for (const char* oe : kExt) {
    const std::string out = out_prefix + oe;
    if (const std::optional<std::string> src = sources.find(out))
      fail(ErrKind::Value, "output file " + out + " is the same file as source file " + *src);
  }
  OutputFiles().plink_fileset("out_prefix", out_prefix).refuse_shared();
}

// ---------------------------------------------------------------- argument checks

void check_filter_prefixes_and_rates(std::string& src_prefix, std::string& out_prefix, float maf, float missing) {
  src_prefix = plink_prefix_from_path(src_prefix);
  out_prefix = plink_prefix_from_path(out_prefix);
  // Checked after normalising both to prefixes.
  if (src_prefix.empty() || out_prefix.empty()) fail(ErrKind::Value, "src_prefix/out_prefix must not be empty");
  check_quality_thresholds({.maf = maf, .max_missing = missing});
}

bool het_switch_from_model(const std::optional<std::string>& model) {
  // Case-insensitive and defaulting to add; dom, rec and het turn the het switch on.
  const std::string m = model ? text::ascii_lower(*model) : std::string("add");
  if (m != "add" && m != "dom" && m != "rec" && m != "het")
    fail(ErrKind::Value, "model must be one of: add, dom, rec, het");
  return m != "add";
}

void check_het_threshold(float het) { check_quality_thresholds({.het = het}); }

// ---------------------------------------------------------------- filter engine

namespace {

// The source .bed opened for row reads; its header and length checked
// against n_snps rows of n_src samples.
SourceRows open_source_rows(const std::string& src_prefix, uint64_t n_snps, uint64_t n_src) {
  SourceRows src;
  src.path = src_prefix + ".bed";
  const std::string at = src.path + ": ";
  OpenedBed bed = open_bed_file(src.path,
                                {at, "", at + "failed to fill whole buffer",
                                 at + "unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)"},
                                false);
  src.file = std::move(bed.file);
  // For n_src = 10 each row takes 3 bytes, the last holding 2 codes and 2 padding pairs.
  src.bps = (n_src + 3) / 4;
  const uint64_t expected = sat_mul(n_snps, src.bps);
  // The payload after the 3 header bytes must be exactly n_snps rows; sat_mul keeps an overflowing
  // size from matching.
  if (bed.file_len - 3 != expected)
    fail(src.path + ": payload size mismatch, got " + num(bed.file_len - 3) + ", expected " + num(expected) +
         " (n_snps=" + num(n_snps) + ", n_samples=" + num(n_src) + ")");
  return src;
}

// The selected rows (strictly increasing, inside the file) and samples.
void check_engine_indices(const BedFilterEngineInput& in, uint64_t n_snps) {
  for (uint64_t i = 0; i < in.site_indices.size(); ++i) {
    if (in.site_indices[i] >= n_snps) fail("selected SNP index out of range");
    if (i > 0 && in.site_indices[i] <= in.site_indices[i - 1]) fail("selected SNP indices must be strictly increasing");
  }
  for (uint64_t k : in.sample_indices)
    if (k >= in.n_src) fail("sample index out of range");
}

// What both engine routes share: the source, the output, the row shapes and
// the keep/flip rule over the selected samples.
struct EngineRun {
  const BedFilterEngineInput& in;
  SourceRows& src;
  PlinkOutput& out;
  uint64_t n_out = 0, out_bps = 0, src_bps = 0, batch = 0;
  uint8_t mask = 0xFF;
  uint64_t written = 0;

  // Keep and flip follow the codes of the n_out selected samples only.
  RowDecision decide(const BedCodeCounts& c) const {
    return bed_counts_keep_decision(c, n_out, in.het_switch, in.maf_threshold, in.max_missing_rate, in.het_threshold);
  }
  // Rows of one batch buffer: at most `batch`, at least one.
  size_t batch_rows() const {
    // With batch = 4096 and 10 selected sites the buffers hold 10 rows; with no sites they still
    // hold one.
    return static_cast<size_t>(std::min<uint64_t>(batch, std::max<uint64_t>(in.site_indices.size(), 1)));
  }
  void write(uint64_t site_row, std::span<uint8_t> row, bool flip) {
    // The .bim line goes out with its .bed row so both files stay in step; written counts kept
    // rows.
    write_plink_bim_line(out.bim, (*in.sites)[site_row], flip);
    write_kept_row(out, row, flip, mask);
    ++written;
  }
};

// Samples in ascending source order (or exactly the first n_out): the
// selected codes are compacted in place of a gather, then counted.
void filter_ascending(EngineRun& run, bool prefix_path) {
  const BedFilterEngineInput& in = run.in;
  const std::vector<uint64_t>& sel = in.site_indices;
  const uint64_t src_bps = run.src_bps, out_bps = run.out_bps, n_out = run.n_out, batch = run.batch;
  std::vector<uint8_t> buf(run.batch_rows() * static_cast<size_t>(src_bps));
  std::vector<RowDecision> dec(static_cast<size_t>(batch));
  std::vector<SelectionRun> runs;
  std::vector<SelectionWord> sel_words;
  const bool bmi2 = has_bit_extract();
  std::vector<uint8_t> compact;
  // Unless the samples are the leading prefix, the mask of selected source samples becomes words
  // for the bit extract or runs for the portable collapse, and each row is compacted into compact.
  if (!prefix_path) {
    std::vector<uint64_t> mask_words((in.n_src + 63) / 64, 0);
    for (uint64_t k : in.sample_indices) mask_words[k / 64] |= uint64_t(1) << (k % 64);
    if (bmi2)
      sel_words = selection_words_from_mask(mask_words);
    else
      runs = selection_runs_from_mask(mask_words);
    compact.resize(static_cast<size_t>(batch * out_bps));
  }
  // The collapse yields one word per 32 output codes, which equals ceil(out_bps / 8): for n_out =
  // 33, out_bps = 9 and both give 2.
  const uint64_t want_words = (out_bps + 7) / 8;
  std::vector<uint8_t> row_out(static_cast<size_t>(out_bps));
  for (uint64_t at = 0; at < sel.size(); at += batch) {
    const uint64_t rows = std::min(batch, sel.size() - at);
    run.src.read_rows(sel.data() + at, rows, buf.data());
    if (prefix_path) {
      parallel_rows(rows, 16, [&](uint64_t r) {
        // Prefix samples are the first out_bps bytes of the source row; count_bed_row_codes counts
        // only n_out codes, so later samples sharing the last byte are ignored.
        dec[r] = run.decide(count_bed_row_codes({buf.data() + r * src_bps, static_cast<size_t>(out_bps)}, n_out));
      });
    } else {
      // A mismatch is stored as words + 1 so that 0 means none, and reported after the parallel
      // loop rather than from a worker.
      std::vector<uint64_t> bad(static_cast<size_t>(rows), 0);
      parallel_rows(rows, 16, [&](uint64_t r) {
        std::span<uint8_t> o(compact.data() + r * out_bps, static_cast<size_t>(out_bps));
        const std::span<const uint8_t> src_row(buf.data() + r * src_bps, static_cast<size_t>(src_bps));
        const uint64_t words =
            bmi2 ? collapse_subset_row_bmi2(src_row, sel_words, o) : collapse_subset_row(src_row, runs, o);
        if (words != want_words) {
          bad[r] = words + 1;
          return;
        }
        dec[r] = run.decide(count_bed_row_codes(o, n_out));
      });
      for (uint64_t r = 0; r < rows; ++r)
        if (bad[r])
          fail("subset collapse output words mismatch: got " + num(bad[r] - 1) + ", expected " + num(want_words));
    }
    // Writing is sequential, in selection order, so the .bed and .bim keep the source order of
    // kept rows.
    for (uint64_t r = 0; r < rows; ++r) {
      if (!dec[r].keep) continue;
      std::span<uint8_t> row;
      if (prefix_path) {
        // Only out_bps bytes are copied; write_kept_row then flips and masks this copy.
        std::memcpy(row_out.data(), buf.data() + r * src_bps, static_cast<size_t>(out_bps));
        row = row_out;
      } else {
        row = {compact.data() + r * out_bps, static_cast<size_t>(out_bps)};
      }
      run.write(sel[at + r], row, dec[r].flip);
    }
  }
}

// Samples in any order: each row is counted through its bit planes over the
// selection mask, and the codes of a kept row gathered in output order.
void filter_gathered(EngineRun& run) {
  const BedFilterEngineInput& in = run.in;
  const std::vector<uint64_t>& sel = in.site_indices;
  const uint64_t src_bps = run.src_bps, out_bps = run.out_bps, n_out = run.n_out, batch = run.batch;
  // Plane and mask words hold 64 source samples each.
  const uint64_t words = (in.n_src + 63) / 64;
  std::vector<uint64_t> mask_words(static_cast<size_t>(words), 0);
  for (uint64_t k : in.sample_indices) mask_words[k / 64] |= uint64_t(1) << (k % 64);
  const uint64_t full_bytes = n_out / 4;
  // byte_index and shift locate output sample j's code in the source row.
  const SampleSelection samples = make_sample_selection(in.sample_indices, in.n_src);
  const uint64_t* byte_index = samples.byte_index.data();
  const uint8_t* shift = samples.shift.data();
  std::vector<uint8_t> buf(run.batch_rows() * static_cast<size_t>(src_bps));
  std::vector<uint8_t> gathered(run.batch_rows() * static_cast<size_t>(out_bps));
  std::vector<RowDecision> dec(static_cast<size_t>(batch));
  // Rows of a batch are independent: each chunk of rows splits its rows
  // into its own pair of planes, decides them and gathers the kept ones.
  auto process = [&](uint64_t first, uint64_t count) {
    // Planes are allocated once per chunk of rows, not per row.
    std::vector<uint64_t> low(static_cast<size_t>(words)), high(static_cast<size_t>(words));
    for (uint64_t r = first; r < first + count; ++r) {
      row_to_planes({buf.data() + r * src_bps, static_cast<size_t>(src_bps)}, in.n_src, low, high);
      // L counts selected samples with the low bit set, H with the high bit, B with both (code
      // 11). Codes 00, 01, 10, 11, 11 give L = 3, H = 3, B = 2, so missing = 1, het = 1, called =
      // 4 and alt = 2 * 2 + 1 = 5.
      const uint64_t L = math::and_popcount_words(low, mask_words);
      const uint64_t H = math::and_popcount_words(high, mask_words);
      const uint64_t B = popcount_and3_words(low, high, mask_words);
      const uint64_t missing = L > B ? L - B : 0;
      const uint64_t het = H > B ? H - B : 0;
      const uint64_t called = n_out > missing ? n_out - missing : 0;
      uint64_t alt = sat_mul(2, B);
      // Adding het saturates at the largest value instead of wrapping.
      alt = alt + het < alt ? kU64Max : alt + het;
      // The het count reaches the decision only when the het switch is on.
      dec[r] = bed_row_keep_decision(n_out, called, alt, in.het_switch ? het : 0, in.het_switch, in.maf_threshold,
                                     in.max_missing_rate, in.het_threshold);
      if (!dec[r].keep) continue;
      // Codes straight from the source bytes: the same bits the planes hold.
      const uint8_t* row = buf.data() + r * src_bps;
      uint8_t* o = gathered.data() + r * out_bps;
      // Output sample j = 4 b + i goes to bits 2i and 2i + 1 of output byte b.
      auto code = [&](uint64_t j) {
        return bedmath::packed_code_at(row, byte_index[j], shift[j]) << (2 * (j % 4));
      };
      for (uint64_t b = 0; b < full_bytes; ++b)
        o[b] = static_cast<uint8_t>(code(4 * b) | code(4 * b + 1) | code(4 * b + 2) | code(4 * b + 3));
      // A partial last byte gets the remaining n_out % 4 codes; its upper pairs stay 00.
      if (full_bytes < out_bps) {
        unsigned v = 0;
        for (uint64_t j = 4 * full_bytes; j < n_out; ++j) v |= code(j);
        o[full_bytes] = static_cast<uint8_t>(v);
      }
    }
  };
  for (uint64_t at = 0; at < sel.size(); at += batch) {
    const uint64_t rows = std::min(batch, sel.size() - at);
    run.src.read_rows(sel.data() + at, rows, buf.data());
    // Rows go to tasks in chunks of 16, so 40 rows make 3 tasks of 16, 16 and 8 rows.
    const uint64_t chunk = 16;
    parallel_rows((rows + chunk - 1) / chunk, 1,
                  [&](uint64_t c) { process(c * chunk, std::min(chunk, rows - c * chunk)); });
    for (uint64_t r = 0; r < rows; ++r)
      if (dec[r].keep)
        run.write(sel[at + r], {gathered.data() + r * out_bps, static_cast<size_t>(out_bps)}, dec[r].flip);
  }
}

}  // namespace

uint64_t bed_filter_engine(const std::string& src_prefix, const std::string& out_prefix,
                           const BedFilterEngineInput& in) {
  if (in.sample_ids.empty() || in.sample_indices.empty()) fail("No samples selected.");
  if (in.sample_ids.size() != in.sample_indices.size()) fail("sample id/index size mismatch");
  if (in.n_src == 0) fail("source contains no samples");
  KP_CHECK(in.sites != nullptr, "bed_filter_engine: no site records");
  const uint64_t n_snps = in.sites->size();

  // The output directory and .fam come first, then the source is opened and its size checked, then
  // the .bed and .bim are created before the indices are checked.
  PlinkOutput out;
  make_output_dir_and_fam(out, out_prefix, in.sample_ids);
  SourceRows src = open_source_rows(src_prefix, n_snps, in.n_src);
  create_bed_bim(out, out_prefix, {kBedMagic, 3});
  check_engine_indices(in, n_snps);

  EngineRun run{in, src, out};
  run.n_out = in.sample_indices.size();
  run.out_bps = (run.n_out + 3) / 4;
  run.src_bps = src.bps;
  run.batch = batch_rows_for(src.bps);
  run.mask = last_byte_mask(run.n_out);
  // prefix_path holds when sample_indices is 0, 1, ..., n_out - 1, ascending when they strictly
  // increase: [0, 1, 2] is a prefix, [0, 2, 5] ascending, and [3, 1] takes the gathered route.
  bool prefix_path = true, ascending = true;
  for (uint64_t i = 0; i < run.n_out; ++i) {
    if (in.sample_indices[i] != i) prefix_path = false;
    if (i > 0 && in.sample_indices[i] <= in.sample_indices[i - 1]) ascending = false;
  }
  if (prefix_path || ascending)
    filter_ascending(run, prefix_path);
  else
    filter_gathered(run);
  out.finish();
  return run.written;
}

BedFilterCounts bed_filter_to_plink(std::string src_prefix, std::string out_prefix, float maf, float missing,
                                    bool fill_missing, const std::optional<std::string>& model,
                                    std::optional<float> het_threshold, const BedFilterSelection& selection) {
  check_filter_prefixes_and_rates(src_prefix, out_prefix, maf, missing);
  const bool het_switch = het_switch_from_model(model);
  const float het = het_threshold.value_or(0.02f);
  check_het_threshold(het);
  // fill_missing=true is refused before any file is opened.
  if (fill_missing)
    fail(ErrKind::Value,
         "bed_filter_to_plink_vexo is a 2-bit native filter engine and does not support fill_missing=true");
  refuse_output_over_source(src_prefix, out_prefix);

  BedSource source = open_bed_source(src_prefix);
  SampleSelection samples = select_samples(source.sample_ids, selection.sample_ids, std::nullopt);
  if (samples.indices.empty()) fail("No samples selected.");

  SiteFilter filter = select_site_ranges(selection.snp_sites, selection.bim_range, selection.chr_keys, selection.bp_min,
                                         selection.bp_max, selection.ranges);
  // No site filter selects every row; given filters select the matching rows, except that ranges
  // given but empty select none and leave site_idx empty.
  const bool any_site_filter = selection.snp_sites || selection.bim_range || selection.chr_keys || selection.bp_min ||
                               selection.bp_max || selection.ranges;
  std::vector<uint64_t> site_idx;
  if (!any_site_filter) {
    site_idx.resize(source.sites.size());
    for (uint64_t i = 0; i < site_idx.size(); ++i) site_idx[i] = i;
  } else if (!(filter.ranges_given && filter.ranges.empty())) {
    for (uint64_t i = 0; i < source.sites.size(); ++i)
      if (site_filter_matches(filter, source.sites[i])) site_idx.push_back(i);
  }

  BedFilterEngineInput in;
  in.sample_ids = std::move(samples.ids);
  in.sample_indices = std::move(samples.indices);
  // in.sites points into source, which lives until bed_filter_engine returns.
  in.sites = &source.sites;
  in.site_indices = std::move(site_idx);
  in.n_src = source.n_samples;
  in.maf_threshold = maf;
  in.max_missing_rate = missing;
  in.het_threshold = het;
  in.het_switch = het_switch;
  BedFilterCounts r;
  // selected_sites counts rows before quality filtering; written counts the rows kept.
  r.selected_sites = in.site_indices.size();
  r.samples = in.sample_indices.size();
  r.written = bed_filter_engine(src_prefix, out_prefix, in);
  return r;
}

// ---------------------------------------------------------------- memory-mapped filter

BedMmapFilterCounts bed_mmap_filter_to_plink(std::string src_prefix, std::string out_prefix, float maf, float missing,
                                             float het, uint64_t block_rows, bool parallel) {
  check_filter_prefixes_and_rates(src_prefix, out_prefix, maf, missing);
  check_het_threshold(het);
  refuse_output_over_source(src_prefix, out_prefix);
  // Here the het switch is on whenever the het threshold is positive; there is no model argument.
  const bool het_switch = het > 0.0f;

  std::vector<std::string> ids;
  BimTable sites;
  BedMmapState s = open_bed_mmap_reader(src_prefix, &ids, &sites);
  if (sites.size() != s.n_snps)
    fail("BED/BIM SNP count mismatch: bed=" + num(s.n_snps) + ", bim=" + num(sites.size()));
  if (ids.size() != s.n_samples)
    fail("BED/FAM sample count mismatch: bed=" + num(s.n_samples) + ", fam=" + num(ids.size()));
  const uint64_t n = s.n_samples, bps = s.bytes_per_snp;
  // Mask for the last byte, from the full source sample count, since every sample is written.
  const uint8_t mask = last_byte_mask(n);

  PlinkOutput out;
  make_output_dir_and_fam(out, out_prefix, ids);
  create_bed_bim(out, out_prefix, {kBedMagic, 3});

  const bool pretouch = parallel && env_debug_flag("KELPRA_BED_MMAP_PRETOUCH");
  // A block size of 0 is treated as 1 so the loop advances.
  if (block_rows == 0) block_rows = 1;
  BedMmapFilterCounts res;
  res.samples = n;
  std::vector<uint8_t> keep, flip;
  std::vector<uint8_t> scratch(static_cast<size_t>(bps));
  std::string bim_line;
  uint64_t row0 = 0;
  while (row0 < s.n_snps) {
    const uint64_t want = std::min(block_rows, s.n_snps - row0);
    const BedMappedRows blk = bed_rows_in_map(s, row0, want);
    if (blk.rows != want) fail("BED scan rows mismatch: got_rows=" + num(blk.rows) + ", expected=" + num(want));
    const uint8_t* base = blk.bytes.data();
    // Reads one byte per 4096 bytes so the block's pages are touched before the parallel counting;
    // the volatile store keeps the reads from being dropped.
    if (pretouch) {
      volatile uint8_t sink = 0;
      uint8_t x = 0;
      for (size_t off = 0; off < blk.bytes.size(); off += 4096) x ^= base[off];
      sink = x;
      (void)sink;
    }
    keep.assign(static_cast<size_t>(blk.rows), 0);
    flip.assign(static_cast<size_t>(blk.rows), 0);
    auto decide_range = [&](uint64_t first, uint64_t count) {
      for (uint64_t r = first; r < first + count; ++r) {
        const BedCodeCounts c = count_bed_row_codes({base + r * bps, static_cast<size_t>(bps)}, n);
        const RowDecision d = bed_counts_keep_decision(c, n, het_switch, maf, missing, het);
        keep[r] = d.keep;
        flip[r] = d.flip;
      }
    };
    // Parallel only for blocks of at least 128 rows, in tasks of 512: 1300 rows make tasks of 512,
    // 512 and 276.
    if (parallel && blk.rows >= kDecideMinRows) {
      const uint64_t chunks = (blk.rows + kDecideChunkRows - 1) / kDecideChunkRows;
      parallel_rows(chunks, 1, [&](uint64_t c) {
        const uint64_t first = c * kDecideChunkRows;
        decide_range(first, std::min(kDecideChunkRows, blk.rows - first));
      });
    } else {
      decide_range(0, blk.rows);
    }
    if (keep.size() != blk.rows)
      fail("internal decision row mismatch: got " + num(keep.size()) + ", expected " + num(blk.rows));
    for (uint64_t r = 0; r < blk.rows; ++r) {
      if (!keep[r]) continue;
      const size_t i = static_cast<size_t>(row0 + r);
      bim_line.clear();
      // A flipped row's .bim line lists alt before ref.
      if (flip[r]) append_bim_line(bim_line, sites.chrom(i), sites.pos(i), sites.alt_allele(i), sites.ref_allele(i));
      else append_bim_line(bim_line, sites.chrom(i), sites.pos(i), sites.ref_allele(i), sites.alt_allele(i));
      out.bim.write(bim_line);
      std::span<const uint8_t> row(base + r * bps, static_cast<size_t>(bps));
      // The mapped row is const, so a flipped row is flipped into scratch; an unflipped row is
      // written straight from the map when the mask clears nothing, otherwise copied so its
      // padding can be masked.
      if (flip[r]) {
        flip_packed_row_codes(row, scratch);
        scratch.back() &= mask;
        out.write_row(scratch);
      } else if (mask == 0xFF) {
        out.write_row(row);
      } else {
        std::memcpy(scratch.data(), row.data(), row.size());
        scratch.back() &= mask;
        out.write_row(scratch);
      }
      ++res.written;
    }
    res.scanned += blk.rows;
    ++res.blocks;
    row0 += blk.rows;
  }
  out.finish();
  return res;
}

// ---------------------------------------------------------------- streamed filter

BedStreamFilterCounts bed_filter_stream_to_plink(std::string src_prefix, std::string out_prefix, float maf,
                                                 float missing, const std::optional<std::string>& model,
                                                 std::optional<float> het_threshold) {
  check_filter_prefixes_and_rates(src_prefix, out_prefix, maf, missing);
  const bool het_switch = het_switch_from_model(model);
  const float het = het_threshold.value_or(0.02f);
  check_het_threshold(het);
  refuse_output_over_source(src_prefix, out_prefix);

  BedSource source = open_bed_source(src_prefix);
  if (source.n_samples == 0) fail("source contains no samples");
  const uint64_t n = source.n_samples, bps = (n + 3) / 4;

  PlinkOutput out;
  make_output_dir_and_fam(out, out_prefix, source.sample_ids);
  create_bed_bim(out, out_prefix, {kBedMagic, 3});

  BedStreamFilterCounts res;
  res.samples = n;
  std::vector<uint8_t> packed(static_cast<size_t>(bps));
  // Each source row arrives decoded to floats, one per sample; rows failing the decoded-row filter
  // are skipped.
  while (std::optional<BedRowF32> row = next_bed_row_f32(source)) {
    ++res.scanned;
    if (!qc_filter_decoded_row(row->values, row->site.ref_allele, row->site.alt_allele, false, het_switch, maf,
                               missing, het))
      continue;
    write_plink_bim_line(out.bim, row->site, false);
    std::fill(packed.begin(), packed.end(), uint8_t{0});  // padding pairs stay 00, as readers expect
    for (uint64_t k = 0; k < n; ++k) {
      const float x = row->values[k];
      // Values round to 0, 1 or 2, coded 00, 10 and 11; NaN, infinities and negatives become 01
      // (missing). So 1.4 gives 10 and -0.3 gives 01.
      unsigned code = 1;
      if (std::isfinite(x) && !(x < 0.0f)) {
        const float r = std::min(std::max(std::round(x), 0.0f), 2.0f);
        code = r == 0.0f ? 0u : (r == 1.0f ? 2u : 3u);
      }
      uint8_t& b = packed[k / 4];
      const unsigned sh = 2 * (k % 4);
      // Clears the sample's pair before setting it, leaving the other three pairs of the byte
      // intact.
      b = static_cast<uint8_t>((b & ~(3u << sh)) | (code << sh));
    }
    out.write_row(packed);
    ++res.written;
  }
  out.finish();
  return res;
}

}  // namespace kp::gf
