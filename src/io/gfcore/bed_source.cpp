// PLINK .bed filesets opened by memory map, whole or as a moving window of
// rows, and the row operations on them.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "io/gfcore/checked.hpp"
#include "io/gfcore/gfcore.hpp"
#include "core/text/text.hpp"
#include "math/bedmath.hpp"
#include "core/values.hpp"

namespace kp::gf {

// ---------------------------------------------------------------- files and maps

FileHandle::~FileHandle() { close(); }

// Closes its own descriptor first, then takes o's and sets o to -1 so that o's destructor closes
// nothing. A self-move does nothing.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int FileHandle::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  // Returns the errno of a failed close, but EINTR counts as success. fd_ is -1 afterwards in
  // every case, so the descriptor is never closed twice.
  return (rc != 0 && errno != EINTR) ? errno : 0;
}

ReadOnlyMap::~ReadOnlyMap() {
  // The const_cast is needed only because munmap takes a non-const pointer; the pages are mapped
  // read-only.
  if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(len_));
}

ReadOnlyMap::ReadOnlyMap(ReadOnlyMap&& o) noexcept : data_(o.data_), len_(o.len_) {
  o.data_ = nullptr;
  o.len_ = 0;
}

ReadOnlyMap& ReadOnlyMap::operator=(ReadOnlyMap&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(len_));
    data_ = o.data_;
    len_ = o.len_;
    o.data_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

ReadOnlyMap ReadOnlyMap::map(int fd, uint64_t offset, uint64_t len) {
  ReadOnlyMap m;
  // A zero length gives an empty map with null data, without calling mmap.
  if (len == 0) return m;
  // The bounds are checked before narrowing to size_t and off_t.
  if (len > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) ||
      offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    fail("memory map length too large");
  }
  // The offset must be a page multiple for mmap; map_bed_window rounds it down to a page before
  // calling here.
  void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) fail(text::os_error_text(errno));
  m.data_ = static_cast<const uint8_t*>(p);
  m.len_ = len;
  return m;
}

void ReadOnlyMap::release(uint64_t offset, uint64_t len) const {
  if (!data_ || offset >= len_) return;
  const uint64_t end = std::min(len_, offset + len);
  const uint64_t page = system_page_size();
  // lo rounds up and hi rounds down, so only pages wholly inside the range are dropped; at the
  // map's end the last partial page goes too. With a 4096-byte page, offset 100 and len 10000: end
  // is 10100, lo is 4096, hi is 8192, so one page is released.
  const uint64_t lo = (offset + page - 1) / page * page;  // the map starts on a page
  const uint64_t hi = end == len_ ? end : end / page * page;
  if (hi > lo) (void)::madvise(const_cast<uint8_t*>(data_) + lo, static_cast<size_t>(hi - lo), MADV_DONTNEED);
}

uint64_t system_page_size() {
  long page = ::sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf fails or returns a value below 1.
  return page < 1 ? 4096u : static_cast<uint64_t>(page);
}

// ---------------------------------------------------------------- code tables

namespace {

// Per byte value: how many of its four codes are called (not 01), times
// 2^32, plus their dosage sum (00 -> 0, 10 -> 1, 11 -> 2). Adding the words
// of a run of bytes adds both counts at once, as long as the run's dosage
// sum stays below 2^32.
using ByteCountTable = std::array<uint64_t, 256>;
// Built at compile time from the four 2-bit codes of each byte. If a byte's codes are 3, 3, 1 and
// 0, three are called with a dosage sum of 4, giving the word 3<<32 | 4.
constexpr ByteCountTable kByteCounts = [] {
  ByteCountTable t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint64_t called = 0, sum = 0;
    for (uint8_t code : bedmath::kPackedByteCodes[b]) {
      if (code == 1) continue;
      ++called;
      sum += code == 2 ? 1 : (code == 3 ? 2 : 0);
    }
    t[b] = called << 32 | sum;
  }
  return t;
}();

// The raw dosages of each byte value, for whole-byte decoding.
const bedmath::ByteQuadTableF32& raw_dosage_quads() {
  // Built once, on first use.
  static const bedmath::ByteQuadTableF32 q = bedmath::byte_quad_table_f32(bedmath::raw_dosage_table_f32(false));
  return q;
}

}  // namespace

// ---------------------------------------------------------------- opening

