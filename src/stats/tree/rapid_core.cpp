// The rapid lower-triangular NJ core: short sorted partner lists per node,
// a heap of later partners per node, a heap of row bounds that decides which
// rows are examined, and exact rechecks between the search and the join
// (schedules of full scans, strict, batch and chain passes, a replay in the
// low-memory modes, an adaptive boost). Four modes set the defaults.
//
// Node ids are arena indices: leaves 0..n-1, the k-th join makes n+k, so the
// active list stays ascending and a new node's store row is written once,
// contiguously, at its join.

#include <algorithm>
#include <array>
#include <cmath>
#include <queue>

#include "core/text/text.hpp"
#include "stats/tree/lower_tri.hpp"
#include "stats/tree/nj_internal.hpp"
#include "stats/tree/rapid.hpp"

namespace kp::tree {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Reads down a store column miss the cache: they are asked for this many
// steps early.
constexpr size_t kAhead = 16;
// The same for long column walks.
constexpr size_t kAheadFar = 40;
// Store reads below which a loop stays on the calling thread.
constexpr size_t kParallelReads = 16384;

uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > kU64Max / a ? kU64Max : a * b; }

enum class Mode { Fast = 0, Lowmem = 1, Hybrid = 2, Accurate = 3 };
const char* const kModeNames[] = {"fast", "lowmem", "hybrid", "accurate"};

struct Settings {
  Mode mode{Mode::Fast};
  uint64_t row_k{64}, pop_mult{4}, min_refresh{16};
  std::optional<uint64_t> unrefreshed;
  uint64_t batch_rows{8}, new_window{0}, extra_cap{0}, strict_steps{2}, chain_steps{8};
  std::optional<uint64_t> verify_every;
  uint64_t verify_hi{0}, verify_mid{0}, verify_low{0}, hi_active{16}, mid_active{8};
  uint64_t replay_rows{0}, replay_every{0};
  bool dynamic{false};
  uint64_t max_boost{1};
  uint64_t global_rows{0}, local_every{0}, boot_rounds{0}, boot_every{0};
  bool recheck_fullscan{false};
  uint64_t recheck_active{16};
  bool profile{false};
};

Mode mode_from_setting() {
  const std::optional<std::string> raw = env_value("KELPRA_RAPID_CORE_MODE");
  if (!raw) return Mode::Fast;
  const std::string s = text::ascii_lower(text::trim(*raw));
  if (s == "lowmem") return Mode::Lowmem;
  if (s == "hybrid") return Mode::Hybrid;
  if (s == "accurate") return Mode::Accurate;
  return Mode::Fast;
}

Settings read_settings(uint64_t n) {
  Settings s;
  s.mode = mode_from_setting();
  const auto mi = static_cast<size_t>(s.mode);
  auto pick = [&](const char* key, std::array<uint64_t, 4> defs) {
    return tree_env_opt_u64(key).value_or(defs[mi]);
  };
  auto pick_bool = [&](const char* key, std::array<bool, 4> defs) { return tree_env_bool(key, defs[mi]); };
  s.row_k = std::max<uint64_t>(8, pick("KELPRA_RAPID_CORE_ROW_K", {64, 48, 64, 128}));
  s.pop_mult = std::max<uint64_t>(1, pick("KELPRA_RAPID_POP_MULT", {4, 4, 4, 8}));
  s.min_refresh = std::max<uint64_t>(1, pick("KELPRA_RAPID_MIN_REFRESH", {16, 16, 16, 32}));
  s.unrefreshed = tree_env_opt_u64("KELPRA_RAPID_UNREFRESHED");
  s.batch_rows = pick("KELPRA_RAPID_BATCH_ROWS", {8, 12, 16, 24});
  s.new_window = pick("KELPRA_RAPID_NEW_WINDOW", {0, 256, 256, 0});
  s.extra_cap = pick("KELPRA_RAPID_EXTRA_CAP", {0, 64, 64, 0});
  s.strict_steps = pick("KELPRA_RAPID_STRICT_STEPS", {2, 6, 8, 8});
  s.chain_steps = pick("KELPRA_RAPID_CHAIN_STEPS", {8, 12, 16, 16});
  s.verify_every = tree_env_opt_u64("KELPRA_RAPID_VERIFY_EVERY");
  s.verify_hi = pick("KELPRA_RAPID_VERIFY_HI", {0, 0, 32, 16});
  s.verify_mid = pick("KELPRA_RAPID_VERIFY_MID", {0, 0, 64, 64});
  s.verify_low = pick("KELPRA_RAPID_VERIFY_LOW", {0, 0, 0, 0});
  const uint64_t hi = std::max<uint64_t>(16, sat_mul(3, n) / 4), mid = std::max<uint64_t>(8, n / 3);
  s.hi_active = pick("KELPRA_RAPID_HI_ACTIVE", {hi, hi, hi, hi});
  s.mid_active = pick("KELPRA_RAPID_MID_ACTIVE", {mid, mid, mid, mid});
  s.replay_rows = pick("KELPRA_RAPID_HYBRID_REPLAY_ROWS", {0, 48, 64, 0});
  s.replay_every = pick("KELPRA_RAPID_HYBRID_REPLAY_EVERY", {0, 8, 8, 0});
  s.dynamic = pick_bool("KELPRA_RAPID_DYNAMIC_RECHECK", {false, true, true, false});
  s.max_boost = std::max<uint64_t>(1, pick("KELPRA_RAPID_DYNAMIC_MAX_BOOST", {1, 3, 4, 1}));
  s.global_rows = pick("KELPRA_RAPID_LOWMEM_GLOBAL_ROWS", {0, 4, 4, 0});
  s.local_every = pick("KELPRA_RAPID_LOWMEM_LOCAL_EVERY", {0, 2, 4, 0});
  s.boot_rounds = pick("KELPRA_RAPID_ACCURATE_BOOTSTRAP_ROUNDS", {0, 0, 0, 96});
  s.boot_every = pick("KELPRA_RAPID_ACCURATE_BOOTSTRAP_EVERY", {0, 0, 0, 8});
  s.recheck_fullscan = pick_bool("KELPRA_RAPID_ACCURATE_RECHECK_FULLSCAN", {false, false, false, true});
  const uint64_t ra = std::max<uint64_t>(16, n / 2);
  s.recheck_active = pick("KELPRA_RAPID_ACCURATE_RECHECK_ACTIVE", {ra, ra, ra, ra});
  s.profile = tree_env_bool("KELPRA_RAPID_CORE_PROFILE", false);
  return s;
}

