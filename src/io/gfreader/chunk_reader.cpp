// Chunk readers over PLINK filesets, VCF, HapMap and matrix inputs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "io/gfreader/chunk_reader.hpp"
#include "core/text/text.hpp"

namespace kp::gf {

namespace {

// Runs f() and gives its failures the exception kind `kind`.
template <class F>
decltype(auto) with_kind(ErrKind kind, F&& f) {
  // Only failures of kind Default are re-raised with the new kind, keeping their message. Errors
  // that already carry a kind, and exceptions that are not kp::Error, pass through unchanged.
  try {
    return f();
  } catch (const Error& e) {
    if (e.kind != ErrKind::Default) throw;
    throw Error(kind, e.what());
  }
}

// A (rows, n) float32 buffer reserved for up to `limit` rows (capped to a
// first reservation of 512 MiB, grown by doubling), handed to NumPy at the
// end. The reservation is left untouched until rows are written, so only
// the rows a chunk fills cost memory.
class RowBuffer {
 public:
  RowBuffer(uint64_t n, uint64_t limit) : n_(n), limit_(limit) {
    // This is the first reservation in rows: 512 MiB divided by 4 bytes per sample, and at least
    // 1. For example, n=1000 gives 536870912 / 4000 = 134217 rows, and cap_ is then the smaller of
    // that and limit.
    uint64_t first = std::max<uint64_t>(1, (uint64_t{512} << 20) / (4 * std::max<uint64_t>(n, 1)));
    cap_ = std::min(limit, first);
    arr_ = OwnedArray<float>::uninit({static_cast<int64_t>(cap_), static_cast<int64_t>(n_)});
  }
  // Returns the next free row without counting it. A row the caller rejects is skipped by not
  // calling commit, and the next slot() hands back the same row to overwrite.
  float* slot() {
    if (rows_ == cap_) grow();
    return arr_.data() + rows_ * n_;
  }
  void commit() { ++rows_; }
  uint64_t rows() const { return rows_; }
  // When the buffer is exactly full it is handed over without a copy. Otherwise the written rows
  // are copied into an array of exactly rows_ rows.
  OwnedArray<float> finish() {
    if (rows_ == cap_) return std::move(arr_);
    OwnedArray<float> out = OwnedArray<float>::uninit({static_cast<int64_t>(rows_), static_cast<int64_t>(n_)});
    if (rows_ != 0 && n_ != 0) std::memcpy(out.data(), arr_.data(), rows_ * n_ * sizeof(float));
    return out;
  }

