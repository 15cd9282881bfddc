// Resolving a matrix-shaped genotype input: classification, sidecar search,
// sample IDs, stale-cache check, shape and site records.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/gfcore/npy.hpp"
#include "io/gfcore/resolver.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {

using OptPath = std::optional<std::string>;

// Index just after the last '/', or 0 when there is none; for "dir/a.txt" it is 4.
size_t name_start(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? 0 : slash + 1;
}
// Position of the extension dot in the final name, or npos.
size_t ext_dot(const std::string& p) {
  // Only the final name is searched. ".." and a name whose only dot is its first character
  // (".hidden") have no extension; for "d/x.tar.gz" the last dot, before "gz", is returned.
  size_t s = name_start(p);
  std::string_view name = std::string_view(p).substr(s);
  if (name == "..") return std::string::npos;
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::string::npos;
  return s + dot;
}
// Text after the extension dot, with its case kept ("a/b.TXT" gives "TXT"); empty when there is no
// extension.
std::string extension(const std::string& p) {
  size_t d = ext_dot(p);
  return d == std::string::npos ? std::string() : p.substr(d + 1);
}
// Drops one leading '~' from the final name ("d/~m" becomes "d/m"); nullopt when the final name
// does not start with '~', including an empty final name.
OptPath stem_without_tilde(const std::string& p) {
  size_t s = name_start(p);
  if (s < p.size() && p[s] == '~') return p.substr(0, s) + p.substr(s + 1);
  return std::nullopt;
}
// Extension first, then tilde: "d/~m.npy" gives "d/m", the name the sidecars are searched under.
std::string base_stem_of(const std::string& p) {
  std::string stem = path_stem(p);
  return stem_without_tilde(stem).value_or(stem);
}

