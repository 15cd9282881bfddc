// Chunk writers (PLINK, VCF, HapMap, association rows) and their row kernels.
#include "io/gfreader/stream_writers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "core/paths.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfcore/resolver.hpp"
#include "core/text/text.hpp"
#include "io/gwasio/assoc_tsv.hpp"

namespace kp::gf {

namespace {

// Rethrows a failure with kind OS, keeping its message text.
[[noreturn]] void fail_os(const Error& e) { throw Error(ErrKind::OS, e.what()); }

// 2-bit code of a dosage byte (as unsigned): 0 -> 00, 1 -> 10, 2 -> 11, else 01.
constexpr uint8_t bed_code(uint8_t v) { return v == 0 ? 0 : v == 1 ? 2 : v == 2 ? 3 : 1; }

// VCF calls by dosage code (0, 1, 2, other), each "\tX/Y".
constexpr char kVcfCalls[4][4] = {{'\t', '0', '/', '0'}, {'\t', '0', '/', '1'}, {'\t', '1', '/', '1'},
                                  {'\t', '.', '/', '.'}};
// Negative dosages cast to bytes above 2, so -9 (247) maps to the missing call "./.", like any
// value over 2.
constexpr unsigned call_index(int8_t v) { return static_cast<uint8_t>(v) <= 2 ? static_cast<uint8_t>(v) : 3; }

// Text of a chunk is handed on in pieces of about this size.
constexpr size_t kTextFlush = size_t{4} << 20;

// Chunk columns are samples and rows are sites. Both counts are checked before any byte is
// written, so a mismatched chunk leaves the files as they were.
void check_chunk_shape(uint64_t n_samples, ArrayRef<int8_t, 2> geno, const std::vector<SiteRecord>& sites) {
  const uint64_t cols = static_cast<uint64_t>(geno.shape[1]);
  const uint64_t rows = static_cast<uint64_t>(geno.shape[0]);
  if (cols != n_samples) {
    fail(ErrKind::Value,
         "n_samples mismatch: writer expects " + std::to_string(n_samples) + ", got " + std::to_string(cols));
  }
  if (sites.size() != rows) {
    fail(ErrKind::Value,
         "sites length mismatch: sites=" + std::to_string(sites.size()) + ", m_chunk=" + std::to_string(rows));
  }
}

[[noreturn]] void fail_closed() { fail(ErrKind::Runtime, "writer is closed"); }

// The HapMap letter of an allele that is one letter A, C, G or T (any
// case), else 0.
char hapmap_letter(const std::string& allele) {
  if (allele.size() != 1) return 0;
  // Subtracting 32 turns ASCII lower case into upper case, so "g" becomes "G".
  const char c = static_cast<char>(allele[0] >= 'a' && allele[0] <= 'z' ? allele[0] - 32 : allele[0]);
  return (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 0;
}

}  // namespace

// ---------------------------------------------------------------- row kernels

namespace {

// Eight dosage bytes (as a little-endian word) to their two .bed bytes, all
// lanes at once: a byte v in 0..2 becomes v + (v != 0), any other byte 1; the
// 2-bit codes are then gathered four to a byte, first sample lowest.
inline uint16_t pack_eight_codes(uint64_t w) {
  constexpr uint64_t k01 = 0x0101010101010101ull, k7f = 0x7F7F7F7F7F7F7F7Full, k80 = 0x8080808080808080ull;
  // Clearing each byte's top bit keeps the sums below from carrying into the next byte. low is at
  // most 0x7F, so adding 0x7D or 0x7F stays below 0x100.
  const uint64_t low = w & k7f;
  // A lane is over 2 when its top bit is set (negative as int8), or when its low seven bits plus
  // 0x7D reach 0x80, which happens for 3 and up.
  const uint64_t over = (w | (low + 0x7D7D7D7D7D7D7D7Dull)) & k80;  // v > 2 (as unsigned)
  const uint64_t nonzero = ((low + k7f) & k80) >> 7;                 // v != 0, for v <= 2
  const uint64_t other = (over >> 7) * 0xFF;                          // 0xFF where v > 2
  // In range, the code is v plus the nonzero bit, so 0 stays 0, 1 becomes 2 and 2 becomes 3.
  // Out-of-range lanes are cleared and set to 1.
  uint64_t c = (((w & 0x0303030303030303ull) + nonzero) & ~other) | (other & k01);
  // Each shift-and-mask step merges neighbouring lanes. First two 2-bit codes join into 4 bits per
  // 16-bit group, then two of those into a byte per 32-bit group, and finally two bytes into the
  // low 16 bits, with samples 0 to 3 in the low byte.
  c = (c | (c >> 6)) & 0x000F000F000F000Full;
  c = (c | (c >> 12)) & 0x000000FF000000FFull;
  return static_cast<uint16_t>(c | (c >> 24));
}

}  // namespace

void pack_bed_row_i8(const int8_t* g, int64_t stride, uint64_t n, uint8_t* out) {
  // The table gives bed_code for every byte value. It serves the strided path, a leftover group of
  // four and the tail byte.
  static const auto kCodes = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) t[v] = bed_code(static_cast<uint8_t>(v));
    return t;
  }();
  const uint64_t full = n / 4;
  // Reading the int8 data as bytes makes negative dosages index the table at 128 to 255, where
  // they get the missing code 01.
  const auto* p = reinterpret_cast<const uint8_t*>(g);
  uint64_t b = 0;
  if (stride == 1) {
    // With unit stride, eight samples load as one word and pack into two output bytes at a time.
    // memcpy avoids an unaligned load.
    for (; b + 2 <= full; b += 2, p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint16_t two = pack_eight_codes(w);
      out[b] = static_cast<uint8_t>(two);
      out[b + 1] = static_cast<uint8_t>(two >> 8);
    }
    // A last group of four, left over when full is odd, uses the table. Example: n = 13 gives full
    // = 3. The word pass writes bytes 0 and 1, this loop writes byte 2, and the tail byte 3 holds
    // sample 12.
    for (; b < full; ++b, p += 4) {
      out[b] = static_cast<uint8_t>(kCodes[p[0]] | (kCodes[p[1]] << 2) | (kCodes[p[2]] << 4) | (kCodes[p[3]] << 6));
    }
  } else {
    for (; b < full; ++b, p += 4 * stride) {
      out[b] = static_cast<uint8_t>(kCodes[p[0]] | (kCodes[p[stride]] << 2) | (kCodes[p[2 * stride]] << 4) |
                                    (kCodes[p[3 * stride]] << 6));
    }
  }
  const uint64_t rest = n % 4;
  if (rest) {
    uint8_t byte = 0x55;  // every pair 01
    for (uint64_t k = 0; k < rest; ++k) {
      const unsigned shift = static_cast<unsigned>(2 * k);
      // Each real sample replaces its pair in the 0x55 pattern, so unused pairs read as 01. One
      // leftover sample of dosage 2 gives 0x57.
      byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (kCodes[p[k * stride]] << shift));
    }
    out[full] = byte;
  }
}