OpenedBed open_bed_file(const std::string& path, const BedOpenWording& w, bool map_whole) {
  int fd;
  // Retries the open when a signal interrupts it.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(w.os_prefix + text::os_error_text(errno));
  OpenedBed b;
  b.file = FileHandle(fd);
  struct stat st;
  // If fstat fails, b.file closes the descriptor as the exception unwinds.
  if (::fstat(fd, &st) != 0) fail(w.os_prefix + text::os_error_text(errno));
  b.file_len = static_cast<uint64_t>(st.st_size);
  // The whole-file map is made before the size check, so an empty file gets an empty map and then
  // fails with too_small.
  if (map_whole) {
    try {
      b.map = ReadOnlyMap::map(fd, 0, b.file_len);
    } catch (const Error& e) {
      fail(w.map_prefix + e.what());
    }
  }
  // At least the 3 header bytes must be present before they are read.
  if (b.file_len < 3) fail(w.too_small);
  uint8_t head[3];
  if (map_whole) {
    std::memcpy(head, b.map.data(), 3);
  } else {
    // pread starts at offset got, so a short read resumes where it stopped. EINTR retries, and end
    // of file is an error.
    size_t got = 0;
    while (got < 3) {
      ssize_t r = ::pread(fd, head + got, 3 - got, static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        fail(w.os_prefix + text::os_error_text(errno));
      }
      if (r == 0) fail(w.os_prefix + "failed to fill whole buffer");
      got += static_cast<size_t>(r);
    }
  }
  if (std::memcmp(head, kBedMagic, 3) != 0) fail(w.bad_magic);
  return b;
}

BedPayload check_bed_payload(const std::string& prefix, uint64_t n_samples) {
  // Zero samples are rejected before any row width is derived.
  if (n_samples == 0) fail("BED sample count is zero");
  // Four samples fit in each byte, so 10 samples take 3 bytes.
  uint64_t bytes_per_snp = (n_samples + 3) / 4;  // wraps to 0 for the largest counts
  if (bytes_per_snp == 0) fail("invalid BED bytes_per_snp (zero)");
  OpenedBed bed = open_bed_file(prefix + ".bed", {"", "", "BED too small", "Only SNP-major BED supported"}, false);
  // Cannot underflow, because open_bed_file has already checked that file_len is at least 3.
  uint64_t data_len = bed.file_len - 3;
  // The payload must hold whole rows only. With 10 samples (3 bytes each), a 31-byte payload
  // fails.
  if (data_len % bytes_per_snp != 0) {
    fail("BED payload size mismatch: data_len=" + std::to_string(data_len) +
         " not divisible by bytes_per_snp=" + std::to_string(bytes_per_snp));
  }
  BedPayload p;
  p.file_len = bed.file_len;
  p.bytes_per_snp = bytes_per_snp;
  // The open descriptor moves into the payload. bed.map is empty because the file was opened
  // without mapping.
  p.file = std::move(bed.file);
  p.n_snps = data_len / bytes_per_snp;
  return p;
}

BedWindow map_bed_window(int fd, uint64_t file_len, uint64_t start_row, uint64_t window_rows,
                         uint64_t bytes_per_snp) {
  if (file_len <= 2) fail("BED too small");
  KP_CHECK(bytes_per_snp > 0, "bytes_per_snp is zero");
  // Trailing bytes that do not fill a whole row are not counted.
  uint64_t total = (file_len - 3) / bytes_per_snp;
  if (start_row >= total) fail("window start SNP out of range");
  uint64_t page = system_page_size();
  // Example with a 4096-byte page, 1000 bytes per row and start_row 5: first is 5003, map_offset
  // is 4096 and delta is 907. mapped_row later subtracts map_offset the same way.
  uint64_t first = start_row * bytes_per_snp + 3;
  uint64_t map_offset = first / page * page;
  uint64_t delta = first - map_offset;
  uint64_t rows = std::min(window_rows, total - start_row);
  // The map covers delta plus the window's rows, capped at the end of the file.
  uint64_t len = std::min(file_len - map_offset, delta + bytes_per_snp * rows);
  BedWindow w;
  w.map = ReadOnlyMap::map(fd, map_offset, len);
  w.map_offset = map_offset;
  w.rows = rows;
  return w;
}

