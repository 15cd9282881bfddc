// Conversion of a genotype input into a rule-input file: checks, opening,
// sample choice, then rows read, encoded (on a private pool when threads
// allow) and appended in input order.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <variant>

#include <sys/stat.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"
#include "core/paths.hpp"
#include "core/selection.hpp"
#include "core/text/text.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfcore/resolver.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/gfreader/gfreader.hpp"
#include "stats/bramblet/bramblet.hpp"

namespace kp::bramblet {

namespace {

// Auto is replaced by open_input; Resolved covers the names file, txt, npy and bin, and any
// automatic path that is neither VCF, HapMap nor a complete PLINK fileset.
enum class Kind { Auto, Bed, Vcf, Hmp, Resolved };

// Rows read per batch before the batch is encoded in parallel; the batch's records and encoded
// buffers are reused from batch to batch.
constexpr uint64_t kTextBatch = 1024;
// Sample values per BED chunk: a chunk holds min(2^24 / n, 4096) rows, so n = 10,000 gives 1677
// rows and n = 1,000 gives 4096 (16,777 capped).
constexpr uint64_t kChunkValues = uint64_t{1} << 24;

// Saturates: a count at UINT64_MAX - 1 plus 5 stays at UINT64_MAX instead of wrapping.
void sat_add(uint64_t& c, uint64_t v) { c = c > UINT64_MAX - v ? UINT64_MAX : c + v; }

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
bool ends_with(const std::string& s, std::string_view t) {
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

Kind parse_kind(const std::string& text_in) {
  // Trimmed and lowercased first, so " VCF " reads as vcf; an empty text means auto.
  const std::string k = text::ascii_lower(text::trim(text_in));
  if (k.empty() || k == "auto") return Kind::Auto;
  if (k == "bfile" || k == "plink" || k == "bed") return Kind::Bed;
  if (k == "vcf") return Kind::Vcf;
  if (k == "hmp" || k == "hapmap") return Kind::Hmp;
  if (k == "file" || k == "txt" || k == "npy" || k == "bin") return Kind::Resolved;
  fail(ErrKind::Value, "input_kind must be one of: auto, bfile, vcf, hmp, file");
}

BinMode parse_mode(const std::string& text_in) {
  const std::string m = text::ascii_lower(text::trim(text_in));
  // "bin02" is taken as bin; unlike the kind, an empty mode is refused.
  if (m == "bin" || m == "bin02") return BinMode::Bin;
  if (m == "mbin") return BinMode::Mbin;
  fail(ErrKind::Value, "mode must be one of: bin, mbin");
}

// When an input of this kind failed to open because its files are not
// there: a message naming the files looked for, in the wording of the
// sample ID file's ("{what} {path}: {OS text}"). The readers' own messages
// give only the system's text for a file they cannot open.
std::optional<std::string> missing_input_text(const std::string& p, Kind kind) {
  struct stat st;
  // All three PLINK files are checked and every absent one named, with the OS text of the first:
  // absent .bim and .fam give "PLINK fileset x: x.bim, x.fam: {text}".
  if (kind == Kind::Bed) {
    const std::string prefix = gf::plink_prefix_from_path(p);
    std::string missing;
    int err = 0;
    for (const char* ext : {".bed", ".bim", ".fam"}) {
      const std::string f = prefix + ext;
      if (::stat(f.c_str(), &st) == 0) continue;
      if (err == 0) err = errno;
      missing += (missing.empty() ? "" : ", ") + f;
    }
    // With all three present the reader's own message stands; resolved inputs also fall through to
    // nullopt below.
    if (missing.empty()) return std::nullopt;
    return "PLINK fileset " + prefix + ": " + missing + ": " + text::os_error_text(err);
  }
  if ((kind == Kind::Vcf || kind == Kind::Hmp) && ::stat(p.c_str(), &st) != 0)
    return std::string(kind == Kind::Vcf ? "VCF" : "HapMap") + " file " + p + ": " + text::os_error_text(errno);
  return std::nullopt;
}

// The opened input: a PLINK fileset, a VCF or HapMap reader, or a resolved
// matrix input.
using Source = std::variant<gf::BedSource, gf::TextGenotypeReader, gf::GenotypeInput>;

// An automatic kind is replaced by the kind detected.
Source open_input(const std::string& p, Kind& kind, InputFiles& inputs) {
  // Automatic detection goes by lowercased suffix first, then by the presence of all three PLINK
  // files; kind is set before opening, so missing_input_text sees the detected kind.
  if (kind == Kind::Auto) {
    const std::string l = text::ascii_lower(p);
    if (ends_with(l, ".vcf") || ends_with(l, ".vcf.gz")) kind = Kind::Vcf;
    else if (ends_with(l, ".hmp") || ends_with(l, ".hmp.gz")) kind = Kind::Hmp;
    else {
      const std::string prefix = gf::plink_prefix_from_path(p);
      kind = exists(prefix + ".bed") && exists(prefix + ".bim") && exists(prefix + ".fam") ? Kind::Bed
                                                                                            : Kind::Resolved;
    }
  }
  try {
    switch (kind) {
      case Kind::Bed: {
        const std::string prefix = gf::plink_prefix_from_path(p);
        // Input files are recorded before opening, so the output refusal in prepare_input_bin
        // covers every file the call reads.
        inputs.plink_fileset(prefix);
        return gf::open_bed_source(prefix);
      }
      case Kind::Vcf:
        inputs.file(p);
        return gf::open_vcf_reader(p);
      case Kind::Hmp:
        inputs.file(p);
        return gf::open_hapmap_reader(p);
      default: {
        gf::GenotypeInput in = gf::resolve_genotype_input(p, std::nullopt);
        for (const std::string& f : in.files) inputs.file(f);
        return in;
      }
    }
  } catch (const Error& e) {
    // Every opening failure becomes a runtime failure; when files are absent the named-files text
    // replaces the reader's.
    fail(ErrKind::Runtime, missing_input_text(p, kind).value_or(e.what()));
  }
}

// The sample IDs of whichever alternative the source holds; sample selection runs against them.
const std::vector<std::string>& source_ids(const Source& s) {
  if (auto* b = std::get_if<gf::BedSource>(&s)) return b->sample_ids;
  if (auto* t = std::get_if<gf::TextGenotypeReader>(&s)) return t->sample_ids;
  return std::get<gf::GenotypeInput>(s).sample_ids;
}

// Runs body(i) for i in [0, count): on the pool, or in order on the calling
// thread without one.
template <class F>
void for_rows(const std::optional<Parallel>& pool, uint64_t count, F&& body) {
  if (!pool) {
    for (uint64_t i = 0; i < count; ++i) body(i);
    return;
  }
  pool->run([&] {
    // Ranges are split no finer than 8 rows and run in no fixed order, so each body writes only
    // the slots of its own index.
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, 8), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) body(i);
    });
  });
}

