// A rule-input file cut down to chosen sample columns, with its site
// sidecar copied and its ID sidecar cut to match.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.hpp"
#include "core/text/text.hpp"
#include "io/gfcore/gfcore.hpp"
#include "stats/bramblet/bramblet.hpp"

namespace kp::bramblet {

namespace {

// Leads every message raised by subset_bin_samples, and is the name handed to parse_bin_header.
constexpr const char* kPrefix = "bramblet_subset_bin_samples";

// Text after the last '/', or the whole path when there is none; empty when p ends in '/'.
std::string last_component(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The whole file; the OS error text alone on failure.
std::vector<uint8_t> read_whole(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::last_os_error_text());
  gf::FileHandle f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(text::last_os_error_text());
  // A directory can be opened read-only, so it is refused here with the EISDIR text rather than at
  // the first read.
  if (S_ISDIR(st.st_mode)) fail(text::os_error_text(EISDIR));
  std::vector<uint8_t> out;
  // st_size is only a capacity hint: the loop reads until read returns 0, so the result holds
  // every byte read, whatever the size was at fstat time.
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(text::last_os_error_text());
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// Returns 0 once all n bytes are written, the errno of a failed write, or -1 when write makes no
// progress; EINTR is retried and short writes continue from where they stopped.
int write_fully(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return -1;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}
std::string write_error_text(int err) { return err < 0 ? "failed to write whole buffer" : text::os_error_text(err); }

// Rethrows a failure of group.add with lead and path in front of its message.
OutputFile& add_member(OutputGroup& group, const std::string& path, const std::string& lead) {
  try {
    return group.add(path);
  } catch (const Error& e) {
    fail(lead + path + ": " + e.what());
  }
}

// Where the site sidecar `found` of bin_path goes for out_bin_path: the
// output's stem with the suffix that follows the input's stem name in the
// sidecar's name; nothing for an empty suffix.
std::optional<std::string> site_copy_destination(const std::string& found, const std::string& bin_path,
                                                 const std::string& out_bin_path) {
  const std::string name = last_component(found);
  if (name.empty() || !text::utf8_valid(name)) fail("invalid sidecar filename");
  const std::string prefix = last_component(bin_path_stem(bin_path));
  if (prefix.empty() || !text::utf8_valid(prefix)) fail("invalid src prefix");
  // For a sidecar "x.sites" beside a stem named "x", the suffix is ".sites" and the copy goes to
  // the output stem plus ".sites"; a name not starting with "x", or exactly "x", gives nothing.
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) return std::nullopt;
  return bin_path_stem(out_bin_path) + name.substr(prefix.size());
}

void copy_site_sidecar(OutputGroup& group, const std::string& found, const std::string& dest) {
  auto copy_fail = [&](const std::string& t) { fail("copy " + found + " -> " + dest + ": " + t); };
  std::vector<uint8_t> bytes;
  struct stat st;
  try {
    bytes = read_whole(found);
  } catch (const Error& e) {
    copy_fail(e.what());
  }
  // The mode comes from a separate stat taken after the read; the mask keeps the permission bits
  // together with the setuid, setgid and sticky bits, and these are applied to the copy by the
  // fchmod below.
  if (::stat(found.c_str(), &st) != 0) copy_fail(text::last_os_error_text());
  OutputFile* f = nullptr;
  try {
    f = &group.add(dest);
  } catch (const Error& e) {
    copy_fail(e.what());
  }
  if (int e = write_fully(f->fd(), bytes.data(), bytes.size())) copy_fail(write_error_text(e));
  if (::fchmod(f->fd(), st.st_mode & 07777) != 0) copy_fail(text::last_os_error_text());
}

// The IDs of an ID sidecar in file order (second field of a .fam line).
std::vector<std::string> read_ids(const std::string& found) {
  gf::LineReader lines = [&] {
    try {
      return gf::open_buffered_text_file(found);
    } catch (const Error& e) {
      fail("open " + found + ": " + e.what());
    }
  }();
  const size_t dot = last_component(found).rfind('.');
  const std::string name = last_component(found);
  // The extension after the last dot decides the format, case-insensitively; a dot at position 0
  // does not count, so a file named ".fam" is read as one ID per line.
  const bool fam = dot != std::string::npos && dot > 0 && text::ascii_lower(name.substr(dot + 1)) == "fam";
  std::vector<std::string> ids;
  std::vector<std::string_view> fields;
  std::string line;
  uint64_t line_no = 0;
  for (;;) {
    bool got;
    try {
      got = lines.next_text_line(line);
    } catch (const Error& e) {
      fail("read " + found + ":" + std::to_string(line_no + 1) + ": " + e.what());
    }
    if (!got) break;
    ++line_no;
    gf::split_whitespace(line, fields);
    // Blank lines are skipped but still counted, so error line numbers match the file.
    if (fields.empty()) continue;
    if (fam) {
      if (fields.size() < 2) fail(found + ":" + std::to_string(line_no) + " malformed FAM row (need >=2 columns)");
      ids.emplace_back(fields[1]);
    } else {
      ids.emplace_back(fields[0]);
    }
  }
  return ids;
}

void write_id_subset(OutputGroup& group, const std::vector<std::string>& ids, const std::string& out_path,
                     const std::vector<uint64_t>& indices) {
  create_parent_dirs(out_path);
  OutputFile& f = add_member(group, out_path, "create ");
  std::string buf;
  // Indices are written in their given order; a repeated index repeats its ID.
  for (uint64_t i : indices) {
    if (i >= ids.size())
      fail("sample index out of range while subsetting IDs: " + std::to_string(i) + " >= " +
           std::to_string(ids.size()));
    buf += ids[i];
    buf += '\n';
  }
  if (int e = write_fully(f.fd(), buf.data(), buf.size())) fail("write " + out_path + ": " + write_error_text(e));
}

}  // namespace

void subset_bin_samples(const SubsetBinSamplesArgs& a) {
  const std::string pre = std::string(kPrefix) + ": ";
  const std::vector<uint64_t>& idx = a.sample_indices;
  // An empty index list is refused before the input is read.
  if (idx.empty()) fail(ErrKind::Value, pre + "sample_indices is empty");
  std::vector<uint8_t> in;
  try {
    in = read_whole(a.bin_path);
  } catch (const Error& e) {
    fail(pre + e.what());
  }
  const BinHeader h = parse_bin_header(in, in.size(), kPrefix);
  // Every index is checked before any output exists, so an out-of-range index creates no files.
  for (uint64_t i : idx)
    if (i >= h.n_samples)
      fail(ErrKind::Value, pre + "sample index out of range " + std::to_string(i) + " >= " +
                               std::to_string(h.n_samples));
  const uint64_t k = idx.size();
  // Bytes per output row, rounded up: k = 10 gives 1 + 1 = 2.
  const uint64_t out_rb = k / 8 + (k % 8 != 0);
  // Ensures kBinHeaderBytes + n_rows * out_rb cannot wrap around in uint64.
  if (h.n_rows != 0 && out_rb > (UINT64_MAX - kBinHeaderBytes) / h.n_rows) fail(pre + "payload overflow");

  // The sidecars found beside the input, and where their copies go.
  const std::optional<std::string> site = find_site_sidecar(a.bin_path);
  const std::optional<std::string> site_dest =
      site ? site_copy_destination(*site, a.bin_path, a.out_bin_path) : std::nullopt;
  const std::optional<std::string> ids_found = find_id_sidecar(a.bin_path);
  // The ID output path is always derived, but it is used only when an ID sidecar was found.
  const std::string id_out = bin_id_sidecar_path(a.out_bin_path);

  // No output over an input, no two outputs on one file.
  InputFiles inputs;
  inputs.file(a.bin_path);
  if (ids_found) inputs.file(*ids_found);
  if (site) inputs.file(*site);
  OutputFiles outs;
  outs.file("out_bin_path", a.out_bin_path);
  refuse_output_over_inputs("out_bin_path", a.out_bin_path, inputs);
  if (site_dest) {
    refuse_output_over_inputs("out_bin_path", *site_dest, inputs);
    outs.file("out_bin_path", *site_dest);
  }
  if (ids_found) {
    refuse_output_over_inputs("out_bin_path", id_out, inputs);
    outs.file("out_bin_path", id_out);
  }
  outs.refuse_shared();

  // The output in one buffer.
  std::vector<uint8_t> out(kBinHeaderBytes + h.n_rows * out_rb, 0);
  // The first 8 header bytes come from the input unchanged; row count and sample count follow as
  // two little-endian 64-bit values at offsets 8 and 16.
  std::memcpy(out.data(), in.data(), 8);
  for (int b = 0; b < 8; ++b) {
    out[8 + b] = static_cast<uint8_t>(h.n_rows >> (8 * b));
    out[16 + b] = static_cast<uint8_t>(k >> (8 * b));
  }
  for (uint64_t r = 0; r < h.n_rows; ++r) {
    const uint8_t* src = in.data() + kBinHeaderBytes + r * h.row_bytes;
    uint8_t* dst = out.data() + kBinHeaderBytes + r * out_rb;
    // Output bit j takes input bit idx[j], least significant bit first within each byte: with idx
    // = {5, 0}, bit 0 of dst byte 0 is bit 5 of src byte 0, and bit 1 is src bit 0.
    for (uint64_t j = 0; j < k; ++j)
      if ((src[idx[j] / 8] >> (idx[j] % 8)) & 1) dst[j / 8] |= static_cast<uint8_t>(1u << (j % 8));
  }

  // All three outputs are added to one group, and commit is reached only after every write
  // succeeded; any fail before it leaves the group uncommitted.
  OutputGroup group;
  OutputFile& f = add_member(group, a.out_bin_path, pre + "create ");
  if (int e = write_fully(f.fd(), out.data(), out.size()))
    fail(pre + "write " + a.out_bin_path + ": " + write_error_text(e));
  if (site_dest) copy_site_sidecar(group, *site, *site_dest);
  // The IDs are read only after the bin and the site copy are written, so a malformed ID sidecar
  // fails after those writes, still before commit.
  if (ids_found) write_id_subset(group, read_ids(*ids_found), id_out, idx);
  group.commit();
}

}  // namespace kp::bramblet
