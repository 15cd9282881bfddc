// Conversion of one genotype input into VCF or PLINK output.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "core/common.hpp"
#include "core/paths.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/gfreader.hpp"
#include "io/gmerge/gmerge.hpp"
#include "core/text/text.hpp"
#include "math/bedmath.hpp"

namespace kp::gmerge {

namespace {

// The negated test also rejects NaN, because every comparison with NaN is false.
void check_range(double v, double hi, const char* msg) {
  if (!(v >= 0.0 && v <= hi)) fail(ErrKind::Value, msg);
}

// Why a site was not written.
enum class Outcome { Written, Multiallelic, NonSnp, Filtered };

// Each field is overwritten from the arguments in convert_genotypes. het_filter is set for every
// model except "add", and the floats are narrowed from the doubles.
struct ConvertSettings {
  float maf = 0.0f, geno = 1.0f, het = 0.02f;
  bool impute = false;
  bool het_filter = false;
  bool snps_only = true;
};

// This is an exact match on one upper-case letter. It is only meaningful after
// convert_site_alleles has upper-cased the allele.
bool is_base(const std::string& a) { return a == "A" || a == "C" || a == "G" || a == "T"; }

// The allele check: REF and ALT trimmed and upper-cased in place, or the
// reason the site is rejected.
Outcome convert_site_alleles(std::string& ref, std::string& alt, bool snps_only) {
  // Commas are tested before trimming or any other check, so a site such as ALT "A,T" counts as
  // multiallelic even when snps_only is false.
  if (ref.find(',') != std::string::npos || alt.find(',') != std::string::npos) return Outcome::Multiallelic;
  // Trims, then upper-cases ASCII a to z only, by subtracting 32. Other bytes pass unchanged.
  auto clean = [](std::string& a) {
    std::string t(text::trim(a));
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    a = std::move(t);
  };
  clean(ref);
  clean(alt);
  // An empty or "." allele after cleaning is rejected whatever snps_only says. For example, REF "
  // a " becomes "A" and passes, but ALT " . " is rejected.
  if (ref.empty() || ref == "." || alt.empty() || alt == ".") return Outcome::NonSnp;
  // With snps_only, both alleles must be one of A, C, G or T after cleaning. Without it, any
  // non-empty allele other than "." passes.
  if (snps_only && !(is_base(ref) && is_base(alt))) return Outcome::NonSnp;
  return Outcome::Written;
}

// Per-site work shared by both paths: alleles, kept columns, the row
// filter, genotype bytes and the encoded output line.
struct SiteWork {
  // These buffers are reused from site to site, so they keep their capacity. outcome starts as
  // Filtered until prepare_site sets it.
  std::vector<float> row;
  std::vector<int8_t> bytes;
  EncodedSite encoded;
  Outcome outcome = Outcome::Filtered;
};

// `fill(w)` puts the kept columns into w.row once the alleles pass.
template <class Fill>
void prepare_site(SiteWork& w, SiteRecord site, const ConvertSettings& cs, const GenotypeOutput& out, Fill&& fill) {
  // site is a by-value copy, so the cleaned alleles change only this copy, and those cleaned
  // alleles are the ones passed to the filter and the encoder.
  w.outcome = convert_site_alleles(site.ref_allele, site.alt_allele, cs.snps_only);
  if (w.outcome != Outcome::Written) return;
  fill(w);
  if (!gf::qc_filter_decoded_row(w.row, site.ref_allele, site.alt_allele, cs.impute, cs.het_filter, cs.maf, cs.geno,
                                 cs.het)) {
    w.outcome = Outcome::Filtered;
    return;
  }
  // There is one output byte per kept column, in the same order.
  w.bytes.resize(w.row.size());
  const float* __restrict r = w.row.data();
  int8_t* __restrict b = w.bytes.data();
  for (size_t k = 0; k < w.row.size(); ++k) {
    // Nearest whole dosage, halves away from zero, within 0..2; -9 for a missing call.
    const bool called = r[k] >= 0.0f;
    // The clamp to 3 before truncation keeps the later cast inside int8 range for huge dosages. A
    // NaN fails the r >= 0 test and becomes -9. For example, 1.5 gives 2, 0.49 gives 0, 2.7 rounds
    // to 3 and is capped to 2, and -9 stays -9.
    const float v = called ? std::min(r[k], 3.0f) : 0.0f;
    const float t = std::trunc(v);
    const float near = v - t >= 0.5f ? t + 1.0f : t;
    b[k] = called ? static_cast<int8_t>(std::min(near, 2.0f)) : int8_t{-9};
  }
  // encode only reads the output's settings, which is what lets blocks of sites be prepared
  // concurrently on the pool.
  out.encode(w.encoded, site.chrom, site.pos, site.ref_allele, site.alt_allele, w.bytes);
}

// Picks the kept columns of `values` into w.row.
void select_columns(SiteWork& w, std::span<const float> values, const SampleSelection& sel) {
  // The whole selection copies every column in input order.
  if (sel.whole) {
    w.row.assign(values.begin(), values.end());
    return;
  }
  w.row.resize(sel.indices.size());
  for (size_t k = 0; k < sel.indices.size(); ++k) {
    // Each index is checked against this row's length. This fails with the default error kind.
    if (sel.indices[k] >= values.size()) fail("sample index out of range while converting row");
    w.row[k] = values[sel.indices[k]];
  }
}

// Reads sites of a stream on a thread of its own, a batch ahead of the
// caller, so that decompressing and parsing overlap the caller's work. The
// caller sees the sites in order, then the reader's failure, if any.
class ReadAhead {
 public:
  explicit ReadAhead(GenotypeStream& s) : stream_(s), thread_([this] { run(); }) {}
  // Setting stop_ under the lock wakes a reader that is waiting for queue space. A reader that is
  // still filling a batch first finishes it, then sees stop_ at its next wait, so join can block
  // for up to one batch of reads.
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next site; false at the end of the input.
  bool next(StreamSite& out) {
    // Once the current batch is used up, its vector goes back to spare_ so the reader can reuse
    // its StreamSite buffers. The notify wakes a reader that may now have room.
    if (at_ == current_.size()) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!current_.empty()) spare_.push_back(std::move(current_));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !ready_.empty() || done_; });
      // Nothing is ready only when done_ is set. A stored failure is raised after every queued
      // batch has been handed out, and it is raised again on each later call.
      if (ready_.empty()) {
        if (failure_) std::rethrow_exception(failure_);
        return false;
      }
      current_ = std::move(ready_.front());
      ready_.pop_front();
      at_ = 0;
      // This wakes the reader, because ready_ just shrank below kAhead.
      cv_.notify_all();
    }
    // The swap gives the caller the site and puts the caller's old buffers into the batch slot,
    // which later returns through spare_ for reuse.
    std::swap(out, current_[at_++]);
    return true;
  }

 private:
  // At most kAhead batches of kBatch sites wait in the queue, that is 4 × 64 = 256 sites, plus the
  // batch being filled.
  static constexpr size_t kBatch = 64;
  static constexpr size_t kAhead = 4;

  void run() {
    try {
      for (;;) {
        std::vector<StreamSite> batch;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
          if (stop_) return;
          if (!spare_.empty()) {
            batch = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        // A recycled batch keeps its StreamSite buffers, and stream_.next overwrites them in
        // place.
        batch.resize(kBatch);
        size_t n = 0;
        while (n < kBatch && stream_.next(batch[n])) ++n;
        batch.resize(n);
        std::lock_guard<std::mutex> lock(mu_);
        // An empty batch is not queued. When the site count is a multiple of 64, the last round
        // reads 0 sites and only sets done_.
        if (n > 0) ready_.push_back(std::move(batch));
        // A short batch means the stream has ended.
        if (n < kBatch) {
          done_ = true;
          cv_.notify_all();
          return;
        }
        cv_.notify_all();
      }
    } catch (...) {
      // Sites already read into the batch in progress are discarded with it. Only the exception
      // and done_ are published.
      std::lock_guard<std::mutex> lock(mu_);
      failure_ = std::current_exception();
      done_ = true;
      cv_.notify_all();
    }
  }

  GenotypeStream& stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<StreamSite>> ready_;
  std::vector<std::vector<StreamSite>> spare_;
  std::vector<StreamSite> current_;
  size_t at_ = 0;
  bool stop_ = false, done_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once the members above exist
};