void remap_bed_window(BedSource& source, uint64_t row) {
  // Only windowed sources keep bed_file open for remapping.
  if (!source.windowed) fail("window_snps not set");
  if (!source.bed_file) fail("bed_file not set");
  // The new window starts at the requested row. Move assignment unmaps the old window.
  BedWindow w = map_bed_window(source.bed_file.get(), source.file_len, row, source.window_snps, source.bytes_per_snp);
  source.map = std::move(w.map);
  source.map_offset = w.map_offset;
  source.window_start = row;
  source.window_len = w.rows;
}

namespace {

void check_site_count(const BedPayload& p, size_t n_sites) {
  // The .bed row count must equal the .bim site count.
  if (p.n_snps != n_sites) {
    fail("BED/BIM SNP count mismatch: bed=" + std::to_string(p.n_snps) + ", bim=" + std::to_string(n_sites));
  }
}

void adopt_payload_whole(BedSource& s, BedPayload& p) {
  s.file_len = p.file_len;
  s.bytes_per_snp = p.bytes_per_snp;
  s.n_snps = p.n_snps;
  // Maps the whole file and then closes the descriptor; the mapping stays valid after the close.
  // The window spans all rows, so mapped_row finds every row below n_snps.
  s.map = ReadOnlyMap::map(p.file.get(), 0, p.file_len);
  s.windowed = false;
  s.map_offset = 0;
  s.window_start = 0;
  s.window_len = p.n_snps;
  s.cursor = 0;
  p.file.close();
}

uint64_t window_rows_for(uint64_t mmap_window_mb, uint64_t bytes_per_snp) {
  // Rows per window is the window's bytes divided by bytes_per_snp, never below 1. saturating_mul
  // guards a huge mmap_window_mb. For example, 1 MiB at 1000 bytes per row gives 1048 rows.
  return std::max<uint64_t>(1, saturating_mul(mmap_window_mb, uint64_t(1) << 20) / bytes_per_snp);
}

void adopt_payload_windowed(BedSource& s, BedPayload& p, uint64_t mmap_window_mb) {
  s.file_len = p.file_len;
  s.bytes_per_snp = p.bytes_per_snp;
  s.n_snps = p.n_snps;
  s.windowed = true;
  s.window_snps = window_rows_for(mmap_window_mb, p.bytes_per_snp);
  BedWindow w = map_bed_window(p.file.get(), p.file_len, 0, s.window_snps, p.bytes_per_snp);
  s.map = std::move(w.map);
  s.map_offset = w.map_offset;
  s.window_start = 0;
  s.window_len = w.rows;
  s.cursor = 0;
  // The descriptor is kept open, because later remaps need it.
  s.bed_file = std::move(p.file);
}

// Fills `s` with the fileset's prefix, settings, samples and sites and
// returns its .bed payload, checked against both, for the caller to adopt.
BedPayload read_fileset(BedSource& s, const std::string& prefix, const BedFilterSettings& settings) {
  s.prefix = prefix;
  s.settings = settings;
  s.sample_ids = read_fam_sample_ids(prefix);
  s.sites = read_bim_sites(prefix + ".bim");
  // The .fam sample count sets the row width, so it is read before the .bed payload is checked.
  BedPayload p = check_bed_payload(prefix, s.sample_ids.size());
  check_site_count(p, s.sites.size());
  s.n_samples = s.sample_ids.size();
  return p;
}

}  // namespace

BedSource open_bed_source(const std::string& prefix, const BedFilterSettings& settings) {
  BedSource s;
  BedPayload p = read_fileset(s, prefix, settings);
  adopt_payload_whole(s, p);
  return s;
}

BedSource open_bed_source_windowed(const std::string& prefix, uint64_t mmap_window_mb,
                                   const BedFilterSettings& settings) {
  if (mmap_window_mb == 0) fail("mmap_window_mb must be > 0");
  BedSource s;
  BedPayload p = read_fileset(s, prefix, settings);
  adopt_payload_windowed(s, p, mmap_window_mb);
  return s;
}

BedSource open_bed_for_ld_whole(const std::string& prefix) {
  BedSource s;
  s.prefix = prefix;
  // This path reads no .bim sites, so site_of panics on rows from these sources; the row-count
  // readers do not need sites.
  s.n_samples = count_fam_samples(prefix);
  BedPayload p = check_bed_payload(prefix, s.n_samples);
  adopt_payload_whole(s, p);
  return s;
}