// Any stat success counts, directories included; stat follows links, so a dangling link counts as
// absent.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
bool is_regular(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Suffixes are tried in list order and the first existing path wins, so the order sets precedence:
// ".bin.id" beats ".id", which beats ".fam".
OptPath first_existing(const std::string& stem, std::initializer_list<const char*> suffixes) {
  for (const char* s : suffixes) {
    std::string c = stem + s;
    if (exists(c)) return c;
  }
  return std::nullopt;
}
constexpr std::initializer_list<const char*> kIdSuffixes = {".bin.id", ".id", ".fam"};
OptPath ids_of(const std::string& s) { return first_existing(s, kIdSuffixes); }
OptPath bim_of(const std::string& s) { return first_existing(s, {".bim"}); }
OptPath bin_of(const std::string& s) { return first_existing(s, {".bin"}); }
OptPath txt_of(const std::string& s) { return first_existing(s, {".txt", ".tsv", ".csv"}); }
OptPath site_of(const std::string& s) {
  return first_existing(s, {".bsite", ".bin.site", ".site", ".site.tsv", ".site.txt", ".site.csv", ".sites.tsv",
                            ".sites.txt", ".sites.csv"});
}
// The fold calls each callable left to right only while r is still empty, so later searches never
// run once one finds a path.
template <class... F>
OptPath first_of(F&&... f) {
  OptPath r;
  ((r ? void() : void(r = f())), ...);
  return r;
}

// Path components without empty and "." parts, for comparing paths.
std::string normal_components(const std::string& p) {
  // "./a//b/" becomes "a/b/" and "/x/./y" becomes "/x/y/"; ".." is kept as a component, so two
  // names of one file through ".." or links still differ.
  std::string out = (!p.empty() && p[0] == '/') ? "/" : "";
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string_view c = std::string_view(p).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!c.empty() && c != ".") {
      out.append(c);
      out.push_back('/');
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

// The ID file is often a fallback name the caller never wrote (the input's
// name followed by ".id"), so a failed open names it, and, when no sidecar
// was found, every name that was searched.
LineReader open_sample_id_file(const std::string& path, const std::vector<std::string>& tried) {
  // Rethrown with the original error kind, only the message is extended.
  try {
    return open_buffered_text_file(path);
  } catch (const Error& e) {
    std::string msg = "sample ID file " + path + ": " + e.what();
    if (!tried.empty()) {
      msg += "; looked for ";
      for (size_t i = 0; i < tried.size(); ++i) msg += (i ? ", " : "") + tried[i];
    }
    fail(e.kind, msg);
  }
}

std::vector<std::string> read_sample_ids(const std::string& path, const std::vector<std::string>& tried) {
  LineReader lines = open_sample_id_file(path, tried);
  // The extension is compared in lower case, so ".FAM" is also read as FAM.
  const bool fam = text::ascii_lower(extension(path)) == "fam";
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  std::string line;
  std::vector<std::string_view> parts;
  uint64_t line_no = 0;
  while (next_numbered_text_line(lines, path, line, line_no)) {
    // Blank lines are skipped, but line_no still counts them, so messages give the line's place in
    // the file.
    std::string_view t = text::trim(line);
    if (t.empty()) continue;
    std::string id;
    if (fam) {
      split_whitespace(t, parts);
      if (parts.size() < 2)
        fail(path + ":" + std::to_string(line_no) + ": expected PLINK FAM line with >=2 columns (FID IID ...)");
      id = std::string(parts[1]);
    } else {
      // No delimiter is passed here; the trimmed line must split into exactly one field.
      split_matrix_line(t, std::nullopt, parts);
      if (parts.size() != 1) fail(path + ":" + std::to_string(line_no) + ": expected 1 sample ID per line");
      id = std::string(parts[0]);
    }
    // The first repeated ID fails the whole read.
    if (!seen.insert(id).second) fail("duplicate sample ID in " + path + ": " + id);
    ids.push_back(std::move(id));
  }
  if (ids.empty()) fail("no sample IDs found in " + path);
  return ids;
}

// Needs txt_path set. Compares the newest modification time among the sources with the oldest
// among the cache files that exist; when some cache is strictly older than some source, every
// existing cache file is deleted so the shape step rebuilds it.
void stale_cache_check(const ResolvedInputPaths& p) {
  std::vector<std::string> sources = {*p.txt_path, p.ids_path};
  if (p.site_path) sources.push_back(*p.site_path);
  // When the BIM sidecar is the cache BIM itself it is no source; counting it would let an NPY
  // cache older than its own BIM look stale.
  if (p.bim_path && normal_components(*p.bim_path) != normal_components(p.cache_bim_path))
    sources.push_back(*p.bim_path);
  std::vector<std::string> caches;
  for (const std::string& c : {p.npy_path, p.cache_bim_path})
    if (exists(c)) caches.push_back(c);
  if (caches.empty()) return;
  auto before = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  };
  std::optional<struct timespec> newest, oldest;
  struct stat st;
  for (const auto& s : sources)
    if (::stat(s.c_str(), &st) == 0 && (!newest || before(*newest, st.st_mtim))) newest = st.st_mtim;
  for (const auto& c : caches)
    if (::stat(c.c_str(), &st) == 0 && (!oldest || before(st.st_mtim, *oldest))) oldest = st.st_mtim;
  // Equal times are not stale; nothing is done when no source or no cache could be stat'ed.
  if (!newest || !oldest || !before(*oldest, *newest)) return;
  std::string warn = "warning: detected stale TXT cache for " + p.base +
                     " (cache older than genotype files); removing and rebuilding.\n";
  std::fwrite(warn.data(), 1, warn.size(), stderr);
  std::fflush(stderr);
  // Both caches go, not only the older one, since the BIM and NPY are rebuilt from the same
  // sources.
  for (const std::string& c : {p.npy_path, p.cache_bim_path}) {
    if (exists(c) && ::unlink(c.c_str()) != 0)
      fail("failed to remove stale cache file " + c + ": " + text::last_os_error_text());
  }
}

struct MappedFile {
  ReadOnlyMap map;
};
// Maps the file from offset 0 at the size fstat reports; open is retried on EINTR and other
// failures carry the OS error text.
MappedFile map_whole(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::last_os_error_text());
  FileHandle f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(text::last_os_error_text());
  return MappedFile{ReadOnlyMap::map(fd, 0, static_cast<uint64_t>(st.st_size))};
}