 private:
  void grow() {
    // Doubles the capacity up to limit. Callers stop asking for slots once rows() reaches limit,
    // so grow only runs while cap_ < limit.
    uint64_t cap = std::min(limit_, std::max<uint64_t>(cap_ * 2, 1));
    OwnedArray<float> next = OwnedArray<float>::uninit({static_cast<int64_t>(cap), static_cast<int64_t>(n_)});
    if (rows_ != 0 && n_ != 0) std::memcpy(next.data(), arr_.data(), rows_ * n_ * sizeof(float));
    arr_ = std::move(next);
    cap_ = cap;
  }
  uint64_t n_, limit_, cap_ = 0, rows_ = 0;
  OwnedArray<float> arr_;
};

void check_chunk_size(uint64_t c) {
  // A chunk size of 0 fails with kind Value before any input is read.
  if (c == 0) fail(ErrKind::Value, "chunk_size must be > 0");
}

// True only for a single A, C, G or T after trimming, in either case. "N", "-" and multi-base
// alleles such as "AT" are false.
bool single_base(std::string_view a) {
  a = text::trim(a);
  if (a.size() != 1) return false;
  char c = a[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

}  // namespace

ChunkFilter make_chunk_filter(const ChunkFilterArgs& args) {
  const auto& [maf_threshold, max_missing_rate, fill_missing, model, het_threshold] = args;
  // A missing model means "add". Only the model and het_threshold are checked; the other
  // thresholds are taken as given.
  std::string m = model ? text::ascii_lower(*model) : std::string("add");
  if (m != "add" && m != "dom" && m != "rec" && m != "het")
    fail(ErrKind::Value, "model must be one of: add, dom, rec, het");
  float h = het_threshold.value_or(0.02f);
  check_quality_thresholds({.het = h});
  ChunkFilter f;
  f.maf_threshold = maf_threshold.value_or(0.0f);
  f.max_missing_rate = max_missing_rate.value_or(1.0f);
  f.het_threshold = h;
  f.fill_missing = fill_missing.value_or(true);
  // Every model except "add" turns on the heterozygosity filter.
  f.het_filter = m != "add";
  return f;
}

// ---------------------------------------------------------------- PLINK

BedChunkReader::BedChunkReader(const std::string& prefix, const ChunkFilter& filter, const SelectionArgs& sel,
                               std::optional<uint64_t> mmap_window_mb)
    : filter_(filter) {
  // In windowed mode, index and position selections fail here. sel.snp_sites and the range filters
  // are accepted here, but gather fails if they produce a selection.
  if (mmap_window_mb && (sel.snp_range || sel.snp_indices || sel.bim_range))
    fail(ErrKind::Value, "mmap_window_mb does not support snp_range/snp_indices/bim_range");
  source_ = mmap_window_mb ? open_bed_source_windowed(prefix, *mmap_window_mb) : open_bed_source(prefix);
  // full_order_ marks a selection of all samples in file order, which lets gather use the
  // whole-row decoder.
  samples_ = select_samples(source_.sample_ids, sel.sample_ids, sel.sample_indices);
  full_order_ = samples_.whole;
  SiteSelection s = select_sites(source_.sites, sel.snp_range, sel.snp_indices, sel.bim_range, sel.snp_sites);
  SiteFilter f = select_site_ranges(std::nullopt, std::nullopt, sel.chr_keys, sel.bp_min, sel.bp_max, sel.ranges);
  // An empty selection_ means every row in file order, read from the source cursor. Otherwise
  // gather walks selection_ with selection_cursor_.
  selection_ = combine_site_selection(source_.sites, std::move(s), f);
}

std::optional<GenotypeChunk> BedChunkReader::next_chunk(uint64_t chunk_size) {
  check_chunk_size(chunk_size);
  // A reader with no selected sample yields nothing, whatever sites remain.
  if (n_samples() == 0) return std::nullopt;
  return gather(chunk_size, Coding::None, false, nullptr);
}

std::optional<PreparedChunk> BedChunkReader::next_chunk_prepared(uint64_t chunk_size,
                                                                 const std::optional<std::string>& coding,
                                                                 bool snps_only) {
  check_chunk_size(chunk_size);
  Coding c = Coding::Add;
  if (coding) {
    std::string t = text::ascii_lower(text::trim(*coding));
    if (t == "add") c = Coding::Add;
    else if (t == "dom") c = Coding::Dom;
    else if (t == "rec") c = Coding::Rec;
    else if (t == "het") c = Coding::Het;
    else fail(ErrKind::Value, "coding must be one of: add, dom, rec, het");
  }
  // The coding is validated before this check, so a bad coding fails even when there are no
  // samples.
  if (n_samples() == 0) return std::nullopt;
  std::vector<float> maf;
  std::optional<GenotypeChunk> g = gather(chunk_size, c, snps_only, &maf);
  if (!g) return std::nullopt;
  // One frequency per kept site, in the same order as the rows.
  return PreparedChunk{std::move(g->geno), std::move(g->sites), OwnedArray<float>::from_vector(maf)};
}

std::optional<GenotypeChunk> BedChunkReader::gather(uint64_t c, Coding coding, bool snps_only,
                                                    std::vector<float>* maf_out) {
  const uint64_t n = n_samples();
  // This fails with kind Default, unlike the constructor's Value check.
  if (source_.windowed && selection_)
    fail("windowed mmap mode does not support explicit snp index selection");
  auto remaining = [&]() -> uint64_t {
    if (selection_) return selection_->size() - selection_cursor_;
    return source_.n_snps > source_.cursor ? source_.n_snps - source_.cursor : 0;
  };
  // The buffer is sized once here. In the non-windowed path, kept plus the rows read in a batch
  // never exceed the rows consumed since the call began, so row kept + i always fits within cap.
  const uint64_t cap = std::min(c, remaining());
  if (cap == 0) return std::nullopt;
  OwnedArray<float> buf = OwnedArray<float>::uninit({static_cast<int64_t>(cap), static_cast<int64_t>(n)});
  std::vector<SiteRecord> sites(cap);
  std::vector<float> mafs(maf_out ? cap : 0);
  const ChunkFilter& fl = filter_;

  // Filter (and, for prepared chunks, code and centre) one decoded row.
  auto finish_row = [&](float* row, SiteRecord& site, float& maf) -> bool {
    std::span<float> v(row, n);
    if (!qc_filter_decoded_row(v, site.ref_allele, site.alt_allele, fl.fill_missing, fl.het_filter,
                               fl.maf_threshold, fl.max_missing_rate, fl.het_threshold))
      return false;
    if (coding == Coding::None) return true;
    if (snps_only && !(single_base(site.ref_allele) && single_base(site.alt_allele))) return false;
    double sum = 0.0;
    uint64_t obs = 0;
    for (float& x : v) {
      if (!(x >= 0.0f)) continue;  // a missing call left unfilled
      switch (coding) {
        case Coding::Dom: x = (std::fabs(x - 1.0f) <= 1e-6f || std::fabs(x - 2.0f) <= 1e-6f) ? 1.0f : 0.0f; break;
        case Coding::Rec: x = std::fabs(x - 2.0f) <= 1e-6f ? 1.0f : 0.0f; break;
        case Coding::Het: x = std::fabs(x - 1.0f) <= 1e-6f ? 1.0f : 0.0f; break;
        default: break;
      }
      sum += static_cast<double>(x);
      ++obs;
    }
    double mean = obs ? sum / static_cast<double>(obs) : 0.0;
    float mf = static_cast<float>(mean);
    for (float& x : v) x = (x >= 0.0f) ? x - mf : 0.0f;
    // With the additive coding the mean is a dosage between 0 and 2, so it is halved. With the
    // other codings it is already the share of coded calls.
    maf = static_cast<float>(coding == Coding::Add ? mean * 0.5 : mean);
    return true;
  };

  uint64_t kept = 0;
  std::vector<uint8_t> keep;
  std::vector<uint64_t> rows;
  // Rejected rows leave room in the chunk, so batches repeat until c rows are kept or the input
  // runs out.
  while (kept < c && remaining() > 0) {
    const uint64_t need = c - kept;
    uint64_t got = 0;
    if (!source_.windowed) {
      got = std::min(need, remaining());
      rows.resize(got);
      // The row numbers are resolved, and the cursor advanced past them, before decoding. Rows
      // that fail to decode or are filtered out are still consumed.
      for (uint64_t i = 0; i < got; ++i) rows[i] = selection_ ? (*selection_)[selection_cursor_ + i] : source_.cursor + i;
      if (selection_) selection_cursor_ += got;
      else source_.cursor += got;
      keep.assign(got, 0);
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, got, 8), [&](const tbb::blocked_range<uint64_t>& r) {
        // Takes the frequency when maf_out is null, so finish_row always has somewhere to write.
        float dummy = 0.0f;
        for (uint64_t i = r.begin(); i < r.end(); ++i) {
          const uint64_t row = rows[i];
          float* out = buf.data() + (kept + i) * n;
          std::span<const uint8_t> bytes = source_.mapped_row(row);
          std::span<float> dst(out, n);
          // A row past n_snps, an empty mapped row or a failed decode leaves keep[i] at 0, and the
          // row is dropped without an error. keep holds bytes rather than vector<bool> bits, so
          // each task writes its own element.
          bool ok = row < source_.n_snps && !bytes.empty() &&
                    (full_order_ ? decode_bed_row_into(source_, bytes, dst)
                                 : decode_bed_subset_into(source_, bytes, samples_.indices, dst));
          if (!ok) continue;
          sites[kept + i] = source_.sites[row];
          keep[i] = finish_row(out, sites[kept + i], maf_out ? mafs[kept + i] : dummy);
        }
      });
    } else {
      // Sequential reads through the moving window.
      for (; got < need; ++got) {
        std::optional<BedRowF32> r =
            full_order_ ? next_bed_row_f32(source_) : next_bed_row_subset_f32(source_, samples_.indices);
        if (!r) break;
        std::memcpy(buf.data() + (kept + got) * n, r->values.data(), n * sizeof(float));
        sites[kept + got] = std::move(r->site);
      }
      // Nothing more could be read, so the input is exhausted.
      if (got == 0) break;
      keep.assign(got, 0);
      auto one = [&](uint64_t i) {
        float dummy = 0.0f;
        keep[i] = finish_row(buf.data() + (kept + i) * n, sites[kept + i], maf_out ? mafs[kept + i] : dummy);
      };
      // Small batches are filtered on this thread, which avoids the cost of a parallel dispatch.
      if (got < 64) {
        for (uint64_t i = 0; i < got; ++i) one(i);
      } else {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, got, 8), [&](const tbb::blocked_range<uint64_t>& r) {
          for (uint64_t i = r.begin(); i < r.end(); ++i) one(i);
        });
      }
    }
    // Compact the kept rows of this batch behind the earlier ones.
    uint64_t w = kept;
    // Moves the kept rows of this batch down behind the earlier kept rows, keeping file order,
    // along with their sites and frequencies.
    for (uint64_t i = 0; i < got; ++i) {
      if (!keep[i]) continue;
      if (w != kept + i) {
        std::memmove(buf.data() + w * n, buf.data() + (kept + i) * n, n * sizeof(float));
        sites[w] = std::move(sites[kept + i]);
        if (maf_out) mafs[w] = mafs[kept + i];
      }
      ++w;
    }
    kept = w;
  }
  // Returns nothing when every remaining row was rejected, even though those rows were consumed.
  if (kept == 0) return std::nullopt;
  sites.resize(kept);
  if (maf_out) {
    mafs.resize(kept);
    *maf_out = std::move(mafs);
  }
  // When the chunk is exactly full the buffer is handed over. Otherwise the kept rows are copied
  // into an array of exact size.
  if (kept == cap) return GenotypeChunk{std::move(buf), std::move(sites)};
  OwnedArray<float> out = OwnedArray<float>::uninit({static_cast<int64_t>(kept), static_cast<int64_t>(n)});
  std::memcpy(out.data(), buf.data(), kept * n * sizeof(float));
  return GenotypeChunk{std::move(out), std::move(sites)};
}