// Counters of the profile line, in its order after the settings.
struct Profile {
  uint64_t row_builds{0}, row_seed_items{0}, refresh_calls{0}, eval_calls{0}, stale_promotions{0},
      strict_rechecks{0}, strict_updates{0}, strict_batch_rows{0}, chain_eval_steps{0}, chain_mutual{0},
      hybrid_replays{0}, hybrid_replay_rows{0}, mode_fullscan{0}, heap_pops{0}, inactive_skips{0}, token_skips{0},
      seen_skips{0}, lb_breaks{0}, popcap_breaks{0}, fullscan_fallback{0}, fullscan_verify{0};
};

std::string profile_line(const Settings& s, const Profile& p) {
  std::string line = "rapid-core profile: mode=";
  line += kModeNames[static_cast<size_t>(s.mode)];
  auto field = [&](const char* name, uint64_t v) {
    line += ", ";
    line += name;
    line += '=';
    line += std::to_string(v);
  };
  field("row_k", s.row_k);
  field("pop_mult", s.pop_mult);
  field("min_refresh", s.min_refresh);
  field("batch_rows", s.batch_rows);
  field("new_window", s.new_window);
  field("extra_cap", s.extra_cap);
  field("strict_steps", s.strict_steps);
  field("chain_steps", s.chain_steps);
  field("row_builds", p.row_builds);
  field("row_seed_items", p.row_seed_items);
  field("refresh_calls", p.refresh_calls);
  field("eval_calls", p.eval_calls);
  field("stale_promotions", p.stale_promotions);
  field("strict_rechecks", p.strict_rechecks);
  field("strict_updates", p.strict_updates);
  field("strict_batch_rows", p.strict_batch_rows);
  field("chain_eval_steps", p.chain_eval_steps);
  field("chain_mutual", p.chain_mutual);
  field("hybrid_replays", p.hybrid_replays);
  field("hybrid_replay_rows", p.hybrid_replay_rows);
  field("mode_fullscan", p.mode_fullscan);
  field("heap_pops", p.heap_pops);
  field("inactive_skips", p.inactive_skips);
  field("token_skips", p.token_skips);
  field("seen_skips", p.seen_skips);
  field("lb_breaks", p.lb_breaks);
  field("popcap_breaks", p.popcap_breaks);
  field("fullscan_fallback", p.fullscan_fallback);
  field("fullscan_verify", p.fullscan_verify);
  line.push_back('\n');
  return line;
}

// A partner with the distance to it (fixed while both nodes exist).
struct Cand {
  double d;
  size_t y;
};
// Ascending by (distance in the f64 total order, id).
struct CandLess {
  bool operator()(const Cand& a, const Cand& b) const {
    const int64_t ka = f64_total_key(a.d), kb = f64_total_key(b.d);
    return ka < kb || (ka == kb && a.y < b.y);
  }
};
constexpr CandLess cand_less{};
// Heap comparator of the later-partner heaps: the top is the smallest
// distance, ties the larger id (a leaves after b).
struct ExtraLater {
  bool operator()(const Cand& a, const Cand& b) const {
    const int64_t ka = f64_total_key(a.d), kb = f64_total_key(b.d);
    return ka > kb || (ka == kb && a.y < b.y);
  }
};
constexpr ExtraLater extra_later{};

// The K smallest finite (distance, id) offered, by CandLess: the buffer is
// cut back to K whenever it reaches `cap` (above K), and later candidates
// that cannot enter are skipped.
class Nearest {
 public:
  Nearest(size_t K, size_t cap, std::vector<Cand>& buf) : K_(K), cap_(cap), buf_(buf) { buf_.clear(); }
  void offer(double dv, size_t y) {
    if (!std::isfinite(dv)) return;
    const Cand c{dv, y};
    // Distinct finite values compare the same way as numbers and in the
    // total order; equal ones (or the two zeros) take the full test.
    if (full_ && (dv > worst_.d || (!(dv < worst_.d) && !cand_less(c, worst_)))) return;
    buf_.push_back(c);
    if (buf_.size() >= cap_) {
      cut();
      worst_ = buf_[K_ - 1];
    }
  }
  // Sorts the kept candidates; true when more than K were offered.
  bool finish() {
    if (buf_.size() > K_) cut();
    std::sort(buf_.begin(), buf_.end(), cand_less);
    return full_;
  }

 private:
  void cut() {
    std::nth_element(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(K_ - 1), buf_.end(), cand_less);
    buf_.resize(K_);
    full_ = true;
  }
  size_t K_, cap_;
  std::vector<Cand>& buf_;
  bool full_{false};
  Cand worst_{0.0, 0};
};

// A pair as the passes compare them: Q, then first id, then second id; a
// NaN Q never replaces.
struct Best {
  double q;
  size_t first, second;
};
inline bool better(const Best& c, const Best& b) {
  if (c.q < b.q) return true;
  if (!(c.q == b.q)) return false;
  return c.first < b.first || (c.first == b.first && c.second < b.second);
}