// Text that is not valid UTF-8 has every byte above 0x7F replaced by U+FFFD, even the bytes of
// well-formed sequences: "a\xFF" becomes "a" followed by U+FFFD.
std::string lossy(const std::string& s) {
  if (text::utf8_valid(s)) return s;
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

// "d/x.tar.gz" gives "d/x.tar"; a path without an extension comes back unchanged.
std::string path_stem(const std::string& p) {
  size_t d = ext_dot(p);
  return d == std::string::npos ? p : p.substr(0, d);
}

// "d/m" gives "d/~m"; a name already starting with '~' is kept, and an empty or non-UTF-8 name
// gives "d/~".
std::string cache_stem(const std::string& p) {
  size_t s = name_start(p);
  if (s < p.size() && p[s] == '~') return p;
  std::string name = p.substr(s);
  if (name.empty() || !text::utf8_valid(name)) return p.substr(0, s) + "~";
  return p.substr(0, s) + "~" + name;
}

// A 32-byte header of magic, rows at offset 8 and samples at 16, then rows of one bit per sample
// rounded up to whole bytes (10 samples take 2 bytes). Bytes after the data are allowed.
BinHeader check_bin_file(std::span<const uint8_t> b) {
  if (b.size() < 32) fail("BIN file too small");
  if (std::memcmp(b.data(), "KPBIN001", 8) != 0) fail("invalid BIN magic");
  auto le64 = [&](size_t o) {
    uint64_t v = 0;
    // Bytes go from o+7 down to o, so b[o] ends up least significant (little-endian).
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[o + static_cast<size_t>(i)];
    return v;
  };
  const uint64_t rows = le64(8), samples = le64(16);
  if (samples == 0) fail("BIN n_samples is zero");
  const uint64_t row_bytes = samples / 8 + (samples % 8 != 0);
  // samples is at least 1 here, so row_bytes is too; both bounds are checked before the multiply
  // and the add can wrap.
  if (row_bytes != 0 && rows > UINT64_MAX / row_bytes) fail("BIN data size overflow");
  const uint64_t data = rows * row_bytes;
  if (data > UINT64_MAX - 32) fail("BIN file size overflow");
  if (b.size() < data + 32) fail("BIN payload truncated");
  return BinHeader{rows, samples, 32};
}

// Precedence: the site file, then a BIM sidecar, then an existing cache BIM, else placeholder
// records. Each list read must have exactly expected_rows entries, and lists not read from the
// cache BIM are written to it.
std::vector<SiteRecord> read_site_sidecar(const ResolvedInputPaths& p, uint64_t expected_rows) {
  auto count_check = [&](const char* what, const std::string& path, const std::vector<SiteRecord>& s) {
    if (s.size() != expected_rows)
      fail(std::string(what) + " row count mismatch: " + path + " has " + std::to_string(s.size()) +
           " rows, expected " + std::to_string(expected_rows));
  };
  if (p.site_path) {
    std::vector<SiteRecord> s = read_bsite(*p.site_path);
    count_check("site", *p.site_path, s);
    write_cached_bim(p.cache_bim_path, s);
    return s;
  }
  if (p.bim_path) {
    std::vector<SiteRecord> s = read_bim_sites(*p.bim_path);
    count_check("bim", *p.bim_path, s);
    write_cached_bim(p.cache_bim_path, s);
    return s;
  }
  if (exists(p.cache_bim_path)) {
    std::vector<SiteRecord> s = read_bim_sites(p.cache_bim_path);
    count_check("cached bim", p.cache_bim_path, s);
    return s;
  }
  std::vector<SiteRecord> s;
  s.reserve(static_cast<size_t>(expected_rows));
  for (uint64_t i = 0; i < expected_rows; ++i) {
    // Placeholder positions are i + 1, capped at INT32_MAX: index 2147483646 and every later row
    // get 2147483647.
    int32_t pos = i >= 2147483647ull ? 2147483647 : static_cast<int32_t>(i + 1);
    s.push_back(SiteRecord{"N", pos, "N", "N"});
  }
  write_cached_bim(p.cache_bim_path, s);
  return s;
}

namespace {

enum class InputKind { Text, Npy, Bin, OtherFile, Prefix };

// The kind of input P names, from its extension; a named text, NPY or BIN
// file must exist.
InputKind classify_input(const std::string& P) {
  // Lower-cased only when valid UTF-8; other extensions are compared as they are and match none of
  // the names below.
  std::string ext = extension(P);
  if (text::utf8_valid(ext)) ext = text::ascii_lower(ext);
  if (ext == "txt" || ext == "tsv" || ext == "csv") {
    if (!exists(P)) fail("text matrix file not found: " + P);
    return InputKind::Text;
  }
  if (ext == "npy") {
    if (!exists(P)) fail("NPY file not found: " + P);
    return InputKind::Npy;
  }
  if (ext == "bin") {
    if (!exists(P)) fail("BIN file not found: " + P);
    return InputKind::Bin;
  }
  // Any other regular file is read as a text matrix; everything else, a missing path or a
  // directory included, is a prefix.
  return is_regular(P) ? InputKind::OtherFile : InputKind::Prefix;
}

// The files of an input of that kind: the data (text, BIN, NPY or its cache)
// and the sidecars, each taken from the first stem that has it.
ResolvedInputPaths resolve_input_paths(const std::string& P, InputKind kind) {
  // base is the input's name with extension and leading '~' stripped for named data files; a
  // prefix or other file only loses the '~'.
  ResolvedInputPaths paths;
  std::string& base = paths.base;
  if (kind == InputKind::Text || kind == InputKind::Npy || kind == InputKind::Bin) base = base_stem_of(P);
  else base = stem_without_tilde(P).value_or(P);
  const std::string cache = cache_stem(base);
  const std::string stem = path_stem(P);
  paths.cache_bim_path = cache + ".bim";
  // When no ID sidecar exists: the names searched, and base + ".id".
  auto id_fallback = [&](std::initializer_list<std::string> stems) {
    for (const std::string& st : stems)
      for (const char* suffix : kIdSuffixes) {
        std::string c = st + suffix;
        if (std::find(paths.ids_tried.begin(), paths.ids_tried.end(), c) == paths.ids_tried.end())
          paths.ids_tried.push_back(std::move(c));
      }
    return OptPath(base + ".id");
  };
  switch (kind) {
    case InputKind::Text:
      paths.txt_path = P;
      paths.npy_path = cache + ".npy";
      paths.ids_path =
          *first_of([&] { return ids_of(base); }, [&] { return ids_of(cache); }, [&] { return id_fallback({base, cache}); });
      paths.site_path = site_of(base);
      paths.bim_path = first_of([&] { return bim_of(base); }, [&] { return bim_of(cache); });
      break;
    case InputKind::Npy:
    case InputKind::Bin:
      // A text matrix beside an NPY or BIN sets txt_path; for an NPY this makes matrix_shape
      // convert the text into P instead of reading P's header.
      paths.txt_path = first_of([&] { return txt_of(base); }, [&] { return txt_of(stem); });
      if (kind == InputKind::Bin) paths.bin_path = P;
      paths.npy_path = kind == InputKind::Npy ? P : cache + ".npy";
      paths.ids_path =
          *first_of([&] { return ids_of(base); }, [&] { return ids_of(stem); }, [&] { return id_fallback({base, stem}); });
      paths.site_path = first_of([&] { return site_of(base); }, [&] { return site_of(stem); });
      paths.bim_path = first_of([&] { return bim_of(base); }, [&] { return bim_of(stem); });
      break;
    case InputKind::OtherFile:
      paths.txt_path = P;
      paths.npy_path = cache + ".npy";
      paths.ids_path =
          *first_of([&] { return ids_of(base); }, [&] { return ids_of(cache); }, [&] { return id_fallback({base, cache}); });
      paths.site_path = first_of([&] { return site_of(base); }, [&] { return site_of(cache); });
      paths.bim_path = first_of([&] { return bim_of(base); }, [&] { return bim_of(cache); });
      break;
    case InputKind::Prefix:
      paths.txt_path = first_of([&] { return txt_of(base); }, [&] { return txt_of(P); });
      paths.bin_path = first_of([&] { return bin_of(base); }, [&] { return bin_of(P); }, [&] { return bin_of(cache); });
      paths.npy_path = cache + ".npy";
      paths.ids_path = *first_of([&] { return ids_of(base); }, [&] { return ids_of(P); }, [&] { return ids_of(cache); },
                                 [&] { return id_fallback({base, P, cache}); });
      paths.site_path =
          first_of([&] { return site_of(base); }, [&] { return site_of(P); }, [&] { return site_of(cache); });
      paths.bim_path = first_of([&] { return bim_of(base); }, [&] { return bim_of(P); }, [&] { return bim_of(cache); });
      // A prefix needs some data: an existing NPY cache, a text matrix or a BIN.
      if (!exists(paths.npy_path) && !paths.txt_path && !paths.bin_path) fail("text matrix not found: " + P);
      break;
  }
  return paths;
}

// Rows and columns of the data: the BIN or NPY header, or those of the text
// matrix as it is converted to its NPY cache. The header's mapping is kept
// in `mapped`.
std::pair<uint64_t, uint64_t> matrix_shape(const ResolvedInputPaths& paths, MatrixDelimiter delim, uint64_t n_ids,
                                           std::optional<MappedFile>& mapped) {
  // Precedence: BIN, then the NPY header when there is no text, else converting the text into
  // npy_path. In that last case mapped stays empty.
  if (paths.bin_path) {
    mapped = map_whole(*paths.bin_path);
    BinHeader h = check_bin_file(mapped->map.bytes());
    return {h.rows, h.samples};
  }
  if (!paths.txt_path) {
    mapped = map_whole(paths.npy_path);
    NpyHeader h = read_npy_f32_header(mapped->map.bytes());
    return {h.rows, h.cols};
  }
  return txt_matrix_to_npy_cache(*paths.txt_path, paths.npy_path, delim, n_ids);
}

}  // namespace

// The steps depend on their order: the ID count feeds the conversion, the shape feeds the site
// count, and the stale check must run before conversion so removed caches get rebuilt.
GenotypeInput resolve_genotype_input(const std::string& P, const std::optional<std::string>& delimiter) {
  // 1. Classify, 2. paths, 3. delimiter, 4. sample IDs.
  ResolvedInputPaths paths = resolve_input_paths(P, classify_input(P));
  MatrixDelimiter delim = parse_matrix_delimiter(delimiter);
  std::vector<std::string> ids = read_sample_ids(paths.ids_path, paths.ids_tried);
  const uint64_t n_ids = ids.size();

  // 5. Stale cache.
  if (paths.txt_path && !paths.bin_path) {
    // Only when text is the data source; with a BIN present the cache files are not consulted.
    stale_cache_check(paths);
    // The cached BIM found as the BIM sidecar may just have been removed.
    if (paths.bim_path && !exists(*paths.bim_path)) paths.bim_path.reset();
  }

  // 6. Shape, 7. columns against IDs, 8. sites.
  std::optional<MappedFile> mapped;
  const auto [rows, cols] = matrix_shape(paths, delim, n_ids, mapped);
  if (cols != n_ids)
    fail("sample ID count mismatch: ids=" + std::to_string(n_ids) + ", matrix columns=" + std::to_string(cols));
  // Sites come after the shape so their count can be checked against the rows.
  std::vector<SiteRecord> sites = read_site_sidecar(paths, rows);

  // 9. The data file, mapped.
  const std::string data_path = paths.bin_path ? *paths.bin_path : paths.npy_path;
  // In the text case the freshly written NPY is mapped here, and its header is checked again
  // against the shape the conversion reported.
  if (!mapped) mapped = map_whole(data_path);
  uint64_t r2, c2, offset;
  if (paths.bin_path) {
    BinHeader h = check_bin_file(mapped->map.bytes());
    r2 = h.rows, c2 = h.samples, offset = h.data_offset;
  } else {
    NpyHeader h = read_npy_f32_header(mapped->map.bytes());
    r2 = h.rows, c2 = h.cols, offset = h.data_offset;
  }
  if (r2 != rows || c2 != n_ids)
    fail("cached matrix shape mismatch for " + data_path + ": expected (" + std::to_string(rows) + ", " +
         std::to_string(n_ids) + "), got (" + std::to_string(r2) + ", " + std::to_string(c2) + ")");
  // Keeps n_ids * 4 below 2^64 for the NPY row size computed further down.
  if (!paths.bin_path && c2 >= (uint64_t{1} << 62)) fail("row byte size overflow");

  GenotypeInput in;
  // Message and display copies only: any byte that is not valid UTF-8 is replaced, while files are
  // opened by their raw paths above.
  in.prefix = lossy(paths.base);
  in.data_path = lossy(data_path);
  in.sample_ids = std::move(ids);
  in.sites = std::move(sites);
  in.map = std::move(mapped->map);
  in.data_offset = offset;
  in.n_samples = n_ids;
  in.n_rows = rows;
  // BIN rows pack eight samples per byte rounded up (10 samples give 2 bytes); NPY rows hold
  // 4-byte floats (10 samples give 40 bytes).
  in.row_bytes = paths.bin_path ? (n_ids / 8 + (n_ids % 8 != 0)) : n_ids * 4;
  in.cursor = 0;
  in.is_bin = paths.bin_path.has_value();
  in.files.push_back(data_path);
  // After the data file, each sidecar and the cache BIM is listed only if it exists now.
  for (const OptPath& f : {paths.txt_path, OptPath(paths.ids_path), paths.site_path, paths.bim_path,
                           OptPath(paths.cache_bim_path)})
    if (f && exists(*f)) in.files.push_back(*f);
  return in;
}

}  // namespace kp::gf
