// Site sidecars (dictionary form, k-mer form, text site files) and the cached
// site list written beside matrix inputs.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/gfcore/resolver.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {

// Largest int32_t position; the dictionary form rejects anything above it, and the k-mer form
// clamps its row index to it.
constexpr int32_t kMaxPos = 2147483647;

// Little-endian decoders over raw bytes. The caller must make sure 2, 4 or 8 bytes can be read at
// p; le64 joins two le32 halves, the low half first.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// Reads up to n bytes (retrying interrupted reads); the count read.
size_t read_up_to(int fd, uint8_t* p, size_t n, int& err) {
  size_t got = 0;
  err = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      // An interrupted read is retried. Any other error stops the loop with err set and the bytes
      // read so far kept in the count.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // Zero means end of file, so a count below n without err means a short file.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Retries open while it is interrupted; any other failure throws with the OS error text. The
// returned FileHandle owns the descriptor.
FileHandle open_read(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::last_os_error_text());
  return FileHandle(fd);
}

std::vector<uint8_t> read_whole(const std::string& path) {
  FileHandle f = open_read(path);
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  for (;;) {
    int err;
    size_t n = read_up_to(f.get(), buf, sizeof(buf), err);
    if (err) fail(text::os_error_text(err));
    data.insert(data.end(), buf, buf + n);
    // read_up_to only stops early at end of file or on error, so a short chunk ends the loop. A
    // file whose size is a multiple of 65536 costs one more read that returns 0 bytes.
    if (n < sizeof(buf)) break;
  }
  return data;
}