void append_vcf_calls(std::string& out, const int8_t* g, int64_t stride, uint64_t n) {
  const size_t at = out.size();
  // Every call takes exactly four bytes, so the string grows once and is filled in place.
  out.resize(at + 4 * n);
  char* dst = out.data() + at;
  if (stride == 1) {
    for (uint64_t k = 0; k < n; ++k, dst += 4) std::memcpy(dst, kVcfCalls[call_index(g[k])], 4);
  } else {
    for (uint64_t k = 0; k < n; ++k, dst += 4) std::memcpy(dst, kVcfCalls[call_index(g[k * stride])], 4);
  }
}

void append_vcf_site(std::string& out, std::string_view chrom, int32_t pos, std::string_view ref,
                     std::string_view alt) {
  // The ID column is built as chrom_pos. QUAL and INFO are ".", FILTER is PASS and FORMAT is GT;
  // the calls are appended after this text.
  out += chrom;
  out += '\t';
  text::append_int(out, pos);
  out += '\t';
  out += chrom;
  out += '_';
  text::append_int(out, pos);
  out += '\t';
  out += ref;
  out += '\t';
  out += alt;
  out += "\t.\tPASS\t.\tGT";
}

std::string vcf_header_text(const std::vector<std::string>& sample_ids, std::string_view source) {
  // The source line is written only for a non-empty source. Sample IDs follow the nine fixed
  // columns, tab separated.
  std::string h = "##fileformat=VCFv4.2\n";
  if (!source.empty()) {
    h += "##source=";
    h += source;
    h += '\n';
  }
  h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (const std::string& id : sample_ids) {
    h += '\t';
    h += id;
  }
  h += '\n';
  return h;
}