BedSource open_bed_for_ld(const std::string& prefix, std::optional<uint64_t> mmap_window_mb) {
  // Without a window size, the whole file is mapped.
  if (!mmap_window_mb) return open_bed_for_ld_whole(prefix);
  if (*mmap_window_mb == 0) fail("mmap_window_mb must be > 0");
  BedSource s;
  s.prefix = prefix;
  s.n_samples = count_fam_samples(prefix);
  BedPayload p = check_bed_payload(prefix, s.n_samples);
  adopt_payload_windowed(s, p, *mmap_window_mb);
  return s;
}

// ---------------------------------------------------------------- rows

std::span<const uint8_t> BedSource::mapped_row(uint64_t row) const {
  // Rows outside the current window give an empty span.
  if (row < window_start || row - window_start >= window_len) return {};
  uint64_t off = 3 + row * bytes_per_snp;
  if (off < map_offset) return {};
  off -= map_offset;
  // Written so the subtraction cannot wrap: off is compared with the size before it is subtracted.
  if (off > map.size() || map.size() - off < bytes_per_snp) return {};
  return {map.data() + off, static_cast<size_t>(bytes_per_snp)};
}

namespace {

// Takes the row at the cursor: its index and bytes (empty when unmapped), or
// nothing at the end. The cursor moves on in every case but the end.
std::optional<std::pair<uint64_t, std::span<const uint8_t>>> take_next_row(BedSource& s) {
  if (s.cursor >= s.n_snps) return std::nullopt;
  uint64_t row = s.cursor;
  // The cursor moves on before any remap, so a failed remap still uses up the row.
  s.cursor = row + 1;
  // The window is remapped to start at this row, so sequential reads remap once every window_snps
  // rows.
  if (s.windowed && (row < s.window_start || row - s.window_start >= s.window_len)) {
    try {
      remap_bed_window(s, row);
    } catch (const Error& e) {
      // A remap failure after a successful open is treated as an internal fault, not as an input
      // error.
      throw Panic(std::string("failed to remap BED window: ") + e.what());
    }
  }
  return std::make_pair(row, s.mapped_row(row));
}

bool is_identity(std::span<const uint64_t> idx, uint64_t n) {
  // True only when idx is exactly 0, 1, ..., n-1.
  if (idx.size() != n) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (idx[i] != i) return false;
  return true;
}

// Called count and dosage sum of the first n samples of a row.
BedRowStats row_stats(uint64_t n, const uint8_t* row) {
  // full counts the bytes that hold four samples; samples in a last partial byte are handled one
  // code at a time below.
  const uint64_t full = n / 4;
  uint64_t called = 0, dosage = 0;
  // At most 2^28 bytes per word sum, so the dosage half never carries.
  for (uint64_t j0 = 0; j0 < full; j0 += uint64_t{1} << 28) {
    const uint64_t j1 = std::min(full, j0 + (uint64_t{1} << 28));
    // Each byte adds at most 8 to the low half (four codes of dosage 2), so 2^28 bytes give at
    // most 2^31 before the halves are split.
    uint64_t w = 0;
    for (uint64_t j = j0; j < j1; ++j) w += kByteCounts[row[j]];
    called += w >> 32;
    dosage += w & 0xFFFFFFFFu;
  }
  for (uint64_t k = 4 * full; k < n; ++k) {
    const unsigned code = bedmath::packed_code(row, k);
    // Code 1 is uncalled. Codes 0, 2 and 3 add dosages 0, 1 and 2, the same as kByteCounts.
    if (code != 1) {
      ++called;
      dosage += (code == 2) ? 1 : (code == 3 ? 2 : 0);
    }
  }
  return {called, static_cast<double>(dosage)};
}

}  // namespace

BedRowStats decode_bed_row_with_stats(uint64_t n, std::span<const uint8_t> row, std::span<float> out) {
  // The values come from the quad table, but the counts come from the raw bytes. out must hold n
  // values.
  bedmath::decode_packed_row_quads_f32(row, n, raw_dosage_quads(), out);
  return row_stats(n, row.data());
}

bool decode_bed_row_into(const BedSource& source, std::span<const uint8_t> row, std::span<float> out) {
  bedmath::decode_packed_row_quads_f32(row, source.n_samples, raw_dosage_quads(), out);
  // Always returns true; no sizes are checked here.
  return true;
}