// scanned counts rows read, kept the sites that pass, written the rows appended (K per kept site);
// all saturate.
struct Counts {
  uint64_t scanned = 0, kept = 0, written = 0;
};

// PLINK rows straight from the mapped .bed, chunk by chunk.
void run_bed(const gf::BedSource& src, const SampleSelection& sel, const EncodeSettings& es,
             const std::optional<Parallel>& pool, BinWriter& w, Counts& c) {
  const uint64_t n = sel.size();
  const uint64_t rb = w.row_bytes();
  const uint64_t K = rows_per_site(es.mode);
  // More than 2^24 samples give one row per chunk, since 2^24 / n would be zero.
  const uint64_t chunk = n <= kChunkValues ? std::min<uint64_t>(kChunkValues / n, 4096) : 1;
  const uint64_t rows = src.n_snps;
  // Buffers are sized for at most the row count, and at least one row so an empty fileset still
  // allocates; row i's K encoded rows sit at i * K * rb.
  const uint64_t span = std::min(chunk, std::max<uint64_t>(rows, 1));
  std::vector<uint8_t> out(span * K * rb);
  // Per row of a chunk: 0 dropped, 1 kept, 2 kept with ref and alt swapped, 3 not decodable.
  std::vector<uint8_t> state(span);
  // Two bits per sample, four samples per byte.
  const uint64_t code_bytes = (n + 3) / 4;
  // Each chunk is encoded in parallel and then appended serially in row order, so the output order
  // does not depend on threads.
  for (uint64_t s = 0; s < rows; s += chunk) {
    const uint64_t cnt = std::min(chunk, rows - s);
    for_rows(pool, cnt, [&](uint64_t i) {
      const std::span<const uint8_t> row = src.mapped_row(s + i);
      // A bad row is only marked inside the parallel body; the serial pass raises the failure at
      // the first such row in input order.
      if (row.size() < src.bytes_per_snp || row.empty()) {
        state[i] = 3;
        return;
      }
      bool flip = false, keep;
      if (sel.whole) {
        keep = encode_code_row(row.data(), n, es, out.data() + i * K * rb, flip);
      } else {
        // Each pool thread reuses its own gather buffer, so rows encoded at the same time never
        // share one.
        thread_local std::vector<uint8_t> gathered;
        gathered.assign(code_bytes, 0);
        for (uint64_t j = 0; j < n; ++j) {
          // Repacks the chosen codes densely: sample j lands in byte j / 4 at bits 2(j % 4), so j
          // = 5 goes to bits 2 and 3 of byte 1.
          const unsigned code = (row[sel.byte_index[j]] >> sel.shift[j]) & 3u;
          gathered[j / 4] |= static_cast<uint8_t>(code << (2 * (j % 4)));
        }
        keep = encode_code_row(gathered.data(), n, es, out.data() + i * K * rb, flip);
      }
      state[i] = keep ? (flip ? 2 : 1) : 0;
    });
    for (uint64_t i = 0; i < cnt; ++i) {
      if (state[i] == 3)
        fail(std::string(sel.whole ? "BED decode failed at row " : "BED decode with sample selection failed at row ") +
             std::to_string(s + i));
      // Every decodable row counts as scanned, dropped ones included.
      sat_add(c.scanned, 1);
      if (state[i] == 0) continue;
      sat_add(c.kept, 1);
      sat_add(c.written, K);
      const SiteRecord& site = src.sites[s + i];
      // encode_code_row only reports the flip, so the alleles are swapped here when appending.
      const bool swap = state[i] == 2;
      for (uint64_t k = 0; k < K; ++k)
        w.append({out.data() + (i * K + k) * rb, rb}, site.chrom, site.pos, swap ? site.alt_allele : site.ref_allele,
                 swap ? site.ref_allele : site.alt_allele, row_suffix(es.mode, k));
    }
  }
}