// ---------------------------------------------------------------- PLINK

PlinkStreamWriter::PlinkStreamWriter(const std::string& prefix, const std::vector<std::string>& sample_ids,
                                     const std::optional<std::vector<double>>& phenotype) {
  if (sample_ids.empty()) fail(ErrKind::Value, "sample_ids is empty");
  if (phenotype && phenotype->size() != sample_ids.size()) {
    fail(ErrKind::Value, "phenotype length mismatch: phenotype=" + std::to_string(phenotype->size()) +
                             ", n_samples=" + std::to_string(sample_ids.size()));
  }
  check_sample_ids(sample_ids, SampleIdField::FamField);
  OutputFiles().plink_fileset("prefix", prefix).refuse_shared();
  try {
    if (phenotype) {
      // The .fam file is written before the .bed and .bim files are created.
      write_fam_file(prefix + ".fam", sample_ids, std::span<const double>(*phenotype));
    } else {
      write_fam_file(prefix + ".fam", sample_ids);
    }
    // The files are held in a local until both exist and the .bed magic is buffered. files_ is set
    // only once every step has succeeded; if a step throws, the local releases what was created.
    auto files = std::make_unique<Files>();
    files->bed = BufferedFile::create(prefix + ".bed", size_t{8} << 20);
    files->bed.write(std::span<const uint8_t>(kBedMagic, 3));
    files->bim = BufferedFile::create(prefix + ".bim", size_t{4} << 20);
    files_ = std::move(files);
  } catch (const Error& e) {
    fail_os(e);
  }
  n_samples_ = sample_ids.size();
  // A packed row holds four samples per byte, rounded up, so 10 samples need 3 bytes.
  row_.resize((n_samples_ + 3) / 4);
}

void PlinkStreamWriter::write_chunk(ArrayRef<int8_t, 2> geno, const std::vector<SiteRecord>& sites) {
  check_chunk_shape(n_samples_, geno, sites);
  try {
    // All .bim lines of the chunk are buffered before any of its .bed rows. Each line is built in
    // text_, which is reused so it keeps its capacity.
    for (const SiteRecord& s : sites) {
      text_.clear();
      append_bim_line(text_, s, s.ref_allele, s.alt_allele);
      files_->bim.write(text_);
    }
    for (int64_t r = 0; r < geno.shape[0]; ++r) {
      pack_bed_row_i8(geno.data + r * geno.strides[0], geno.strides[1], n_samples_, row_.data());
      files_->bed.write(std::span<const uint8_t>(row_));
      // written_snps_ counts rows as they are buffered, so after a failure part way through it
      // still counts the rows handed on before it.
      ++written_snps_;
    }
  } catch (const Error& e) {
    fail_os(e);
  }
}

void PlinkStreamWriter::flush() { flush_writers(files_->bed, files_->bim); }