// Valid UTF-8 text, invalid bytes replaced by U+FFFD (one per maximal invalid
// sequence start byte).
std::string lossy_utf8(std::string_view s) {
  // Fast path: valid input is copied unchanged.
  if (text::utf8_valid(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Grows the candidate from 1 to 4 bytes until it validates; a valid sequence is copied whole.
    // Otherwise one U+FFFD is written and only one byte is skipped, so the next byte is tried as a
    // fresh start. Example: "a\xFFb" gives "a", U+FFFD, "b".
    size_t j = i + 1;
    while (j <= s.size() && j - i <= 4 && !text::utf8_valid(s.substr(i, j - i))) ++j;
    if (j <= s.size() && j - i <= 4) {
      out.append(s.substr(i, j - i));
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Header of 36 bytes: magic, u16 version at 8, u64 record count at 12, u32 dictionary size at 20,
// u64 dictionary offset at 24. Records fill [36, dict_offset) and chromosome names fill
// [dict_offset, end).
std::vector<SiteRecord> read_dict_form(const std::string& path) {
  std::vector<uint8_t> d = read_whole(path);
  const uint64_t len = d.size();
  if (len < 36) fail("failed to read bsite header " + path);
  if (std::memcmp(d.data(), "KPBSIT02", 8) != 0) fail("invalid bsite magic in " + path + " (expect KPBSIT02)");
  uint16_t version = le16(&d[8]);
  if (version != 1)
    fail("unsupported bsite version " + std::to_string(version) + " in " + path + " (expect 1)");
  const uint64_t n_records = le64(&d[12]);
  const uint32_t n_chrom = le32(&d[20]);
  const uint64_t dict_offset = le64(&d[24]);
  // With 36 <= dict_offset <= len, the subtractions in the bound checks below cannot wrap.
  if (dict_offset < 36 || dict_offset > len)
    fail("invalid bsite dictionary offset in " + path + ": " + std::to_string(dict_offset));

  struct Raw {
    uint32_t code;
    uint8_t suffix;
    uint32_t pos;
    std::string a0, a1;
  };
  std::vector<Raw> raws;
  // A record takes at least 17 bytes (13 header + two 2-byte lengths), so a huge record count in a
  // small file cannot force a huge reservation.
  raws.reserve(static_cast<size_t>(std::min<uint64_t>(n_records, (dict_offset - 36) / 17 + 1)));
  uint64_t off = 36;
  for (uint64_t r = 1; r <= n_records; ++r) {
    std::string at = std::to_string(r);
    // Records are bounded by dict_offset, not the file end, so they can never run into the
    // dictionary. off never exceeds dict_offset, so dict_offset - off is safe.
    if (dict_offset - off < 13) fail("bsite truncated at record " + at + " header in " + path);
    // Record header: u32 chromosome code at 0, suffix byte at 4, u32 position at 9; bytes 5 to 8
    // are skipped.
    Raw raw{le32(&d[off]), d[off + 4], le32(&d[off + 9]), {}, {}};
    off += 13;
    for (int k = 0; k < 2; ++k) {
      const char* which = k == 0 ? "allele0" : "allele1";
      if (dict_offset - off < 2) fail("bsite truncated at record " + at + " " + which + " length in " + path);
      uint64_t n = le16(&d[off]);
      off += 2;
      // Two bases per byte, rounded up: 5 bases take 3 bytes.
      uint64_t nb = (n + 1) / 2;
      if (dict_offset - off < nb) fail("bsite truncated at record " + at + " " + which + " payload in " + path);
      (k == 0 ? raw.a0 : raw.a1) = decode_nibble_alleles({&d[off], static_cast<size_t>(nb)}, n);
      off += nb;
    }
    raws.push_back(std::move(raw));
  }
  std::vector<std::string> names;
  // Each dictionary entry takes at least its 2-byte length, which caps the reservation.
  names.reserve(std::min<uint64_t>(n_chrom, (len - dict_offset) / 2 + 1));
  off = dict_offset;
  for (uint32_t e = 0; e < n_chrom; ++e) {
    if (len - off < 2) fail("bsite chromosome dictionary truncated at entry " + std::to_string(e) + " in " + path);
    uint64_t n = le16(&d[off]);
    off += 2;
    if (len - off < n) fail("bsite chromosome name truncated at entry " + std::to_string(e) + " in " + path);
    // Names are arbitrary bytes and are made valid UTF-8 here.
    names.push_back(lossy_utf8({reinterpret_cast<const char*>(&d[off]), static_cast<size_t>(n)}));
    off += n;
  }
  std::vector<SiteRecord> out;
  out.reserve(raws.size());
  for (size_t i = 0; i < raws.size(); ++i) {
    Raw& r = raws[i];
    // Codes are checked only after the whole dictionary is read. The first bad row is reported,
    // counted from 1.
    if (r.code >= n_chrom) fail("bsite chromosome code out of range at row " + std::to_string(i + 1) + " in " + path);
    if (r.pos > static_cast<uint32_t>(kMaxPos))
      fail("bsite position out of range at row " + std::to_string(i + 1) + " in " + path + ": " + std::to_string(r.pos));
    std::string chrom = names[r.code];
    // Suffix 0 appends "_1", suffix 1 appends "_2", and any other value leaves the name as is.
    // Example: name "chr3" with suffix 1 gives "chr3_2".
    if (r.suffix == 0) chrom += "_1";
    else if (r.suffix == 1) chrom += "_2";
    out.push_back(SiteRecord{std::move(chrom), static_cast<int32_t>(r.pos), std::move(r.a0), std::move(r.a1)});
  }
  return out;
}

// Streamed rather than read whole. The 24-byte header holds the magic and a u64 record count at 8;
// bytes 16 to 23 are not read. Each record is a u16 length k followed by ceil(k/4) bytes of 2-bit
// base codes.
std::vector<SiteRecord> read_kmer_form(const std::string& path) {
  FileHandle f = open_read(path);
  uint8_t hdr[24];
  int err;
  size_t got = read_up_to(f.get(), hdr, 24, err);
  if (err) fail("failed to read binary site header " + path + ": " + text::os_error_text(err));
  if (got < 24) fail("failed to read binary site header " + path + ": failed to fill whole buffer");
  if (std::memcmp(hdr, "KPBSITE1", 8) != 0) fail("invalid binary site magic in " + path + " (expect KPBSITE1)");
  const uint64_t n_records = le64(hdr + 8);
  struct stat st;
  // A record takes at least 3 bytes, which caps the reservation. If fstat fails, file_len is 0 and
  // the reservation is 1.
  uint64_t file_len = (::fstat(f.get(), &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
  std::vector<SiteRecord> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(n_records, file_len / 3 + 1)));
  std::string payload;
  static const char kBase[4] = {'A', 'T', 'C', 'G'};
  for (uint64_t r = 1; r <= n_records; ++r) {
    uint8_t lb[2];
    got = read_up_to(f.get(), lb, 2, err);
    if (err || got < 2)
      fail("binary site truncated at record " + std::to_string(r) + " in " + path + ": " +
           (err ? text::os_error_text(err) : std::string("failed to fill whole buffer")));
    uint64_t k = le16(lb);
    if (k == 0) fail("invalid zero-length k-mer at record " + std::to_string(r) + " in " + path);
    uint64_t nb = (k + 3) / 4;
    payload.resize(nb);
    got = read_up_to(f.get(), reinterpret_cast<uint8_t*>(payload.data()), nb, err);
    if (err || got < nb)
      fail("binary site payload truncated at record " + std::to_string(r) + " in " + path + ": " +
           (err ? text::os_error_text(err) : std::string("failed to fill whole buffer")));
    std::string kmer(k, 'A');
    for (uint64_t i = 0; i < k; ++i)
      kmer[i] = kBase[(static_cast<uint8_t>(payload[i / 4]) >> (2 * (i % 4))) & 3];
    // The position is the record's index counted from 1, clamped at kMaxPos. The chromosome is
    // "KMER", ref is "N" and the k-mer is the alt allele.
    int32_t pos = r > static_cast<uint64_t>(kMaxPos) ? kMaxPos : static_cast<int32_t>(r);
    out.push_back(SiteRecord{"KMER", pos, "N", std::move(kmer)});
  }
  return out;
}

// ASCII case-insensitive match; the listed names must be lower case.
bool name_in(std::string_view tok, std::initializer_list<const char*> names) {
  std::string low = text::ascii_lower(tok);
  for (const char* n : names)
    if (low == n) return true;
  return false;
}

std::vector<SiteRecord> read_text_form(const std::string& path) {
  LineReader lines = open_buffered_text_file(path);
  std::string line;
  std::vector<std::string_view> tokens;
  std::vector<SiteRecord> out;
  uint64_t line_no = 0;
  bool delimiter_chosen = false, header_tested = false, defaults = true;
  MatrixDelimiter delim;
  size_t c_chr = 0, c_pos = 1, c_ref = 2, c_alt = 3;
  while (next_numbered_text_line(lines, path, line, line_no)) {
    std::string_view t = text::trim(line);
    if (t.empty()) continue;
    // The first non-blank line fixes the delimiter for the whole file: TAB if present, else ',' if
    // present, else automatic splitting.
    if (!delimiter_chosen) {
      delimiter_chosen = true;
      if (t.find('\t') != std::string_view::npos) delim = U'\t';
      else if (t.find(',') != std::string_view::npos) delim = U',';
    }
    split_matrix_line(t, delim, tokens);
    if (tokens.empty()) continue;
    // Only the first line with tokens is tested as a header. All four roles must be named for it
    // to count. Because of the else-if, each token fills at most one role, and the first match per
    // role wins. A matched header line is skipped; otherwise the line is read as data.
    if (!header_tested) {
      header_tested = true;
      std::optional<size_t> h[4];
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (!h[0] && name_in(tokens[i], {"chr", "chrom", "#chrom", "chromosome"})) h[0] = i;
        else if (!h[1] && name_in(tokens[i], {"bp", "ps", "pos", "position"})) h[1] = i;
        else if (!h[2] && name_in(tokens[i], {"a0", "ref", "allele0", "allele_0", "ref_allele"})) h[2] = i;
        else if (!h[3] && name_in(tokens[i], {"a1", "alt", "allele1", "allele_1", "alt_allele"})) h[3] = i;
      }
      if (h[0] && h[1] && h[2] && h[3]) {
        c_chr = *h[0];
        c_pos = *h[1];
        c_ref = *h[2];
        c_alt = *h[3];
        defaults = false;
        continue;
      }
    }
    // While the default columns 0 to 3 are still in use, each line is tested. A line with at least
    // 6 tokens, a second token that is a single '+', '-', '0' or '1', and an int32 fourth token
    // switches to columns 0, 3, 4, 5 for the rest of the file. Example: "1 + 0 12345 A G" gives
    // chr "1", position 12345, A, G.
    if (defaults && tokens.size() >= 6 && tokens[1].size() == 1 &&
        (tokens[1][0] == '+' || tokens[1][0] == '-' || tokens[1][0] == '0' || tokens[1][0] == '1') &&
        text::parse_i32(tokens[3])) {
      c_pos = 3;
      c_ref = 4;
      c_alt = 5;
      defaults = false;
    }
    // A line must reach the highest column in use; shorter lines fail and the message quotes the
    // line.
    size_t need = std::max({c_chr, c_pos, c_ref, c_alt});
    if (tokens.size() <= need) fail("Malformed site line at " + path + ":" + std::to_string(line_no) + ": " + std::string(t));
    std::optional<int32_t> pos = text::parse_i32(tokens[c_pos]);
    if (!pos)
      fail("invalid position at " + path + ":" + std::to_string(line_no) + " -> " + std::string(tokens[c_pos]));
    out.push_back(SiteRecord{std::string(tokens[c_chr]), *pos, std::string(tokens[c_ref]), std::string(tokens[c_alt])});
  }
  // A file without site lines (empty, blank lines, a header alone) holds no
  // records: the sidecar of a file without rows.
  return out;
}

}  // namespace

// Zero bases gives "N", not an empty string. Positions past the end of bytes stay 'N', so a short
// span is never read past. Example: byte 0x32 with n = 2 gives low nibble 2 'C' and high nibble 3
// 'G', which is "CG".
std::string decode_nibble_alleles(std::span<const uint8_t> bytes, uint64_t n) {
  if (n == 0) return "N";
  static const char kBase[4] = {'A', 'T', 'C', 'G'};
  std::string s(n, 'N');
  for (uint64_t i = 0; i < n && i / 2 < bytes.size(); ++i) {
    uint8_t code = (i % 2 == 0) ? (bytes[i / 2] & 0x0F) : (bytes[i / 2] >> 4);
    s[i] = code < 4 ? kBase[code] : 'N';
  }
  return s;
}

std::vector<SiteRecord> read_bsite(const std::string& path) {
  char magic[8];
  {
    // The handle is scoped so it closes before the chosen reader reopens the file.
    FileHandle f = open_read(path);
    int err;
    size_t got = read_up_to(f.get(), reinterpret_cast<uint8_t*>(magic), 8, err);
    // A file shorter than 8 bytes, or an unreadable one, goes to the text reader, which reports
    // its own errors or returns no records.
    if (err || got < 8) return read_text_form(path);
  }
  if (std::memcmp(magic, "KPBSIT02", 8) == 0) return read_dict_form(path);
  if (std::memcmp(magic, "KPBSITE1", 8) == 0) return read_kmer_form(path);
  return read_text_form(path);
}

void write_cached_bim(const std::string& path, const std::vector<SiteRecord>& sites) {
  // The whole content is built first so the comparison and the write use the same bytes.
  std::string content;
  for (const SiteRecord& s : sites) append_bim_line(content, s, s.ref_allele, s.alt_allele);
  // Leave an identical file alone (another process may be reading it).
  struct stat st;
  // Only a regular file of exactly the same size is compared. Any mismatch or read failure falls
  // through to the atomic rewrite.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == content.size()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      FileHandle f(fd);
      std::string old(content.size(), '\0');
      int err;
      size_t got = read_up_to(fd, reinterpret_cast<uint8_t*>(old.data()), old.size(), err);
      if (!err && got == old.size() && old == content) return;
    }
  }
  write_file_atomically(path, content);
}

}  // namespace kp::gf