// VCF, HapMap and resolved rows, read on the calling thread in batches.
template <class Next>
void run_text(Next&& next, const SampleSelection& sel, const EncodeSettings& es, const std::optional<Parallel>& pool,
              BinWriter& w, Counts& c) {
  const uint64_t K = rows_per_site(es.mode);
  std::vector<gf::RowRecord> batch(kTextBatch);
  std::vector<std::vector<uint8_t>> enc(kTextBatch);
  std::vector<uint8_t> keep(kTextBatch);
  std::vector<float> picked;
  bool more = true;
  while (more) {
    uint64_t cnt = 0;
    // Reading stays on the calling thread, since next() consumes the input in order.
    while (cnt < kTextBatch) {
      gf::RowRecord& r = batch[cnt];
      if (!next(r)) {
        more = false;
        break;
      }
      if (!sel.whole) {
        picked.resize(sel.size());
        for (uint64_t k = 0; k < sel.size(); ++k) {
          const uint64_t idx = sel.indices[k];
          // Each index is checked against the row's own length, so a short row fails here.
          if (idx >= r.values.size())
            fail("sample index out of range while slicing row: " + std::to_string(idx) + " >= " +
                 std::to_string(r.values.size()));
          picked[k] = r.values[idx];
        }
        // swap avoids a copy: the record takes the picked values and picked keeps the old buffer,
        // resized on the next row.
        r.values.swap(picked);
      }
      ++cnt;
    }
    // Each task touches only batch[i], enc[i] and keep[i].
    for_rows(pool, cnt, [&](uint64_t i) { keep[i] = encode_site_bin_rows(batch[i].values, batch[i].site, es, enc[i]); });
    for (uint64_t i = 0; i < cnt; ++i) {
      sat_add(c.scanned, 1);
      if (!keep[i]) continue;
      sat_add(c.kept, 1);
      sat_add(c.written, K);
      const SiteRecord& site = batch[i].site;
      // enc[i] is read only for kept sites, whose encoder resized it to K rows of equal length.
      const uint64_t rb = enc[i].size() / K;
      for (uint64_t k = 0; k < K; ++k)
        w.append({enc[i].data() + k * rb, rb}, site.chrom, site.pos, site.ref_allele, site.alt_allele,
                 row_suffix(es.mode, k));
    }
  }
}

std::optional<Parallel> private_pool(uint64_t threads) {
  const uint64_t P = available_processors();
  // threads 0 means every processor, otherwise capped at the processor count: 16 on 8 processors
  // gives 8; below 2 there is no pool and rows run serially.
  const uint64_t t = std::max<uint64_t>(threads == 0 ? P : std::min(threads, P), 1);
  if (t < 2) return std::nullopt;
  try {
    return Parallel::per_call(t);
  } catch (const Error& e) {
    std::string reason = e.what();
    const std::string_view lead = "thread pool build failed: ";
    // The builder's leading "thread pool build failed: " is cut so the text reads "build thread
    // pool: {reason}".
    if (reason.compare(0, lead.size(), lead) == 0) reason.erase(0, lead.size());
    fail(ErrKind::Runtime, "build thread pool: " + reason);
  }
}

}  // namespace