// The destructor flushes both files but discards any error. Calling flush explicitly is the way to
// see write failures.
PlinkStreamWriter::~PlinkStreamWriter() {
  if (!files_) return;
  try {
    flush_writers(files_->bed, files_->bim);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- VCF and HapMap

GenotypeTextWriter::GenotypeTextWriter(Format format, const std::string& path,
                                       const std::vector<std::string>& sample_ids)
    : format_(format) {
  if (sample_ids.empty()) fail(ErrKind::Value, "sample_ids is empty");
  check_sample_ids(sample_ids, SampleIdField::TabColumn);
  // Compression is chosen by a case-sensitive .gz suffix on the path.
  const bool gz = path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  out_ = TextSink::create(path, gz);
  std::string header;
  if (format_ == Format::Vcf) {
    header = vcf_header_text(sample_ids, {});
  } else {
    // The HapMap header has eleven fixed columns before the sample IDs.
    header = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode";
    for (const std::string& id : sample_ids) {
      header += '\t';
      header += id;
    }
    header += '\n';
  }
  out_.write(header);
  n_samples_ = sample_ids.size();
}

void GenotypeTextWriter::check_chunk(ArrayRef<int8_t, 2> geno, const std::vector<SiteRecord>& sites) const {
  if (!out_) fail_closed();
  check_chunk_shape(n_samples_, geno, sites);
  if (format_ != Format::Hapmap) return;
  for (const SiteRecord& s : sites) {
    const char r = hapmap_letter(s.ref_allele);
    const char a = hapmap_letter(s.alt_allele);
    // HapMap genotypes are spelled with the allele letters, so each site needs two different
    // one-letter A, C, G or T alleles. A/a fails because both become A.
    if (r == 0 || a == 0 || r == a) {
      fail(ErrKind::Value, "HapMap alleles must be two different letters A, C, G or T: site " + s.chrom + ":" +
                               std::to_string(s.pos) + " has " + s.ref_allele + "/" + s.alt_allele);
    }
  }
}

// g points at the row's first sample, and stride steps from one sample to the next. Every row ends
// with a newline.
void GenotypeTextWriter::format_row(std::string& out, const SiteRecord& s, const int8_t* g, int64_t stride) const {
  if (format_ == Format::Vcf) {
    append_vcf_site(out, s.chrom, s.pos, s.ref_allele, s.alt_allele);
    append_vcf_calls(out, g, stride, n_samples_);
  } else {
    const char ref = hapmap_letter(s.ref_allele);
    const char alt = hapmap_letter(s.alt_allele);
    out += s.chrom;
    out += '_';
    text::append_int(out, s.pos);
    out += '\t';
    out += ref;
    out += '/';
    out += alt;
    out += '\t';
    out += s.chrom;
    out += '\t';
    text::append_int(out, s.pos);
    // Strand is written as +, and the six columns from assembly# to QCcode as ".".
    out += "\t+\t.\t.\t.\t.\t.\t.";
    // Dosages 0, 1 and 2 give the letter pairs RR, RA and AA; anything else gives NN. With ref A
    // and alt G, dosage 1 writes a tab and then AG.
    const char calls[4][3] = {{'\t', ref, ref}, {'\t', ref, alt}, {'\t', alt, alt}, {'\t', 'N', 'N'}};
    const size_t at = out.size();
    out.resize(at + 3 * n_samples_);
    char* dst = out.data() + at;
    for (uint64_t k = 0; k < n_samples_; ++k, dst += 3) std::memcpy(dst, calls[call_index(g[k * stride])], 3);
  }
  out += '\n';
}

void GenotypeTextWriter::write_chunk(ArrayRef<int8_t, 2> geno, const std::vector<SiteRecord>& sites) {
  check_chunk(geno, sites);
  // Rows are formatted into pieces of about kPieceBytes on the process-wide
  // pool while the caller hands finished pieces on in row order: the text
  // is that of a serial loop.
  constexpr size_t kPieceBytes = size_t{1} << 20;
  const size_t rows = sites.size();
  // An empty chunk writes nothing, after it has passed the checks.
  if (rows == 0) return;
  // row_bytes is an estimate: about 48 bytes of site columns plus four per sample, the VCF call
  // width. With 1000 samples that is 4048 bytes and 259 rows per piece, so 1000 rows form 4
  // pieces.
  const size_t row_bytes = 48 + 4 * n_samples_;
  const size_t rows_per_piece = std::max<size_t>(1, kPieceBytes / row_bytes);
  const size_t n_pieces = (rows + rows_per_piece - 1) / rows_per_piece;
  constexpr size_t kBatchPieces = 64;  // pieces formatted ahead of the caller at most
  // pieces_ is kept between calls so its strings keep their capacity. It only grows, to at most 64
  // entries.
  if (pieces_.size() < std::min(n_pieces, kBatchPieces)) pieces_.resize(std::min(n_pieces, kBatchPieces));
  // Each piece of the current batch has one ready flag, reset before every batch.
  std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[kBatchPieces]);
  // helpers is the number of extra threads the arena allows beside the caller. At zero, the caller
  // formats every piece itself.
  const int helpers = std::max(0, tbb::this_task_arena::max_concurrency() - 1);
  for (size_t first = 0; first < n_pieces; first += kBatchPieces) {
    const size_t count = std::min(kBatchPieces, n_pieces - first);
    for (size_t k = 0; k < count; ++k) ready[k].store(false, std::memory_order_relaxed);
    // Pieces are claimed in order by the pool's tasks and by the caller,
    // which formats pieces itself while the next one to hand on is not ready.
    std::atomic<size_t> next{0};
    std::mutex failure_mu;
    std::exception_ptr failure;  // the first formatting failure; its piece is marked ready
    auto format_next = [&] {
      // Claiming by fetch_add gives each piece to exactly one thread.
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= count) return false;
      try {
        std::string& out = pieces_[k];
        out.clear();
        const size_t lo = (first + k) * rows_per_piece;
        const size_t hi = std::min(rows, lo + rows_per_piece);
        for (size_t r = lo; r < hi; ++r) {
          format_row(out, sites[r], geno.data + static_cast<int64_t>(r) * geno.strides[0], geno.strides[1]);
        }
      } catch (...) {
        // Only the first exception is kept. The failed piece is still marked ready, so the caller
        // waiting on it does not block forever.
        std::lock_guard<std::mutex> lock(failure_mu);
        if (!failure) failure = std::current_exception();
      }
      // The release store pairs with the caller's acquire load, so the piece's text is visible
      // before it is written out. notify_one wakes a caller blocked on this flag.
      ready[k].store(true, std::memory_order_release);
      ready[k].notify_one();
      return true;
    };
    tbb::task_group format;
    // Waits for the formatting tasks, also when handing a piece on fails.
    struct Join {
      tbb::task_group& group;
      ~Join() {
        try {
          group.wait();
        } catch (...) {
        }
      }
    } join{format};
    // At most count - 1 helpers start, since the caller formats pieces too.
    for (int t = 0; t < helpers && static_cast<size_t>(t) + 1 < count; ++t) {
      format.run([&] {
        while (format_next()) {
        }
      });
    }
    for (size_t k = 0; k < count; ++k) {
      while (!ready[k].load(std::memory_order_acquire)) {
        // The caller blocks only once every piece is claimed. The thread holding piece k then sets
        // and notifies its flag.
        if (!format_next()) ready[k].wait(false, std::memory_order_acquire);
      }
      {
        std::lock_guard<std::mutex> lock(failure_mu);
        // A recorded failure is rethrown at the next piece to be handed on; pieces already handed
        // on stay written.
        if (failure) std::rethrow_exception(failure);
      }
      out_.write(pieces_[k]);
      const size_t lo = (first + k) * rows_per_piece;
      // Rows are counted per piece handed on, so written_snps_ matches the text written even if a
      // later piece fails.
      written_snps_ += std::min(rows, lo + rows_per_piece) - lo;
    }
    format.wait();
  }
}