class RapidCore {
 public:
  RapidCore(LowerTriDistances& d, size_t n, const Settings& s, const TreePool& pool)
      : d_(d), n_(n), C_(2 * n - 1), s_(s), pool_(pool) {}

  std::string run(std::vector<std::string>& labels) {
    arena_.reserve(C_);
    for (size_t i = 0; i < n_; ++i) arena_.push_back(NjNode::make_leaf(std::move(labels[i])));
    active_.resize(n_);
    for (size_t i = 0; i < n_; ++i) active_[i] = i;
    mask_.assign(C_, 0);
    for (size_t i = 0; i < n_; ++i) mask_[i] = 1;
    R_ = lt_row_sums(active_, d_, pool_);
    list_leaves();
    rows_.resize(C_);
    part_epoch_.assign(C_, 0);
    part_.assign(C_, LtPartner{kNoNode, kInf});
    eager_ = s_.new_window == 0;
    complete_ = eager_ && s_.extra_cap == 0;
    new_nodes_.reserve(n_);
    for (size_t a = 0; a < n_; ++a) {
      rows_[a].key = -kInf;
      rows_[a].version = 1;
      heap_.push({-kInf, a, 0, 1});
    }
    while (active_.size() > 2) iteration();
    size_t root;
    if (active_.size() == 2) {
      const size_t a = active_[0], b = active_[1];
      const double dab = d_.at(a, b);
      const double h = std::isfinite(dab) ? std::max(dab, 0.0) * 0.5 : 0.0;
      root = arena_.size();
      arena_.push_back(NjNode::make_join(a, b, h, h));
    } else {
      root = active_[0];
    }
    std::string out;
    out.reserve(n_ * 24);
    write_newick(out, root, arena_);
    out.push_back(';');
    if (s_.profile) write_stderr_line(profile_line(s_, prof_));
    return out;
  }

 private:
  bool live(size_t y) const { return y < C_ && mask_[y]; }

  double dist(size_t x, size_t y) const { return d_.at(x, y); }

  // ------------------------------------------------------------ rows