// Reports once at least `every` sites have passed since the last report, for example at 10000,
// 20000 and so on with every = 10000. total is the PLINK site count, and 0 for text inputs.
struct ProgressState {
  Callable cb;
  uint64_t every = 0;
  uint64_t total = 0;
  uint64_t last = 0;
  bool on() const { return cb && every > 0; }
  void seen(uint64_t n) {
    if (on() && n - last >= every) {
      Progress(cb, every, total).call(n);
      last = n;
    }
  }
};

}  // namespace

ConvertStats convert_genotypes(const ConvertArgs& a) {
  // These range checks run before any file is looked at.
  check_range(a.maf, 0.5, "maf must be within [0, 0.5]");
  check_range(a.geno, 1.0, "geno must be within [0, 1]");
  check_range(a.het, 0.5, "het must be within [0, 0.5]");
  // The model is compared trimmed and lower-cased, so " DOM " is accepted.
  const std::string model = text::ascii_lower(text::trim(a.model));
  if (model != "add" && model != "dom" && model != "rec" && model != "het") {
    fail(ErrKind::Value, "model must be one of: add, dom, rec, het");
  }
  ConvertSettings cs;
  cs.maf = static_cast<float>(a.maf);
  cs.geno = static_cast<float>(a.geno);
  cs.het = static_cast<float>(a.het);
  cs.impute = a.impute;
  cs.het_filter = model != "add";
  cs.snps_only = a.snps_only;
  const OutFormat fmt = merge_out_fmt(a.out, a.out_fmt);

  InputFiles inputs;
  // Every output file is checked against every input file, and against the other outputs, before
  // any input is opened.
  for (const std::string& f : GenotypeStream::input_files(a.input)) inputs.file(f);
  for (const std::string& f : output_files(fmt, a.out)) refuse_output_over_inputs("out", f, inputs);
  OutputFiles().files("out", output_files(fmt, a.out)).refuse_shared();

  GenotypeStream in = GenotypeStream::open(a.input);
  const SampleSelection sel = gf::select_samples(in.sample_ids(), a.sample_ids, a.sample_indices);
  const bool plink_in = in.kind() == GenotypeStream::Kind::Plink;
  // The allowed characters in an ID depend on whether it will be a VCF tab column or a .fam field.
  gf::check_sample_ids(sel.ids, fmt == OutFormat::Vcf ? gf::SampleIdField::TabColumn : gf::SampleIdField::FamField);

  GenotypeOutput out;
  if (fmt == OutFormat::Plink) {
    std::vector<std::string> fam;
    fam.reserve(sel.size());
    for (size_t k = 0; k < sel.size(); ++k) {
      // A PLINK input keeps the source .fam line of each selected sample. Otherwise FID and IID
      // are both the sample ID.
      fam.push_back(plink_in ? in.fam_lines()[sel.indices[k]] : sel.ids[k] + "\t" + sel.ids[k] + "\t0\t0\t0\t-9");
    }
    out = GenotypeOutput::plink(a.out, fam);
  } else {
    out = GenotypeOutput::vcf(a.out, sel.ids);
  }

  ConvertStats st;
  st.input = a.input;
  st.out_fmt = fmt == OutFormat::Vcf ? "vcf" : "plink";
  st.out = a.out;
  st.n_samples = sel.size();
  // The total is known in advance only for PLINK inputs.
  ProgressState progress{a.progress_callback, a.progress_every, plink_in ? in.sites().size() : 0};

  // Counts a prepared site and writes it, or (with `defer`) lists it for
  // writing by the caller.
  auto consume = [&](const SiteWork& w, std::vector<const EncodedSite*>* defer = nullptr) {
    ++st.n_sites_seen;
    progress.seen(st.n_sites_seen);
    switch (w.outcome) {
      case Outcome::Written:
        if (defer) {
          defer->push_back(&w.encoded);
        } else {
          out.write(w.encoded);
        }
        ++st.n_sites_written;
        break;
      case Outcome::Multiallelic: ++st.n_sites_dropped_multiallelic; break;
      case Outcome::NonSnp: ++st.n_sites_dropped_non_snp; break;
      case Outcome::Filtered: break;
    }
  };

  // Every sample of a PLINK input without imputation: the row filter needs
  // only the row's code counts, and the output is written from the codes.
  const bool packed_route = plink_in && sel.whole && !cs.impute;
  auto prepare_packed = [&](SiteWork& w, uint64_t i) {
    // This copy is cleaned and possibly swapped. The input's .bim record stays unchanged.
    SiteRecord site = in.sites()[i];
    w.outcome = convert_site_alleles(site.ref_allele, site.alt_allele, cs.snps_only);
    if (w.outcome != Outcome::Written) return;
    const std::span<const uint8_t> row = in.bed_row(i);
    const uint64_t n = sel.size();
    const gf::BedCodeCounts c = gf::count_bed_row_codes(row, n);
    // For example, with n = 10, 2 missing, 3 het and 1 hom-alt: obs = 8, and the ALT dosage is 3 +
    // 2 × 1 = 5. The het count is passed only when het filtering is on.
    const uint64_t obs = n - c.n_missing;
    const gf::RowFilterDecision d =
        gf::qc_filter_row_counts(n, obs, cs.het_filter ? c.n_het : 0, static_cast<double>(c.n_het + 2 * c.n_hom_alt),
                                 cs.het_filter, cs.maf, cs.geno, cs.het);
    if (!d.keep) {
      w.outcome = Outcome::Filtered;
      return;
    }
    // flip swaps the allele labels here, and encode_packed exchanges the 00 and 11 codes, so
    // genotypes stay consistent with the swapped labels.
    if (d.flip) std::swap(site.ref_allele, site.alt_allele);
    out.encode_packed(w.encoded, site.chrom, site.pos, site.ref_allele, site.alt_allele, row, d.flip);
  };

  // On this route one SiteWork is reused for every site.
  if (packed_route && a.threads < 2) {
    SiteWork w;
    for (uint64_t i = 0; i < in.sites().size(); ++i) {
      prepare_packed(w, i);
      consume(w);
    }
  } else if (plink_in && a.threads >= 2) {
    // Blocks of sites are prepared on the pool one block ahead of the
    // caller, which writes the previous block meanwhile.
    const Parallel pool = Parallel::per_call(a.threads);
    const uint64_t k = sel.size();
    // Aims at about 2^24 samples × sites per block, capped at 4096 sites and never below 1. For
    // example, k = 10000 gives 16777216 / 10000 = 1677 sites, and k = 1000 gives 4096.
    const uint64_t block = k > 16777216 ? 1 : std::min<uint64_t>(4096, 16777216 / std::max<uint64_t>(k, 1));
    const uint64_t m = in.sites().size();
    std::vector<SiteWork> work[2];
    // The two buffers are double-buffered. They hold at least one entry even when m is 0.
    for (auto& w : work) w.resize(std::min(block, std::max<uint64_t>(m, 1)));
    // The table is built once, and every block reads it.
    const auto table = bedmath::raw_dosage_table_f32(false);
    auto prepare_block = [&](std::vector<SiteWork>& wk, uint64_t first, uint64_t count) {
      // The grain size is 16 sites. Each site writes only its own wk[i], so the iterations share
      // no mutable state.
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, 16), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t i = r.begin(); i != r.end(); ++i) {
          if (packed_route) {
            prepare_packed(wk[i], first + i);
          } else {
            // Subset or imputed PLINK rows are decoded to floats and take the same path as text
            // inputs.
            prepare_site(wk[i], in.sites()[first + i], cs, out, [&](SiteWork& w) {
              w.row.resize(k);
              bedmath::decode_selected_row_f32(in.bed_row(first + i), sel, table, w.row);
            });
          }
        }
      });
    };
    tbb::task_group ahead;
    // Waits for the block being prepared, also when the caller's writing fails.
    struct Join {
      const Parallel& pool;
      tbb::task_group& group;
      bool running = false;
      // running is cleared before waiting, so a second wait() or the destructor does not wait
      // twice.
      void wait() {
        if (running) {
          running = false;
          pool.run([&] { group.wait(); });
        }
      }
      // The ahead task captures locals by reference. Waiting during unwinding keeps it from
      // touching them after they are destroyed, and errors from that wait are dropped there.
      ~Join() {
        try {
          wait();
        } catch (...) {
        }
      }
    } join{pool, ahead};
    std::vector<const EncodedSite*> written;
    // Block 0 is prepared into work[0] before the loop writes anything.
    if (m > 0) pool.run([&] { prepare_block(work[0], 0, std::min(block, m)); });
    // b alternates between 0 and 1. Block b is written from work[b] while the next block is
    // prepared into work[b ^ 1].
    for (uint64_t first = 0, b = 0; first < m; first += block, b ^= 1) {
      const uint64_t count = std::min(block, m - first);
      const uint64_t next = first + count;
      if (next < m) {
        join.running = true;
        std::vector<SiteWork>* dst = &work[b ^ 1];
        // dst and next are captured by value because they change every iteration. The task is
        // launched through pool.run, and ahead.run queues it without waiting.
        pool.run([&] { ahead.run([&, dst, next] { prepare_block(*dst, next, std::min(block, m - next)); }); });
      }
      written.clear();
      // The deferred pointers refer to work[b], which the ahead task never touches because it
      // fills only work[b ^ 1].
      for (uint64_t i = 0; i < count; ++i) consume(work[b][i], &written);
      out.write_many(written);
      // The next block must be complete before the next iteration reads work[b ^ 1] and then
      // refills work[b].
      join.wait();
    }
  } else {
    // Text inputs read a batch ahead on a second thread when threads >= 2.
    std::optional<ReadAhead> ahead;
    // A PLINK input with fewer than two threads that misses the packed route also lands in this
    // branch, reading through in.next.
    if (!plink_in && a.threads >= 2) ahead.emplace(in);
    StreamSite site;
    SiteWork w;
    while (ahead ? ahead->next(site) : in.next(site)) {
      // site.site is moved out, but site.values is still read by the fill callback during this
      // call, and the next call to next refills both.
      prepare_site(w, std::move(site.site), cs, out, [&](SiteWork& sw) { select_columns(sw, site.values, sel); });
      consume(w);
    }
  }
  // This call is made whenever progress is on, even if the last site was just reported.
  if (progress.on()) Progress(progress.cb, progress.every, progress.total).call(st.n_sites_seen);
  // Any exception thrown before this point leaves out unfinished, so its temporaries are removed
  // and the targets stay as they were.
  out.finish();
  return st;
}

}  // namespace kp::gmerge
