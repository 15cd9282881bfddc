// Inputs and outputs of conversion and merging.
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string_view>

#include "io/gfreader/filter.hpp"
#include "io/gfreader/plink_writer.hpp"
#include "io/gfreader/stream_writers.hpp"
#include "io/gmerge/gmerge.hpp"
#include "core/text/text.hpp"
#include "math/bedmath.hpp"

namespace kp::gmerge {

namespace {

// True when `tail` is a suffix of `s`. An empty tail always matches. A shorter `s` returns false
// before `compare`, so the offset `s.size() - tail.size()` never wraps around.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Only a successful `stat` counts. A missing file, or a path that cannot be examined, both give
// false.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Matches suffixes on a lowercased copy, so "Data.VCF.GZ" gives Vcf. Anything without a VCF or
// HapMap suffix, including a bare prefix such as "cohort", is taken as a PLINK prefix.
GenotypeStream::Kind kind_of(const std::string& path) {
  const std::string low = text::ascii_lower(path);
  if (ends_with(low, ".vcf") || ends_with(low, ".vcf.gz")) return GenotypeStream::Kind::Vcf;
  if (ends_with(low, ".hmp") || ends_with(low, ".hmp.gz")) return GenotypeStream::Kind::Hapmap;
  return GenotypeStream::Kind::Plink;
}

}  // namespace

// ---------------------------------------------------------------- inputs

GenotypeStream::GenotypeStream(GenotypeStream&&) noexcept = default;
GenotypeStream& GenotypeStream::operator=(GenotypeStream&&) noexcept = default;
GenotypeStream::~GenotypeStream() = default;

// A text input is one file. A PLINK input is the three files derived from its prefix.
std::vector<std::string> GenotypeStream::input_files(const std::string& path) {
  if (kind_of(path) != Kind::Plink) return {path};
  return {path + ".bed", path + ".bim", path + ".fam"};
}

// VCF and HapMap inputs only get a text reader here and return at once, leaving ids_, sites_ and
// bed_ empty. For PLINK, the FAM, BIM and BED files are read and checked in that order.
GenotypeStream GenotypeStream::open(const std::string& path) {
  GenotypeStream s;
  s.kind_ = kind_of(path);
  if (s.kind_ == Kind::Vcf) {
    s.text_.emplace(gf::open_vcf_reader(path));
    return s;
  }
  if (s.kind_ == Kind::Hapmap) {
    s.text_.emplace(gf::open_hapmap_reader(path));
    return s;
  }
  const std::string bed = path + ".bed";
  // All three files must exist before any is opened.
  if (!exists(bed) || !exists(path + ".bim") || !exists(path + ".fam")) {
    fail("PLINK prefix not found or missing .bed/.bim/.fam: " + path);
  }
  {
    const std::string fam = path + ".fam";
    gf::LineReader reader = gf::open_buffered_text_file(fam);
    std::vector<std::string_view> fields;
    std::string line;
    uint64_t line_no = 0;
    // From each FAM line, the second whitespace field becomes the sample ID. The whole line is
    // kept unchanged so a PLINK output can copy it. A line with fewer than two fields is rejected.
    while (gf::next_numbered_text_line(reader, fam, line, line_no)) {
      gf::split_whitespace(line, fields);
      if (fields.size() < 2) fail("Malformed FAM line: " + line);
      s.ids_.emplace_back(fields[1]);
      s.fam_lines_.push_back(line);
    }
  }
  s.sites_ = gf::read_bim_sites(path + ".bim");
  s.bed_ = gf::open_bed_file(bed, gf::BedOpenWording{"", "", "BED too small", "Only SNP-major BED supported"}, true);
  const uint64_t n = s.ids_.size();
  // Four 2-bit calls per byte, rounded up. For example, 10 samples need 3 bytes.
  s.bytes_per_site_ = (n + 3) / 4;
  // Three header bytes plus one padded row per BIM site. For example, 100 sites with 10 samples
  // give 3 + 100 × 3 = 303 bytes. Any other length is rejected.
  const uint64_t expected = 3 + static_cast<uint64_t>(s.sites_.size()) * s.bytes_per_site_;
  if (s.bed_.file_len != expected) {
    fail("BED size mismatch for " + bed + ": expected " + std::to_string(expected) + " bytes (" +
         std::to_string(s.sites_.size()) + " sites x " + std::to_string(s.bytes_per_site_) + " + 3), found " +
         std::to_string(s.bed_.file_len));
  }
  return s;
}

// Text inputs take their IDs from the reader; PLINK inputs take them from the FAM lines.
const std::vector<std::string>& GenotypeStream::sample_ids() const { return text_ ? text_->sample_ids : ids_; }

// Row i starts after the 3-byte header. For example, i = 2 with 3 bytes per site gives offset 9,
// length 3.
std::span<const uint8_t> GenotypeStream::bed_row(uint64_t i) const {
  KP_CHECK(i < sites_.size(), "BED row out of range");
  return bed_.map.bytes().subspan(3 + i * bytes_per_site_, bytes_per_site_);
}

// `out` must already hold one slot per sample; `next` resizes it before calling this.
void GenotypeStream::decode_bed_row(uint64_t i, std::span<float> out) const {
  bedmath::decode_packed_row_lut_f32(bed_row(i), ids_.size(), bedmath::packed_byte_code_table(),
                                     bedmath::raw_dosage_table_f32(false), out);
}

// Parses the next record into record_ with the parser for this kind. Columns are checked only when
// a record was read.
bool GenotypeStream::next_text_record() {
  const bool got = kind_ == Kind::Vcf ? gf::parse_vcf_chunk(*text_, record_) : gf::parse_hapmap_chunk(*text_, record_);
  if (got) gf::check_record_columns(*text_);
  return got;
}

// Yields one site per call and returns false at the end. PLINK decodes row cursor_ and then
// advances it. Text inputs swap buffers with record_, so no values are copied and both sides keep
// their capacity.
bool GenotypeStream::next(StreamSite& out) {
  if (kind_ == Kind::Plink) {
    if (cursor_ >= sites_.size()) return false;
    out.site = sites_[cursor_];
    out.values.resize(ids_.size());
    decode_bed_row(cursor_, out.values);
    ++cursor_;
    return true;
  }
  if (!next_text_record()) return false;
  std::swap(out.values, record_.values);
  std::swap(out.site, record_.site);
  return true;
}

bool GenotypeStream::next_bytes(SiteRecord& site, std::vector<int8_t>& bytes) {
  if (kind_ == Kind::Plink) {
    if (cursor_ >= sites_.size()) return false;
    // Four bytes per packed byte: codes 00, 01, 10, 11 give 0, -9, 1, 2.
    static const auto kQuads = [] {
      // Maps each packed byte value to a 32-bit word whose lowest byte holds the value for the
      // byte's first call.
      std::array<uint32_t, 256> t{};
      // -9 is stored as the unsigned byte 247, which reads back as -9 once copied into the int8
      // output.
      const uint8_t v[4] = {0, static_cast<uint8_t>(-9), 1, 2};
      for (unsigned b = 0; b < 256; ++b) {
        const auto& c = bedmath::kPackedByteCodes[b];
        // The top byte is widened to uint32 before shifting. This is needed because 247 shifted
        // left by 24 does not fit in a signed int.
        t[b] = v[c[0]] | (v[c[1]] << 8) | (v[c[2]] << 16) | (static_cast<uint32_t>(v[c[3]]) << 24);
      }
      return t;
    }();
    site = sites_[cursor_];
    const uint64_t n = ids_.size();
    const std::span<const uint8_t> row = bed_row(cursor_);
    // Sized to whole bytes so that every 4-byte copy fits. It is then cut to n to drop the padding
    // calls. For example, 10 samples give 12 and then 10.
    bytes.resize(bytes_per_site_ * 4);
    for (uint64_t b = 0; b < bytes_per_site_; ++b) std::memcpy(bytes.data() + 4 * b, &kQuads[row[b]], 4);
    bytes.resize(n);
    ++cursor_;
    return true;
  }
  // Text dosages map to 0, 1 or 2 only when exactly equal. Anything else, such as 0.5 or NaN (all
  // comparisons false), becomes -9.
  if (!next_text_record()) return false;
  std::swap(site, record_.site);
  bytes.resize(record_.values.size());
  for (size_t k = 0; k < bytes.size(); ++k) {
    const float x = record_.values[k];
    bytes[k] = x == 0.0f ? 0 : x == 1.0f ? 1 : x == 2.0f ? 2 : -9;
  }
  return true;
}

// ---------------------------------------------------------------- outputs

OutFormat merge_out_fmt(const std::string& out, const std::optional<std::string>& out_fmt) {
  // The format is case-insensitive, and an absent value counts as "auto". Auto picks VCF for a
  // ".vcf" or ".vcf.gz" output name and PLINK otherwise.
  const std::string f = text::ascii_lower(out_fmt.value_or("auto"));
  if (f == "vcf") return OutFormat::Vcf;
  if (f == "plink" || f == "bed" || f == "bfile") return OutFormat::Plink;
  if (f == "auto") {
    const std::string low = text::ascii_lower(out);
    return ends_with(low, ".vcf") || ends_with(low, ".vcf.gz") ? OutFormat::Vcf : OutFormat::Plink;
  }
  fail(ErrKind::Value, "out_fmt must be one of: auto, vcf, plink");
}

// Lists the files an output of this format creates; PLINK uses the prefix plus ".fam", ".bim" and
// ".bed".
std::vector<std::string> output_files(OutFormat fmt, const std::string& out) {
  if (fmt == OutFormat::Vcf) return {out};
  return {out + ".fam", out + ".bim", out + ".bed"};
}

// The group owns the three PLINK files. BIM and BED stay open for streaming sites, while FAM is
// written completely when the output is made.
struct PlinkFiles {
  OutputGroup files;
  gf::BufferedFile bim;
  gf::BufferedFile bed;
};

GenotypeOutput::GenotypeOutput() = default;
GenotypeOutput::~GenotypeOutput() = default;
GenotypeOutput::GenotypeOutput(GenotypeOutput&&) noexcept = default;
GenotypeOutput& GenotypeOutput::operator=(GenotypeOutput&&) noexcept = default;

// FAM is written in full and closed here, and BED starts with its 3 magic bytes. All files join
// one OutputGroup, which `finish` commits. The sample count n_ is the number of FAM lines.
GenotypeOutput GenotypeOutput::plink(const std::string& prefix, const std::vector<std::string>& fam_lines) {
  GenotypeOutput o;
  o.fmt_ = OutFormat::Plink;
  o.n_ = fam_lines.size();
  auto files = std::make_unique<PlinkFiles>();
  gf::BufferedFile fam(gf::FileHandle(files->files.add(prefix + ".fam").release()), size_t{4} << 20);
  files->bim = gf::BufferedFile(gf::FileHandle(files->files.add(prefix + ".bim").release()), size_t{4} << 20);
  files->bed = gf::BufferedFile(gf::FileHandle(files->files.add(prefix + ".bed").release()), size_t{8} << 20);
  files->bed.write(std::span<const uint8_t>(gf::kBedMagic, 3));
  for (const std::string& line : fam_lines) {
    fam.write(line);
    fam.write(std::string_view("\n"));
  }
  fam.close();
  o.plink_ = std::move(files);
  return o;
}

// A failure to add the file is rethrown as an OS error. Compression is chosen when the path ends
// with ".gz", and the header is written at once.
GenotypeOutput GenotypeOutput::vcf(const std::string& path, const std::vector<std::string>& names) {
  GenotypeOutput o;
  o.fmt_ = OutFormat::Vcf;
  o.n_ = names.size();
  o.vcf_file_ = std::make_unique<OutputGroup>();
  gf::FileHandle file;
  try {
    file = gf::FileHandle(o.vcf_file_->add(path).release());
  } catch (const Error& e) {
    throw Error(ErrKind::OS, e.what());
  }
  o.vcf_ = gf::TextSink::create(std::move(file), ends_with(path, ".gz"), size_t{4} << 20);
  o.vcf_.write(gf::vcf_header_text(names, "Kelpra-merge"));
  return o;
}

// `g` holds one int8 call per sample, in sample order, and its length must equal n_. The text is
// cleared first so the buffers of `out` can be reused. PLINK fills a BIM line plus (n_+3)/4 packed
// bytes; VCF fills one complete line ending in a newline.
void GenotypeOutput::encode(EncodedSite& out, const std::string& chrom, int32_t pos, const std::string& ref,
                            const std::string& alt, std::span<const int8_t> g) const {
  out.text.clear();
  if (fmt_ == OutFormat::Plink) {
    if (g.size() != n_) fail("Internal error: PLINK row length mismatch");
    SiteRecord s{chrom, pos, {}, {}};
    gf::append_bim_line(out.text, s, ref, alt);
    out.bed.resize((n_ + 3) / 4);
    gf::pack_bed_row_i8(g.data(), 1, n_, out.bed.data());
    return;
  }
  if (g.size() != n_) fail("Internal error: VCF row length mismatch");
  gf::append_vcf_site(out.text, chrom, pos, ref, alt);
  gf::append_vcf_calls(out.text, g.data(), 1, n_);
  out.text += '\n';
}

// `row` is an already packed BED row, and `flip` selects swapped homozygous codes.
void GenotypeOutput::encode_packed(EncodedSite& out, const std::string& chrom, int32_t pos, const std::string& ref,
                                   const std::string& alt, std::span<const uint8_t> row, bool flip) const {
  // For example, 10 samples give full = 2 whole bytes and rest = 2 calls in the last byte.
  const uint64_t full = n_ / 4, rest = n_ % 4;
  KP_CHECK(row.size() == (n_ + 3) / 4, "packed row length differs from the sample count");
  if (fmt_ == OutFormat::Plink) {
    out.text.clear();
    SiteRecord s{chrom, pos, {}, {}};
    gf::append_bim_line(out.text, s, ref, alt);
    out.bed.assign(row.begin(), row.end());
    // 00 <-> 11 where flipped (01 and 10 stay), then the unused pairs 01.
    if (flip) gf::flip_packed_row_codes_in_place(out.bed);
    // Keeps the last byte's rest used pairs and sets the rest to 01. For example, rest = 2 keeps
    // bits under mask 0x0F and ORs in 0x50.
    if (rest) out.bed[full] = static_cast<uint8_t>((out.bed[full] & ((1u << (2 * rest)) - 1)) | (0x55u << (2 * rest) & 0xFF));
    return;
  }
  // Four calls per packed byte, "\tX/Y" each.
  static const auto kTables = [] {
    std::array<std::array<std::array<char, 16>, 256>, 2> t{};
    // Each packed byte becomes 16 characters: four times a TAB and a 3-character call. The call is
    // chosen by the 2-bit code, and the flipped table swaps "0/0" and "1/1".
    const char* calls[2][4] = {{"0/0", "./.", "0/1", "1/1"}, {"1/1", "./.", "0/1", "0/0"}};
    for (int f = 0; f < 2; ++f)
      for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 4; ++k) {
          t[f][b][4 * k] = '\t';
          std::memcpy(&t[f][b][4 * k + 1], calls[f][bedmath::kPackedByteCodes[b][k]], 3);
        }
    return t;
  }();
  const auto& table = kTables[flip ? 1 : 0];
  // The text keeps its size from the last site (the same sample count, a
  // head of about the same length), so resizing it fills at most a few
  // bytes instead of clearing the whole line before it is overwritten.
  thread_local std::string head;
  // `head` belongs to the thread, so concurrent encoders never share it, and its capacity is
  // reused across sites.
  head.clear();
  gf::append_vcf_site(head, chrom, pos, ref, alt);
  const size_t at = head.size();
  // Head, 4 characters per sample and the newline. For example, 10 samples need at + 41 bytes.
  out.text.resize(at + 4 * n_ + 1);
  std::memcpy(out.text.data(), head.data(), at);
  char* dst = out.text.data() + at;
  // Whole bytes copy 16 characters each. The last byte copies only 4 × rest characters, skipping
  // its padding pairs.
  for (uint64_t b = 0; b < full; ++b, dst += 16) std::memcpy(dst, table[row[b]].data(), 16);
  if (rest) {
    std::memcpy(dst, table[row[full]].data(), 4 * rest);
    dst += 4 * rest;
  }
  *dst = '\n';
}