bool decode_bed_subset_into(const BedSource& source, std::span<const uint8_t> row, std::span<const uint64_t> indices,
                            std::span<float> out) {
  uint64_t n = source.n_samples;
  // An identity index list takes the whole-row path, and out then receives all n values.
  if (is_identity(indices, n)) {
    bedmath::decode_packed_row_quads_f32(row, n, raw_dosage_quads(), out);
    return true;
  }
  KP_CHECK(out.size() >= indices.size(), "decode buffer shorter than the index list");
  KP_CHECK(row.size() * 4 >= n, "BED row shorter than its samples");
  const bedmath::CodeValueTableF32 dosage = bedmath::raw_dosage_table_f32(false);
  for (size_t i = 0; i < indices.size(); ++i) {
    uint64_t k = indices[i];
    // An index past the sample count returns false, with earlier entries already written.
    if (k >= n) return false;
    out[i] = dosage[bedmath::packed_code(row.data(), k)];
  }
  return true;
}

namespace {

const SiteRecord& site_of(const BedSource& s, uint64_t row) {
  // Sources opened through open_bed_for_ld have no site records, so this panics for them.
  KP_CHECK(row < s.sites.size(), "BED source opened without site records");
  return s.sites[row];
}

std::optional<BedRowF32> full_row(const BedSource& s, uint64_t row, std::span<const uint8_t> bytes) {
  // An unmapped row gives nothing.
  if (bytes.empty()) return std::nullopt;
  BedRowF32 r;
  r.values.resize(s.n_samples);
  bedmath::decode_packed_row_quads_f32(bytes, s.n_samples, raw_dosage_quads(), r.values);
  r.site = site_of(s, row);
  return r;
}

std::optional<BedRowF32> subset_row(const BedSource& s, uint64_t row, std::span<const uint8_t> bytes,
                                    std::span<const uint64_t> indices) {
  if (bytes.empty()) return std::nullopt;
  BedRowF32 r;
  // One value per sample for the identity list, otherwise one per index.
  r.values.resize(is_identity(indices, s.n_samples) ? s.n_samples : indices.size());
  if (!decode_bed_subset_into(s, bytes, indices, r.values)) return std::nullopt;
  r.site = site_of(s, row);
  return r;
}

std::span<const uint8_t> random_row(const BedSource& s, uint64_t row, bool& none) {
  none = row >= s.n_snps;
  if (none) return {};
  // Random access works only on whole-file maps. A row past the end returns nothing before this
  // check is reached.
  if (s.windowed) throw Panic("windowed mmap does not support random SNP access");
  return s.mapped_row(row);
}

}  // namespace

std::optional<BedRowF32> next_bed_row_f32(BedSource& source) {
  auto next = take_next_row(source);
  if (!next) return std::nullopt;
  return full_row(source, next->first, next->second);
}

std::optional<BedRowF32> next_bed_row_subset_f32(BedSource& source, std::span<const uint64_t> indices) {
  auto next = take_next_row(source);
  if (!next) return std::nullopt;
  return subset_row(source, next->first, next->second, indices);
}

std::optional<BedRowF32> bed_row_f32_at(const BedSource& source, uint64_t row) {
  bool none;
  auto bytes = random_row(source, row, none);
  if (none) return std::nullopt;
  return full_row(source, row, bytes);
}

std::optional<BedRowF32> bed_row_subset_f32_at(const BedSource& source, uint64_t row,
                                                std::span<const uint64_t> indices) {
  bool none;
  auto bytes = random_row(source, row, none);
  if (none) return std::nullopt;
  return subset_row(source, row, bytes, indices);
}

std::optional<BedRowCounts> next_bed_row_counts(BedSource& source) {
  auto next = take_next_row(source);
  if (!next) return std::nullopt;
  std::span<const uint8_t> bytes = next->second;
  // An unmapped row gives nothing, even though the cursor has moved on.
  if (bytes.empty()) return std::nullopt;
  const BedRowStats st = row_stats(source.n_samples, bytes.data());
  return BedRowCounts{next->first, st.dosage_sum, st.called};
}

// ---------------------------------------------------------------- centred rows