  // The K nearest active partners of x with a finite distance, by
  // (distance, id), ascending; true when more than K had one.
  bool build_row(size_t x, size_t m, std::vector<Cand>& out) const {
    size_t K = std::min<size_t>(m - 1, s_.row_k);
    if (K == 0) K = 1;
    out.clear();
    if (x < n_ && pre_k_ != 0 && from_leaf_list(x, K, out)) {
      const bool more = out.size() > K || pre_trunc_[x];
      if (out.size() > K) {
        std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(K - 1), out.end(), cand_less);
        out.resize(K);
      }
      std::sort(out.begin(), out.end(), cand_less);
      return more;
    }
    Nearest near(K, std::min<size_t>(2 * K + 8, std::max<size_t>(m, K + 1)), out);
    const double* rowx = d_.row(x);
    const double* v = d_.values.get();
    const size_t m_act = active_.size();
    for (size_t p = 0; p < m_act; ++p) {
      if (p + kAheadFar < m_act && active_[p + kAheadFar] > x)
        __builtin_prefetch(v + LowerTriDistances::tri(active_[p + kAheadFar]) + x);
      const size_t y = active_[p];
      if (y == x) continue;
      near.offer(y < x ? rowx[y] : v[LowerTriDistances::tri(y) + x], y);
    }
    return near.finish();
  }

  // A leaf's candidates from its list over all leaves: the listed partners
  // still active, then the active new nodes. Everything off the list is at
  // least as far as its last entry, so while more than K listed partners
  // remain (or the list held every leaf), the K nearest are among these and
  // more than K exist exactly when the list was cut or more than K are here.
  bool from_leaf_list(size_t x, size_t K, std::vector<Cand>& out) const {
    const Cand* pre = pre_.data() + x * pre_k_;
    for (size_t k = 0; k < pre_len_[x]; ++k)
      if (mask_[pre[k].y]) out.push_back(pre[k]);
    if (pre_trunc_[x] && out.size() <= K) {
      out.clear();
      return false;
    }
    const double* v = d_.values.get();
    const size_t first = static_cast<size_t>(std::lower_bound(active_.begin(), active_.end(), n_) - active_.begin());
    for (size_t p = first; p < active_.size(); ++p) {
      if (p + kAhead < active_.size()) __builtin_prefetch(v + LowerTriDistances::tri(active_[p + kAhead]) + x);
      const size_t y = active_[p];
      const double dv = v[LowerTriDistances::tri(y) + x];
      if (std::isfinite(dv)) out.push_back({dv, y});
    }
    return true;
  }

  // Every leaf's nearest leaves (up to about twice the row length). A task
  // takes a block of kLeafBlock leaves: each leaf is offered its own row
  // first, then the later leaves in id order, read as one short run of
  // each later row (the block's columns) instead of one column at a time.
  void list_leaves() {
    const size_t K = std::max<size_t>(1, std::min<size_t>(n_ - 1, s_.row_k));
    if (n_ < 64 || K > n_ / 4) return;
    pre_k_ = 2 * K + 16;
    pre_.resize(n_ * pre_k_);
    pre_len_.assign(n_, 0);
    pre_trunc_.assign(n_, 0);
    constexpr size_t kLeafBlock = 32;
    pool_.for_range((n_ + kLeafBlock - 1) / kLeafBlock, [&](size_t b, size_t e) {
      std::vector<std::vector<Cand>> bufs(kLeafBlock);
      std::vector<Nearest> near;
      near.reserve(kLeafBlock);
      for (size_t blk = b; blk < e; ++blk) {
        const size_t x0 = blk * kLeafBlock, x1 = std::min(n_, x0 + kLeafBlock);
        near.clear();
        for (size_t x = x0; x < x1; ++x) {
          near.emplace_back(pre_k_, 2 * pre_k_ + 8, bufs[x - x0]);
          const double* rowx = d_.row(x);
          for (size_t y = 0; y < x; ++y) near.back().offer(rowx[y], y);
        }
        for (size_t y = x0 + 1; y < n_; ++y) {
          if (y + kAhead < n_) {
            // The next rows' runs start at unrelated places: ask for them.
            const char* f = reinterpret_cast<const char*>(d_.row(y + kAhead) + x0);
            for (size_t c = 0; c <= kLeafBlock * sizeof(double); c += 64) __builtin_prefetch(f + c);
          }
          const double* rowy = d_.row(y);
          const size_t stop = std::min(x1, y);
          for (size_t x = x0; x < stop; ++x) near[x - x0].offer(rowy[x], y);
        }
        for (size_t x = x0; x < x1; ++x) {
          const std::vector<Cand>& buf = bufs[x - x0];
          pre_trunc_[x] = near[x - x0].finish() ? 1 : 0;
          pre_len_[x] = static_cast<uint32_t>(buf.size());
          std::copy(buf.begin(), buf.end(), pre_.begin() + static_cast<std::ptrdiff_t>(x * pre_k_));
        }
      }
    });
  }

  void refresh(size_t x, size_t m, uint64_t W, uint64_t E) {
    const size_t N = new_nodes_.size();
    if (!rows_[x].built) {
      rows_[x].truncated = build_row(x, m, buf_) ? 1 : 0;
      rows_[x].list.assign(buf_.begin(), buf_.end());
      rows_[x].list.shrink_to_fit();
      if (x < n_ && ++leaves_built_ == n_) release_leaf_lists();
      rows_[x].built = 1;
      rows_[x].cursor = 0;
      rows_[x].seen_new = W > N ? 0 : N - W;
      rows_[x].extra.clear();
      ++prof_.row_builds;
      prof_.row_seed_items += rows_[x].list.size();
      return;
    }
    std::vector<Cand>& h = rows_[x].extra;
    size_t start = std::min<size_t>(rows_[x].seen_new, N);
    if (W != 0) start = std::max<size_t>(start, W > N ? 0 : N - W);
    if (start >= N) return;
    const size_t before = h.size();
    // Independent loads down the store's column x, then the heap work.
    // Without a cap, entries of joined nodes can never show, so they are
    // not offered at all; the others are listed first, so that each load
    // is asked for a fixed number of reads ahead.
    const double* v = d_.values.get();
    later_.clear();
    for (size_t t = start; t < N; ++t) {
      const size_t y = new_nodes_[t];
      if (y != x && (!complete_ || mask_[y])) later_.push_back(y);
    }
    const size_t count = later_.size();
    for (size_t i = 0; i < count; ++i) {
      if (i == 0)
        for (size_t f = 0; f < std::min(count, kAhead); ++f)
          if (later_[f] > x) __builtin_prefetch(v + LowerTriDistances::tri(later_[f]) + x);
      if (i + kAhead < count && later_[i + kAhead] > x)
        __builtin_prefetch(v + LowerTriDistances::tri(later_[i + kAhead]) + x);
      const size_t y = later_[i];
      const double dv = y > x ? v[LowerTriDistances::tri(y) + x] : dist(x, y);
      if (!std::isfinite(dv)) continue;
      h.push_back({dv, y});
    }
    rows_[x].seen_new = N;
    // With a window, or on a row that gained entries, the heap is restored
    // and the cap applied.
    if (!eager_ || h.size() != before) offer_done(h, rows_[x].extra_kept, before, E);
  }

  // Drops the entries of inactive nodes, giving memory back when most go.
  void drop_joined(std::vector<Cand>& v) const {
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Cand& c) { return !live(c.y); }), v.end());
    if (v.capacity() > 64 && v.size() < v.capacity() / 4) v.shrink_to_fit();
  }

  // Restores the heap after entries were appended past `before`, drops the
  // entries of joined nodes when the heap has no cap and has grown, and
  // applies the cap.
  void offer_done(std::vector<Cand>& h, uint32_t& kept, size_t before, uint64_t E) {
    const bool sift = h.size() - before < before / 8;
    if (sift)
      for (size_t k = before + 1; k <= h.size(); ++k) std::push_heap(h.begin(), h.begin() + k, extra_later);
    if (E == 0 && h.size() > 64 + 2 * kept) {
      // Without a cap, entries of joined nodes only ever surface to be
      // dropped, so dropping them now changes nothing the row shows. Once
      // the heap has twice as many entries as the last sweep kept, sweep.
      drop_joined(h);
      kept = static_cast<uint32_t>(h.size());
      std::make_heap(h.begin(), h.end(), extra_later);
    } else if (!sift && h.size() != before) {
      // Entries are distinct (each new node is offered once), so the yield
      // order does not depend on how the heap was laid out.
      std::make_heap(h.begin(), h.end(), extra_later);
    }
    if (E != 0 && h.size() > E) {
      std::vector<Cand> keep;
      keep.reserve(E);
      for (uint64_t k = 0; k < E; ++k) {
        std::pop_heap(h.begin(), h.end(), extra_later);
        keep.push_back(h.back());
        h.pop_back();
      }
      // In leaving order, which is already a valid heap layout.
      h.swap(keep);
    }
  }

  double lower_bound(size_t x, double mm, double max_r) {
    const std::vector<Cand>& L = rows_[x].list;
    size_t c = std::min<size_t>(rows_[x].cursor, L.size());
    while (c < L.size() && (L[c].y == x || !live(L[c].y))) ++c;
    rows_[x].cursor = c;
    double dmin = c < L.size() && std::isfinite(L[c].d) ? L[c].d : kInf;
    std::vector<Cand>& h = rows_[x].extra;
    while (!h.empty()) {
      const Cand& t = h.front();
      if (t.y != x && live(t.y)) {
        dmin = std::isnan(dmin) ? t.d : std::min(dmin, t.d);
        break;
      }
      std::pop_heap(h.begin(), h.end(), extra_later);
      h.pop_back();
    }
    return std::isfinite(dmin) ? mm * dmin - R_[x] - max_r : kInf;
  }

  void push_entry(size_t x, double key) {
    rows_[x].key = key;
    ++rows_[x].version;
    heap_.push({key, x, epoch_, rows_[x].version});
  }

  void evaluate(size_t x, size_t m, double mm, double max_r, uint64_t W, uint64_t E) {
    refresh(x, m, W, E);
    const double lb = lower_bound(x, mm, max_r);
    double qr = kInf;
    size_t pr = x;
    if (std::isfinite(lb)) {
      const double rx = R_[x];
      const std::vector<Cand>& L = rows_[x].list;
      for (size_t c = rows_[x].cursor; c < L.size(); ++c) {
        const size_t y = L[c].y;
        if (y == x || !live(y) || !std::isfinite(L[c].d)) continue;
        const double s = L[c].d * mm - rx;
        if (s - max_r >= qr) break;
        const double q = s - R_[y];
        if (q < qr || (q == qr && y < pr)) {
          qr = q;
          pr = y;
        }
      }
      std::vector<Cand>& h = rows_[x].extra;
      auto consider = [&](const Cand& t) {
        // The stored distance, which the heap entry carries unchanged.
        if (!std::isfinite(t.d)) return;
        const double q = t.d * mm - rx - R_[t.y];
        if (q < qr || (q == qr && t.y < pr)) {
          qr = q;
          pr = t.y;
        }
      };
      if (s_.extra_cap == 0) {
        // Without a cap, entries of joined nodes never show, so the heap is
        // walked in leaving order through a small queue of positions
        // instead of popping and pushing back what was looked at.
        walk_.clear();
        auto later = [&](size_t i, size_t j) { return extra_later(h[i], h[j]); };
        if (!h.empty()) walk_.push_back(0);
        while (!walk_.empty()) {
          std::pop_heap(walk_.begin(), walk_.end(), later);
          const size_t i = walk_.back();
          walk_.pop_back();
          const Cand t = h[i];
          if (t.y != x && live(t.y)) {
            if (t.d * mm - rx - max_r >= qr) break;
            consider(t);
          }
          for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < h.size(); ++c) {
            walk_.push_back(c);
            std::push_heap(walk_.begin(), walk_.end(), later);
          }
        }
      } else {
        aside_.clear();
        while (!h.empty()) {
          const Cand t = h.front();
          if (t.y == x || !live(t.y)) {
            std::pop_heap(h.begin(), h.end(), extra_later);
            h.pop_back();
            continue;
          }
          if (t.d * mm - rx - max_r >= qr) break;
          std::pop_heap(h.begin(), h.end(), extra_later);
          h.pop_back();
          aside_.push_back(t);
          consider(t);
        }
        for (const Cand& t : aside_) {
          h.push_back(t);
          std::push_heap(h.begin(), h.end(), extra_later);
        }
      }
    }
    rows_[x].eval_epoch = epoch_;
    push_entry(x, std::isfinite(lb) ? lb : kInf);
    evaluated_.push_back(x);
    if (qr < best_.q || (qr == best_.q && (x < best_.first || (x == best_.first && pr < best_.second))))
      best_ = {qr, x, pr};
  }

  // ------------------------------------------------------------ exact searches

  LtPartner partner(size_t x) {
    if (part_epoch_[x] != epoch_) {
      if (!candidate_partner(x, part_[x])) part_[x] = lt_row_best_partner(x, active_, d_, R_.data(), mf_);
      part_epoch_[x] = epoch_;
    }
    return part_[x];
  }

  // The exact best partner of x from its own candidates, when they provably
  // hold it: without a window or a cap, a built row's list, later-partner
  // heap and set-aside nodes cover every active partner except those that
  // were farther than the list's last entry when it was built, and each of
  // those has Q >= (m-2)*d_last - r_x - max_r (the rounded operations are
  // monotone). A best below that bound is the full scan's answer, ties
  // included; otherwise the caller scans.
  bool candidate_partner(size_t x, LtPartner& out) const {
    if (!complete_ || !rows_[x].built) return false;
    const double mm = mf_ - 2.0, rx = R_[x];
    size_t bj = kNoNode;
    double bq = kInf;
    auto offer = [&](const Cand& c) {
      if (c.y == x || !live(c.y)) return;
      const double q = c.d * mm - rx - R_[c.y];
      if (q < bq || (q == bq && c.y < bj)) {
        bq = q;
        bj = c.y;
      }
    };
    const std::vector<Cand>& L = rows_[x].list;
    for (size_t c = std::min<size_t>(rows_[x].cursor, L.size()); c < L.size(); ++c) offer(L[c]);
    for (const Cand& c : rows_[x].extra) offer(c);
    // Nodes made since the row's last refresh, read from their store rows.
    const double* v = d_.values.get();
    const size_t N = new_nodes_.size();
    for (size_t t = rows_[x].seen_new; t < N; ++t) {
      if (t + kAhead < N) __builtin_prefetch(v + LowerTriDistances::tri(new_nodes_[t + kAhead]) + x);
      const size_t y = new_nodes_[t];
      if (mask_[y]) offer({v[LowerTriDistances::tri(y) + x], y});
    }
    if (!std::isfinite(bq)) return false;
    if (rows_[x].truncated && !(bq < L.back().d * mm - rx - max_r_)) return false;
    out = {bj, bq};
    return true;
  }

  // Best partners of distinct rows. Rows whose own candidates settle it are
  // done here; the full row scans go to the pool when there are enough of
  // them to pay for the hand-off.
  void partners_of(const std::vector<size_t>& rows, size_t count) {
    scan_rows_.clear();
    for (size_t r = 0; r < count; ++r) {
      const size_t x = rows[r];
      if (!live(x) || part_epoch_[x] == epoch_) continue;
      if (candidate_partner(x, part_[x]))
        part_epoch_[x] = epoch_;
      else
        scan_rows_.push_back(x);
    }
    auto scan = [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        const size_t x = scan_rows_[r];
        part_[x] = lt_row_best_partner(x, active_, d_, R_.data(), mf_);
        part_epoch_[x] = epoch_;
      }
    };
    if (scan_rows_.size() * active_.size() >= kParallelReads)
      pool_.for_range(scan_rows_.size(), scan);
    else
      scan(0, scan_rows_.size());
  }

  Best full_scan() {
    const LtPair p = lt_min_q_pair(mf_, active_, d_, R_.data(), pool_);
    return {p.q, p.first, p.second};
  }

  // Ascending by recorded key in the f64 total order, ties to the smaller id.
  void sort_rows_by_key(std::vector<size_t>& rows) const {
    std::sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
      const int64_t ka = f64_total_key(rows_[a].key), kb = f64_total_key(rows_[b].key);
      return ka < kb || (ka == kb && a < b);
    });
  }

  std::vector<size_t> rows_with_best() const {
    std::vector<size_t> rows = evaluated_;
    for (const size_t id : {best_.first, best_.second})
      if (std::find(rows.begin(), rows.end(), id) == rows.end()) rows.push_back(id);
    return rows;
  }

  // ------------------------------------------------------------ one join

  void iteration() {
    const size_t m = active_.size();
    mf_ = static_cast<double>(m);
    const double mm = mf_ - 2.0;
    const uint64_t boost = s_.dynamic ? std::min<uint64_t>(level_, s_.max_boost - 1) + 1 : 1;
    const uint64_t W = s_.new_window == 0
                           ? 0
                           : std::min(std::max<uint64_t>(sat_mul(2, m), s_.new_window), sat_mul(s_.new_window, boost));
    const uint64_t E = s_.extra_cap == 0 ? 0
                                         : std::min(std::max<uint64_t>(sat_mul(4, s_.row_k), s_.extra_cap),
                                                    sat_mul(s_.extra_cap, boost));
    const uint64_t P = std::min<uint64_t>(sat_mul(16, s_.pop_mult), m);
    uint64_t allow = s_.unrefreshed ? m - std::min<uint64_t>(*s_.unrefreshed, m) : std::min<uint64_t>(s_.min_refresh, m);
    if (++epoch_ == 0) {
      for (Row& r : rows_) r.eval_epoch = 0;
      std::fill(part_epoch_.begin(), part_epoch_.end(), 0);
      epoch_ = 1;
    }
    double max_r = -kInf;
    for (const size_t x : active_)
      if (R_[x] > max_r) max_r = R_[x];
    max_r_ = max_r;
    best_ = {kInf, active_[0], active_[0]};
    evaluated_.clear();

    // Pop phase.
    deferred_.clear();
    uint64_t evals = 0;
    while (!heap_.empty()) {
      const RapidHeapEntry e = heap_.top();
      heap_.pop();
      ++prof_.heap_pops;
      if (!live(e.row)) {
        ++prof_.inactive_skips;
        continue;
      }
      if (e.version != rows_[e.row].version) {
        ++prof_.token_skips;
        continue;
      }
      if (e.epoch != epoch_) {
        double key = e.key;
        if (allow > 0) {
          ++prof_.refresh_calls;
          refresh(e.row, m, W, E);
          key = lower_bound(e.row, mm, max_r);
          --allow;
        } else {
          ++prof_.stale_promotions;
        }
        push_entry(e.row, key);
        continue;
      }
      if (allow == 0 && e.key >= best_.q) {
        ++prof_.lb_breaks;
        deferred_.push_back(e);
        break;
      }
      if (rows_[e.row].eval_epoch == epoch_) {
        ++prof_.seen_skips;
        deferred_.push_back(e);
        continue;
      }
      evaluate(e.row, m, mm, max_r, W, E);
      ++prof_.eval_calls;
      ++evals;
      if (allow > 0 || evals < P || !std::isfinite(best_.q)) continue;
      ++prof_.popcap_breaks;
      break;
    }
    for (const RapidHeapEntry& e : deferred_) heap_.push(e);

    passes(m, boost);
    if (!std::isfinite(best_.q)) fail(ErrKind::Value, "failed to build rapid lower-tri NJ tree: no valid pair found");
    join(m);
  }

  void passes(size_t m, uint64_t boost) {
    const uint64_t it = iter_;
    bool updated = false;
    // 1. Full scan when due, or when the search found nothing.
    const uint64_t V = s_.verify_every ? *s_.verify_every
                       : m >= s_.hi_active ? s_.verify_hi
                       : m >= s_.mid_active ? s_.verify_mid
                                            : s_.verify_low;
    const bool window = s_.mode == Mode::Accurate && s_.boot_every != 0 && it < s_.boot_rounds;
    const bool due = forced_ || (V != 0 && it % V == 0) || (window && it % s_.boot_every == 0);
    const bool finite = std::isfinite(best_.q);
    if (due || !finite) {
      if (due) ++prof_.mode_fullscan;
      if (!finite)
        ++prof_.fullscan_fallback;
      else
        ++prof_.fullscan_verify;
      best_ = full_scan();
      if (s_.dynamic && level_ > 0) --level_;
      forced_ = false;
      return;
    }
    // 2. Strict pass: best partners from the pair outwards.
    if (s_.strict_steps != 0) {
      ++prof_.strict_rechecks;
      std::vector<size_t> rows{best_.first};
      if (best_.second != best_.first) rows.push_back(best_.second);
      Best pb{best_.q, std::min(best_.first, best_.second), std::max(best_.first, best_.second)};
      uint64_t searches = 0;
      for (size_t at = 0; at < rows.size() && searches < s_.strict_steps; ++at) {
        const size_t x = rows[at];
        const LtPartner p = partner(x);
        ++searches;
        if (p.partner == kNoNode || !std::isfinite(p.q)) continue;
        const Best c{p.q, std::min(x, p.partner), std::max(x, p.partner)};
        if (better(c, pb)) pb = c;
        if (std::find(rows.begin(), rows.end(), p.partner) == rows.end()) rows.push_back(p.partner);
      }
      if (better(pb, best_)) {
        ++prof_.strict_updates;
        updated = true;
        best_ = pb;
      }
    }
    // 3. Batch pass over the evaluated rows of lowest key.
    if (s_.batch_rows != 0 && std::isfinite(best_.q) && !evaluated_.empty()) {
      std::vector<size_t> rows = rows_with_best();
      sort_rows_by_key(rows);
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      const size_t c = std::min<size_t>(rows.size(), std::max<uint64_t>(s_.batch_rows, 2));
      prof_.strict_batch_rows += c;
      if (rows.size() >= 2) {
        partners_of(rows, c);
        for (size_t r = 0; r < c; ++r) {
          const size_t x = rows[r];
          const LtPartner p = part_epoch_[x] == epoch_ ? part_[x] : LtPartner{kNoNode, kInf};
          if (p.partner == kNoNode) continue;
          const Best t{p.q, std::min(x, p.partner), std::max(x, p.partner)};
          if (std::isfinite(t.q) && better(t, best_)) {
            best_ = t;
            ++prof_.strict_updates;
            updated = true;
          }
        }
      }
    }
    // 4. Chain pass: best-partner walks from both ends of the pair.
    if (s_.chain_steps != 0 && std::isfinite(best_.q)) {
      for (int walk = 0; walk < 2; ++walk) {
        const size_t start = walk == 0 ? best_.first : best_.second;
        ++prof_.strict_rechecks;
        uint64_t steps = 0;
        Best wb{kInf, kNoNode, kNoNode};
        if (start < C_ && m >= 2 && mask_[start]) {
          size_t cur = start, prev = kNoNode;
          while (steps < s_.chain_steps) {
            const LtPartner p = partner(cur);
            ++steps;
            const size_t j = p.partner;
            if (j == kNoNode || j >= C_ || j == cur || !mask_[j]) break;
            const Best c{p.q, std::min(cur, j), std::max(cur, j)};
            if (better(c, wb)) wb = c;
            if (j == prev) {
              ++prof_.chain_mutual;
              break;
            }
            prev = cur;
            cur = j;
          }
        }
        prof_.chain_eval_steps += steps;
        if (std::isfinite(wb.q) && better(wb, best_)) {
          best_ = wb;
          ++prof_.strict_updates;
          updated = true;
        }
      }
    }
    // 5. Replay of the lowest-key rows (low-memory modes).
    if ((s_.mode == Mode::Lowmem || s_.mode == Mode::Hybrid) && s_.replay_rows != 0 && std::isfinite(best_.q) &&
        (updated || (s_.replay_every != 0 && it % s_.replay_every == 0))) {
      std::vector<size_t> rows = rows_with_best();
      if (s_.global_rows != 0 && updated && (s_.local_every == 0 || it % s_.local_every == 0)) {
        std::vector<size_t> fin;
        for (const size_t x : active_)
          if (std::isfinite(rows_[x].key)) fin.push_back(x);
        sort_rows_by_key(fin);
        uint64_t added = 0;
        for (size_t k = 0; k < fin.size() && added < s_.global_rows; ++k, ++added) rows.push_back(fin[k]);
        for (size_t k = 0; k < active_.size() && added < s_.global_rows; ++k)
          if (!std::isfinite(rows_[active_[k]].key)) {
            rows.push_back(active_[k]);
            ++added;
          }
      }
      sort_rows_by_key(rows);
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      const size_t c = std::min<size_t>(rows.size(), std::max<uint64_t>(sat_mul(s_.replay_rows, boost), 2));
      ++prof_.hybrid_replays;
      prof_.hybrid_replay_rows += c;
      partners_of(rows, c);
      bool any = false;
      RapidPair acc{0, 0, kInf};
      for (size_t r = 0; r < c; ++r) {
        const size_t x = rows[r];
        if (!live(x)) continue;
        const LtPartner p = part_[x];
        if (p.partner == kNoNode || !std::isfinite(p.q)) continue;
        const RapidPair t{std::min(x, p.partner), std::max(x, p.partner), p.q};
        acc = any ? rapid_core_pair_reduce(acc, t) : t;
        any = true;
      }
      if (any) {
        const Best t{acc.q, acc.i, acc.j};
        if (better(t, best_)) {
          best_ = t;
          ++prof_.strict_updates;
        }
      }
    }
    // 6. Accurate mode: an exact scan right after an update.
    if (s_.mode == Mode::Accurate && s_.recheck_fullscan && updated && std::isfinite(best_.q) &&
        m >= s_.recheck_active) {
      ++prof_.fullscan_verify;
      best_ = full_scan();
      updated = false;
    }
    // 7. Boost and the forced scan of the next join.
    if (s_.dynamic) {
      if (updated)
        level_ = std::min<uint64_t>(level_ + 1, s_.max_boost - 1);
      else if (level_ > 0)
        --level_;
    }
    forced_ = s_.mode == Mode::Accurate && updated && m >= s_.recheck_active;
  }

  void join(size_t m) {
    const size_t a = std::min(best_.first, best_.second), b = std::max(best_.first, best_.second);
    const double dab = dist(a, b);
    const double mm = static_cast<double>(m) - 2.0;
    if (mm <= 0.0) fail(ErrKind::Value, "failed to build rapid lower-tri NJ tree: invalid denominator");
    const double la = ((R_[a] - R_[b]) / mm + dab) * 0.5;
    const double lb = dab - la;
    const size_t u = arena_.size();
    if (u >= C_) fail(ErrKind::Value, "node index overflow in rapid lower-tri NJ");
    double* rowu = d_.row(u);
    const double* v = d_.values.get();
    const double* rowa = d_.row(a);
    const double* rowb = d_.row(b);
    const size_t m_act = active_.size();
    // Each active x is independent: its new distance and row sum.
    auto update = [&](size_t b0, size_t e0) {
      for (size_t p = b0; p < e0; ++p) {
        if (p + kAhead < e0) {
          const size_t f = active_[p + kAhead];
          if (f > a) __builtin_prefetch(v + LowerTriDistances::tri(f) + a);
          if (f > b) __builtin_prefetch(v + LowerTriDistances::tri(f) + b);
        }
        const size_t x = active_[p];
        if (x == a || x == b) continue;
        // Ids ascend, so x < u always and row u is written in place.
        const double dax = x < a ? rowa[x] : v[LowerTriDistances::tri(x) + a];
        const double dbx = x < b ? rowb[x] : v[LowerTriDistances::tri(x) + b];
        const double dux = detail::stored_length((dax + dbx - dab) * 0.5);
        rowu[x] = dux;
        R_[x] = ((R_[x] - dax) - dbx) + dux;
      }
    };
    if (2 * m_act >= kParallelReads)
      pool_.for_range(m_act, update);
    else
      update(0, m_act);
    double ru = 0.0;
    for (const size_t x : active_)
      if (x != a && x != b) ru += rowu[x];
    arena_.push_back(NjNode::make_join(a, b, detail::stored_length(la), detail::stored_length(lb)));
    size_t w = 0;
    for (const size_t x : active_)
      if (x != a && x != b) active_[w++] = x;
    active_.resize(w);
    active_.push_back(u);
    R_[u] = ru;
    R_[a] = R_[b] = 0.0;
    mask_[a] = mask_[b] = 0;
    mask_[u] = 1;
    new_nodes_.push_back(u);
    rows_[u].list.clear();
    rows_[u].cursor = 0;
    rows_[u].built = 0;
    rows_[u].seen_new = new_nodes_.size();
    rows_[u].extra.clear();
    rows_[u].eval_epoch = 0;
    rows_[u].key = -kInf;
    rows_[a].key = rows_[b].key = kInf;
    ++rows_[a].version;
    ++rows_[b].version;
    ++rows_[u].version;
    heap_.push({-kInf, u, 0, rows_[u].version});
    // Retired rows give their memory back.
    std::vector<Cand>().swap(rows_[a].list);
    std::vector<Cand>().swap(rows_[b].list);
    std::vector<Cand>().swap(rows_[a].extra);
    std::vector<Cand>().swap(rows_[b].extra);
    ++iter_;
  }

  LowerTriDistances& d_;
  size_t n_, C_;
  const Settings& s_;
  const TreePool& pool_;
  std::vector<NjNode> arena_;
  std::vector<size_t> active_, new_nodes_, evaluated_;
  std::vector<uint8_t> mask_;
  std::vector<double> R_;
  std::vector<uint64_t> part_epoch_;
  std::vector<LtPartner> part_;
  // Per node, everything the search touches together.
  struct Row {
    uint64_t version{0}, eval_epoch{0};
    double key{kInf};
    size_t cursor{0}, seen_new{0};
    uint32_t extra_kept{0};  // entries left by the last sweep
    uint8_t built{0}, truncated{0};
    std::vector<Cand> list, extra;
  };
  std::vector<Row> rows_;
  bool eager_{false}, complete_{false};
  double max_r_{0.0};
  std::vector<Cand> buf_, aside_;
  std::vector<size_t> walk_, scan_rows_, later_;
  // Leaf lists over all leaves (n_ rows of pre_k_ slots) until every leaf
  // row is built.
  size_t pre_k_{0}, leaves_built_{0};
  std::vector<Cand> pre_;
  std::vector<uint32_t> pre_len_;
  std::vector<uint8_t> pre_trunc_;
  void release_leaf_lists() {
    pre_k_ = 0;
    std::vector<Cand>().swap(pre_);
  }
  std::vector<RapidHeapEntry> deferred_;
  std::priority_queue<RapidHeapEntry, std::vector<RapidHeapEntry>, RapidHeapLater> heap_;
  Profile prof_;
  Best best_{kInf, 0, 0};
  double mf_{0.0};
  uint64_t epoch_{0}, iter_{0}, level_{0};
  bool forced_{false};
};

}  // namespace

std::string rapid_nj_core(const ArrayRef<uint8_t, 2>& aln, std::vector<std::string> labels, uint64_t min_overlap,
                          const TreePool& pool) {
  const size_t n = labels.size();
  if (n == 0) fail(ErrKind::Value, "node count overflow in rapid lower-tri NJ");
  LowerTriDistances d = jc_lower_tri(aln, n, min_overlap, 2 * static_cast<uint64_t>(n) - 1, pool);
  const Settings s = read_settings(n);
  RapidCore core(d, n, s, pool);
  return core.run(labels);
}

}  // namespace kp::tree