void read_resolved_row(const gf::GenotypeInput& in, uint64_t row, gf::RowRecord& out) {
  if (!gf::parse_txt_matrix_chunk(in, row, out))
    fail("cannot read row " + std::to_string(row) + " of " + in.data_path);
}

std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> prepare_input_bin(const PrepareInputBinArgs& a) {
  // Checks.
  if (!(a.maf >= 0.0 && a.maf <= 0.5)) fail(ErrKind::Value, "maf must be within [0, 0.5]");
  if (!(a.geno >= 0.0 && a.geno <= 1.0)) fail(ErrKind::Value, "geno must be within [0, 1]");
  if (!(a.het >= 0.0 && a.het <= 1.0)) fail(ErrKind::Value, "het must be within [0, 1]");
  // Kind and mode are parsed before the path is looked at, so a bad kind or mode fails first.
  Kind kind = parse_kind(a.input_kind);
  const BinMode mode = parse_mode(a.mode);
  const std::string path(text::trim(a.input_path));
  if (path.empty()) fail(ErrKind::Runtime, "input_path must not be empty");

  // Opening and the samples.
  InputFiles inputs;
  Source src = open_input(path, kind, inputs);
  // An empty selection is a rejected argument value; the other refusals of
  // the selection are runtime failures.
  if (!(a.sample_ids && a.sample_indices)) {
    // The empty-list refusals with kind Value run only when one of the two is given; with both
    // given, select_samples decides.
    if (a.sample_indices && a.sample_indices->empty()) fail(ErrKind::Value, "sample_indices is empty");
    if (a.sample_ids && a.sample_ids->empty()) fail(ErrKind::Value, "sample_ids is empty");
  }
  SampleSelection sel;
  try {
    sel = gf::select_samples(source_ids(src), a.sample_ids, a.sample_indices);
  } catch (const Error& e) {
    // Selection failures are turned into runtime failures.
    fail(ErrKind::Runtime, e.what());
  }
  if (sel.size() == 0) fail(ErrKind::Value, "selected sample set is empty");
  const uint64_t n = sel.size();

  // The outputs: none of them an input, no two of them one file.
  const std::string& out = a.out_bin_path;
  const std::string id_path = bin_id_sidecar_path(out), site_path = bin_site_sidecar_path(out);
  // Each of the three outputs is checked against every input file open_input recorded, before
  // anything is created.
  for (const std::string* o : {&out, &id_path, &site_path}) refuse_output_over_inputs("out_bin_path", *o, inputs);
  OutputFiles().file("out_bin_path", out).file("out_bin_path", id_path).file("out_bin_path", site_path).refuse_shared();

  // Everything written from here goes through the group, so a failure before commit leaves earlier
  // files as they were.
  OutputGroup group;
  // The ID sidecar is written first, holding the selected IDs in selection order.
  write_bin_id_sidecar(group, out, sel.ids);
  BinWriter writer(group, out, n);

  const std::optional<Parallel> pool = private_pool(a.threads);
  // The thresholds are narrowed to float, the precision the encoders compare in.
  const EncodeSettings es{mode, a.impute, static_cast<float>(a.maf), static_cast<float>(a.geno),
                          static_cast<float>(a.het)};
  Counts c;
  if (auto* bed = std::get_if<gf::BedSource>(&src)) {
    run_bed(*bed, sel, es, pool, writer, c);
  } else if (auto* tr = std::get_if<gf::TextGenotypeReader>(&src)) {
    // kind now holds the detected kind when auto was asked, which picks the parser.
    const bool vcf = kind == Kind::Vcf;
    run_text(
        [&](gf::RowRecord& r) {
          if (!(vcf ? gf::parse_vcf_chunk(*tr, r) : gf::parse_hapmap_chunk(*tr, r))) return false;
          gf::check_record_columns(*tr);
          return true;
        },
        sel, es, pool, writer, c);
  } else {
    const gf::GenotypeInput& in = std::get<gf::GenotypeInput>(src);
    uint64_t next = 0;
    run_text(
        [&](gf::RowRecord& r) {
          // Resolved rows are read in index order up to n_rows; a row that cannot be read fails
          // instead of ending the input.
          if (next >= in.n_rows) return false;
          read_resolved_row(in, next++, r);
          return true;
        },
        sel, es, pool, writer, c);
  }

  // finish rewrites the header with the writer's own count, checked against the count kept while
  // appending.
  const uint64_t R = writer.finish(n);
  if (R != c.written)
    fail("internal row count mismatch: header_rows=" + std::to_string(R) + ", tracked_rows=" +
         std::to_string(c.written));
  // The outputs are renamed into place only after every step above has succeeded.
  group.commit();
  return {c.scanned, c.kept, R, n};
}

}  // namespace kp::bramblet