void GenotypeTextWriter::flush() {
  if (!out_) fail_closed();
  out_.flush();
}

void GenotypeTextWriter::close() {
  if (!out_) return;
  // out_ is emptied before finish, so the writer counts as closed even if finishing throws, and a
  // second close does nothing.
  TextSink sink = std::move(out_);
  out_ = TextSink();
  sink.finish();
}

// ---------------------------------------------------------------- association rows

AssocChunkWriter::AssocChunkWriter(const std::string& path, const std::string& genetic_model) {
  // The model name is matched without regard to case and stored as one letter. het takes the
  // default branch of the label switch below.
  const std::string m = text::ascii_lower(genetic_model);
  if (m == "add") model_ = 'a';
  else if (m == "dom") model_ = 'd';
  else if (m == "rec") model_ = 'r';
  else if (m == "het") model_ = 'h';
  else fail(ErrKind::Value, "genetic_model must be one of: add, dom, rec, het");
  try {
    out_ = std::make_unique<BufferedFile>(BufferedFile::create(path, assoc::kAssocTsvBuffer64M));
  } catch (const Error& e) {
    fail(ErrKind::OS, "create " + path + ": " + e.what());
  }
}

uint64_t AssocChunkWriter::write_chunk(const std::vector<SiteRecord>& sites, ArrayRef<float, 1> maf,
                                       ArrayRef<double, 2> results) {
  // An empty chunk returns 0 before any other check, even on a closed writer.
  if (sites.empty()) return 0;
  if (!out_) fail_closed();
  if (!maf.is_c_contiguous()) fail(ErrKind::Type, "The given array is not contiguous");
  const uint64_t n = sites.size();
  if (static_cast<uint64_t>(maf.shape[0]) != n) {
    fail(ErrKind::Value, "maf length mismatch: maf=" + std::to_string(maf.shape[0]) + ", sites=" + std::to_string(n));
  }
  if (static_cast<uint64_t>(results.shape[0]) != n) {
    fail(ErrKind::Value,
         "results row mismatch: results=" + std::to_string(results.shape[0]) + ", sites=" + std::to_string(n));
  }
  const int64_t cols = results.shape[1];
  if (cols < 3) fail(ErrKind::Value, "results must have at least 3 columns, got " + std::to_string(cols));
  // Exactly three columns mean no PLRT value; with four or more, column 3 is read as PLRT.
  const Columns kind = cols == 3 ? Columns::WithoutPlrt : Columns::WithPlrt;
  text_.clear();
  // The first non-empty chunk fixes the column layout and writes the matching header, and later
  // chunks must keep that layout.
  if (columns_ == Columns::Open) {
    columns_ = kind;
    text_ += assoc::assoc_tsv_header_text(kind == Columns::WithPlrt ? assoc::AssocTsvHeader::WithPlrt
                                                                    : assoc::AssocTsvHeader::WithoutPlrt);
  } else if (columns_ != kind) {
    fail(ErrKind::Value, "inconsistent results columns across chunks");
  }
  std::string a0, a1;
  try {
    for (uint64_t i = 0; i < n; ++i) {
      const SiteRecord& s = sites[i];
      const std::string& r = s.ref_allele;
      const std::string& a = s.alt_allele;
      switch (model_) {
        case 'a': a0 = r; a1 = a; break;
        // Example with ref A and alt G: add gives A and G, dom gives AA and AG/GG, rec gives AG/AA
        // and GG, and het gives AA/GG and AG.
        case 'd': a0 = r + r; a1 = r + a + "/" + a + a; break;
        case 'r': a0 = r + a + "/" + r + r; a1 = a + a; break;
        default: a0 = r + r + "/" + a + a; a1 = r + a; break;
      }
      const int64_t ii = static_cast<int64_t>(i);
      const double plrt = kind == Columns::WithPlrt ? results(ii, 3) : 0.0;
      assoc::append_assoc_row(text_, s.chrom, s.pos, a0, a1, maf(ii), results(ii, 0), results(ii, 1), results(ii, 2),
                              kind == Columns::WithPlrt ? &plrt : nullptr);
      // Text is handed to the buffered file roughly every 4 MiB, so a large chunk never holds all
      // its rows' text at once.
      if (text_.size() >= kTextFlush) {
        out_->write(text_);
        text_.clear();
      }
    }
    out_->write(text_);
  } catch (const Error& e) {
    fail_os(e);
  }
  // The running count stops at UINT64_MAX instead of wrapping.
  rows_written_ = rows_written_ + n < rows_written_ ? UINT64_MAX : rows_written_ + n;
  return n;
}