// Sites appear in the output in the order they are written; PLINK appends to BIM and BED together.
void GenotypeOutput::write(const EncodedSite& site) {
  if (fmt_ == OutFormat::Plink) {
    plink_->bim.write(site.text);
    plink_->bed.write(std::span<const uint8_t>(site.bed));
  } else {
    vcf_.write(site.text);
  }
}

// VCF hands all lines to one gather write; PLINK writes each site in turn.
void GenotypeOutput::write_many(std::span<const EncodedSite* const> sites) {
  if (fmt_ == OutFormat::Plink) {
    for (const EncodedSite* site : sites) write(*site);
    return;
  }
  std::vector<std::string_view> texts;
  texts.reserve(sites.size());
  for (const EncodedSite* site : sites) texts.push_back(site->text);
  vcf_.write_gather(texts);
}

// Must follow the last write. Buffers are closed or the sink finished before the group is
// committed, and commit happens only here.
void GenotypeOutput::finish() {
  if (fmt_ == OutFormat::Plink) {
    plink_->bim.close();
    plink_->bed.close();
    plink_->files.commit();
  } else {
    vcf_.finish();
    vcf_file_->commit();
  }
}

// ---------------------------------------------------------------- chromosome keys

ChromKey merge_chrom_key(std::string_view chrom) {
  // The chromosome is trimmed, then repeated "chr" prefixes and then repeated "Chr" prefixes are
  // stripped. A numeric rest gives {0, value}, so "chr12" becomes {0, 12}. Anything else gives {1,
  // INT32_MAX, the trimmed name with its prefix}, so "chrX" keeps "chrX".
  const std::string_view t = text::trim(chrom);
  std::string_view rest = t;
  while (rest.substr(0, 3) == "chr") rest.remove_prefix(3);
  while (rest.substr(0, 3) == "Chr") rest.remove_prefix(3);
  if (std::optional<int32_t> v = text::parse_i32(rest)) return ChromKey{0, *v, {}};
  return ChromKey{1, 2147483647, std::string(t)};
}

}  // namespace kp::gmerge