// ---------------------------------------------------------------- VCF and HapMap

TextChunkReader::TextChunkReader(Format format, const std::string& path, const ChunkFilter& filter,
                                 const SelectionArgs& sel)
    : format_(format),
      reader_(format == Format::Vcf ? open_vcf_reader(path) : open_hapmap_reader(path)),
      filter_(filter) {
  SampleSelection s = select_samples(reader_.sample_ids, sel.sample_ids, sel.sample_indices);
  full_order_ = s.whole;
  columns_ = std::move(s.indices);
  ids_ = std::move(s.ids);
  // Site range failures are raised with kind Value here instead of Default.
  site_filter_ = with_kind(ErrKind::Value, [&] {
    return select_site_ranges(sel.snp_sites, sel.bim_range, sel.chr_keys, sel.bp_min, sel.bp_max, sel.ranges);
  });
}

std::optional<GenotypeChunk> TextChunkReader::next_chunk(uint64_t c) {
  check_chunk_size(c);
  const uint64_t n = columns_.size();
  // Grows as rows are kept, so only chunks with few rows stay cheap even when c is large.
  RowBuffer buf(n, c);
  std::vector<SiteRecord> sites;
  const bool any_filter = !site_filter_.empty();
  const ChunkFilter& fl = filter_;
  while (buf.rows() < c) {
    bool got = format_ == Format::Vcf ? parse_vcf_chunk(reader_, record_) : parse_hapmap_chunk(reader_, record_);
    if (!got) break;
    // The column count is checked for each record read.
    check_record_columns(reader_);
    if (any_filter && !site_filter_matches(site_filter_, record_.site)) continue;
    const std::vector<float>& v = record_.values;
    // A row rejected below is not committed, so the next record overwrites the same slot.
    float* dst = buf.slot();
    if (full_order_) std::memcpy(dst, v.data(), n * sizeof(float));
    else
      for (uint64_t k = 0; k < n; ++k) dst[k] = v[columns_[k]];
    if (!qc_filter_decoded_row({dst, n}, record_.site.ref_allele, record_.site.alt_allele, fl.fill_missing,
                               fl.het_filter, fl.maf_threshold, fl.max_missing_rate, fl.het_threshold))
      continue;
    buf.commit();
    sites.push_back(record_.site);
  }
  if (buf.rows() == 0) return std::nullopt;
  return GenotypeChunk{buf.finish(), std::move(sites)};
}