void AssocChunkWriter::flush() {
  if (!out_) fail_closed();
  try {
    out_->flush();
  } catch (const Error& e) {
    fail_os(e);
  }
}

void AssocChunkWriter::close() {
  if (!out_) return;
  // Moving out_ out first makes the writer closed even if the flush throws. The file object is
  // released when f leaves scope.
  std::unique_ptr<BufferedFile> f = std::move(out_);
  try {
    f->flush();
  } catch (const Error& e) {
    fail_os(e);
  }
}

AssocChunkWriter::~AssocChunkWriter() {
  // The destructor discards errors from closing; call close to see them.
  try {
    close();
  } catch (...) {
  }
}

// ---------------------------------------------------------------- site lists

namespace {

bool file_exists(const std::string& path) {
  struct stat st;
  // Any path that stat succeeds on counts as existing, directories included.
  return ::stat(path.c_str(), &st) == 0;
}

bool has_plink_suffix(std::string_view t) {
  if (t.size() < 4) return false;
  const std::string tail = text::ascii_lower(t.substr(t.size() - 4));
  return tail == ".bed" || tail == ".bim" || tail == ".fam";
}

// Counts the data lines of `path`; `hapmap` skips the first one (the header).
uint64_t count_data_lines(const std::string& path, bool hapmap) {
  LineReader reader = open_buffered_text_file(path);
  std::string line;
  uint64_t count = 0;
  bool header = false;
  for (;;) {
    bool got;
    try {
      got = reader.next_text_line(line);
    } catch (const Error& e) {
      // Read errors are rethrown with kind OS.
      fail(ErrKind::OS, e.what());
    }
    if (!got) break;
    // Only a "#" in the first byte marks a comment. Blank and whitespace-only lines are skipped
    // too, and in HapMap mode the first remaining line is taken as the header.
    if (!line.empty() && line[0] == '#') continue;
    if (text::trim(line).empty()) continue;
    if (hapmap && !header) {
      header = true;
      continue;
    }
    ++count;
  }
  // A HapMap file with no non-comment line fails, whereas an empty VCF simply counts 0.
  if (hapmap && !header) fail("No HapMap header found in file");
  return count;
}

}  // namespace

std::vector<SiteRecord> load_site_info(const std::string& path_or_prefix, const std::optional<std::string>& delimiter) {
  // Surrounding whitespace is trimmed before any test.
  const std::string t(text::trim(path_or_prefix));
  if (t.empty()) fail(ErrKind::Value, "path_or_prefix must not be empty");
  // A path ending in .bed, .bim or .fam, in any case, reads the .bim beside it, so data/x.BED
  // reads data/x.bim.
  if (has_plink_suffix(t)) return read_bim_sites(t.substr(0, t.size() - 4) + ".bim");
  // A bare prefix is read as a PLINK fileset only when all three files exist. Otherwise the path
  // goes to the general resolver with the optional delimiter.
  if (file_exists(t + ".bed") && file_exists(t + ".bim") && file_exists(t + ".fam")) return read_bim_sites(t + ".bim");
  return resolve_genotype_input(t, delimiter).sites;
}

// VCF header lines start with "#", so each other non-blank line counts as one site.
uint64_t count_vcf_snps(const std::string& path) { return count_data_lines(path, false); }
uint64_t count_hmp_snps(const std::string& path) { return count_data_lines(path, true); }

}  // namespace kp::gf