namespace {

// Applies the missing-rate and MAF filters to a decoded row of n values and
// rewrites it centred (method 1) or standardised (method 2). Returns the
// row's 2q(1-q) variance when it is kept, nothing when it is dropped.
std::optional<double> center_decoded_row(float* v, uint64_t n, uint64_t denom, BedRowStats st, int method,
                                         float maf_threshold, float max_missing_rate, double min_variance) {
  // denom is the sample count the missing rate is measured against; zero drops the row.
  if (denom == 0) return std::nullopt;
  double c = static_cast<double>(st.called);
  // 90 called out of 100 gives a missing rate of 0.1.
  double missing = 1.0 - c / static_cast<double>(denom);
  if (missing > static_cast<double>(max_missing_rate)) return std::nullopt;
  // A row with no calls is dropped when the MAF threshold is positive; otherwise it is zeroed with
  // variance 0.
  if (st.called == 0) {
    if (static_cast<double>(maf_threshold) > 0.0) return std::nullopt;
    std::fill(v, v + n, 0.0f);
    return 0.0;
  }
  double s = st.dosage_sum;
  double p = s / (2.0 * c);
  bool flip = p > 0.5;
  // When the counted allele's frequency is above one half, dosages are flipped to 2 - x so that q
  // is the minor frequency. For s = 150 and c = 100: p is 0.75, flip is true, q is 0.25, the
  // variance is 0.375 and the mean is 0.5.
  double q = flip ? (2.0 * c - s) / (2.0 * c) : p;
  double maf = std::min(q, 1.0 - q);
  // The negated comparison also drops a NaN maf.
  if (!(maf >= static_cast<double>(maf_threshold))) return std::nullopt;
  double variance = std::max(2.0 * q * (1.0 - q), 0.0);
  float scale = 1.0f;
  // Method 2 scales by 1/sqrt(variance), or by 0 when the variance is at or below min_variance.
  // Every other method only centres, with scale 1.
  if (method == 2) scale = variance > min_variance ? static_cast<float>(1.0 / std::sqrt(variance)) : 0.0f;
  float mean = static_cast<float>((flip ? 2.0 * c - s : s) / c);
  if (flip) {
    for (uint64_t i = 0; i < n; ++i) {
      float x = v[i];
      // Negative decoded values are set to 0 instead of being centred.
      v[i] = x < 0.0f ? 0.0f : ((2.0f - x) - mean) * scale;
    }
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      float x = v[i];
      v[i] = x < 0.0f ? 0.0f : (x - mean) * scale;
    }
  }
  return variance;
}

}  // namespace

BedBlockRow bed_rows_f32_block(BedSource& source, std::span<float> out, int method, float maf_threshold,
                               float max_missing_rate, double min_variance) {
  // Invalid thresholds fail before any row is read.
  check_quality_thresholds({.maf = maf_threshold, .max_missing = max_missing_rate});
  uint64_t n = source.n_samples;
  BedBlockRow r;
  // A buffer too short for one row reports at_end without consuming a row.
  if (out.size() < n) {
    r.at_end = true;
    return r;
  }
  for (;;) {
    auto next = take_next_row(source);
    // The end of the rows, or an unmapped row, ends the block.
    if (!next || next->second.empty()) {
      r.at_end = true;
      return r;
    }
    BedRowStats st = decode_bed_row_with_stats(n, next->second, out);
    // advanced counts every row consumed, kept or dropped.
    r.advanced = saturating_add(r.advanced, 1);
    auto var = center_decoded_row(out.data(), n, n, st, method, maf_threshold, max_missing_rate, min_variance);
    // Dropped rows are skipped until one is kept.
    if (var) {
      r.got = true;
      r.variance = *var;
      return r;
    }
  }
}

BedRowStats standardize_bed_row_at(const BedSource& source, uint64_t row, std::span<float> out, int method,
                                   float maf_threshold, float max_missing_rate, double min_variance, uint64_t n,
                                   bool& keep, double& variance) {
  check_quality_thresholds({.maf = maf_threshold, .max_missing = max_missing_rate});
  // Windowed sources, out-of-range rows and short buffers return default stats. keep and variance
  // are written only when the row is kept, so the caller must set them first.
  if (source.windowed || row >= source.n_snps || out.size() < source.n_samples) return {};
  std::span<const uint8_t> bytes = source.mapped_row(row);
  if (bytes.empty()) return {};
  BedRowStats st = decode_bed_row_with_stats(source.n_samples, bytes, out);
  // The missing rate is measured against the caller's n, not against n_samples.
  auto var = center_decoded_row(out.data(), source.n_samples, n, st, method, maf_threshold, max_missing_rate,
                                min_variance);
  if (var) {
    keep = true;
    // The variance is reported only for method 1.
    if (method == 1) variance = *var;
  }
  return st;
}

}  // namespace kp::gf