// ---------------------------------------------------------------- matrix inputs

TxtChunkReader::TxtChunkReader(const std::string& path, const std::optional<std::string>& delimiter,
                               const ChunkFilter& filter, const SelectionArgs& sel)
    : input_(resolve_genotype_input(path, delimiter)), filter_(filter) {
  SampleSelection s = select_samples(input_.sample_ids, sel.sample_ids, sel.sample_indices);
  full_order_ = s.whole;
  columns_ = std::move(s.indices);
  ids_ = std::move(s.ids);
  // Index selections become an explicit row list, and chromosome and position ranges become a
  // separate filter.
  site_list_ = select_sites(input_.sites, sel.snp_range, sel.snp_indices, sel.bim_range, sel.snp_sites);
  site_filter_ = with_kind(ErrKind::Value, [&] {
    return select_site_ranges(std::nullopt, std::nullopt, sel.chr_keys, sel.bp_min, sel.bp_max, sel.ranges);
  });
  // When no rule can reject a row, the quality filter is skipped and only missing calls are
  // filled.
  pass_through_ = !filter.het_filter && filter.max_missing_rate >= 1.0f && filter.maf_threshold <= 0.0f;
}

std::optional<GenotypeChunk> TxtChunkReader::next_chunk(uint64_t c) {
  check_chunk_size(c);
  const uint64_t n = columns_.size();
  if (n == 0) return std::nullopt;
  RowBuffer buf(n, c);
  std::vector<SiteRecord> sites;
  const bool any_filter = !site_filter_.empty();
  const ChunkFilter& fl = filter_;
  while (buf.rows() < c) {
    if (site_list_) {
      if (list_pos_ >= site_list_->size()) break;
      uint64_t row = (*site_list_)[list_pos_++];
      // A listed row that fails to parse is skipped. In the sequential branch a parse failure ends
      // the chunk instead.
      if (!parse_txt_matrix_chunk(input_, row, record_)) continue;
    } else {
      if (input_.cursor >= input_.n_rows) break;
      uint64_t row = input_.cursor++;
      if (!parse_txt_matrix_chunk(input_, row, record_)) break;
    }
    if (any_filter && !site_filter_matches(site_filter_, record_.site)) continue;
    const std::vector<float>& v = record_.values;
    float* dst = buf.slot();
    if (full_order_) std::memcpy(dst, v.data(), n * sizeof(float));
    else
      for (uint64_t k = 0; k < n; ++k) dst[k] = v[columns_[k]];
    if (pass_through_) {
      // Fills negative values with the mean of the observed ones. For example, 0, 2, -9 becomes 0,
      // 2, 1, and a row with every call missing is filled with 0.
      if (fl.fill_missing) {
        double sum = 0.0;
        uint64_t obs = 0;
        for (uint64_t k = 0; k < n; ++k)
          if (dst[k] >= 0.0f) sum += dst[k], ++obs;
        float mean = obs ? static_cast<float>(sum / static_cast<double>(obs)) : 0.0f;
        for (uint64_t k = 0; k < n; ++k)
          if (dst[k] < 0.0f) dst[k] = mean;
      }
    } else if (!qc_filter_decoded_row({dst, n}, record_.site.ref_allele, record_.site.alt_allele, fl.fill_missing,
                                      fl.het_filter, fl.maf_threshold, fl.max_missing_rate, fl.het_threshold)) {
      continue;
    }
    buf.commit();
    sites.push_back(record_.site);
  }
  if (buf.rows() == 0) return std::nullopt;
  return GenotypeChunk{buf.finish(), std::move(sites)};
}

// ---------------------------------------------------------------- entry bodies

BedChunkReader open_bed_chunk_reader(ChunkReaderArgs in) {
  // The filter arguments are checked by make_chunk_filter before the fileset is opened.
  return BedChunkReader(in.path, make_chunk_filter(in), in, in.mmap_window_mb);
}
VcfChunkReader open_vcf_chunk_reader(ChunkReaderArgs in) {
  return VcfChunkReader(TextChunkReader::Format::Vcf, in.path, make_chunk_filter(in), in);
}
HmpChunkReader open_hmp_chunk_reader(ChunkReaderArgs in) {
  return HmpChunkReader(TextChunkReader::Format::Hapmap, in.path, make_chunk_filter(in), in);
}
TxtChunkReader open_txt_chunk_reader(ChunkReaderArgs in) {
  return TxtChunkReader(in.path, in.delimiter, make_chunk_filter(in), in);
}

PreparedTuple next_chunk_prepared_tuple(BedChunkReader& r, const PreparedChunkArgs& in) {
  // Unwraps the prepared chunk into a tuple ordered as (centred genotypes, sites, maf).
  auto p = r.next_chunk_prepared(in.chunk_size, in.coding, in.snps_only);
  if (!p) return std::nullopt;
  return std::make_tuple(std::move(p->geno_centered), std::move(p->sites), std::move(p->maf));
}

}  // namespace kp::gf
