#include "core/paths.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kp {
namespace {

// The files mapped into any of `ranges`, in the order of the process's
// memory map, each once. Empty where the platform does not list its mappings.
std::vector<std::string> files_mapped_into(const std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) {
  std::vector<std::string> files;
#if defined(__linux__)
  if (ranges.empty()) return files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "begin-end perms offset dev inode   pathname"
    unsigned long long begin = 0, end = 0, inode = 0;
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %llu %n", &begin, &end, &inode, &name_at) != 3) continue;
    if (inode == 0 || name_at <= 0 || static_cast<size_t>(name_at) >= line.size() || line[name_at] != '/') continue;
    std::string name = line.substr(static_cast<size_t>(name_at));
    static constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() >= kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      continue;
    bool hit = false;
    for (const auto& [lo, hi] : ranges) hit = hit || (lo < end && begin < hi);
    if (!hit) continue;
    bool seen = false;
    for (const std::string& f : files) seen = seen || f == name;
    if (!seen) files.push_back(std::move(name));
  }
#else
  (void)ranges;
#endif
  return files;
}

// Where a file at `path` lives: the folder that holds it, as the system
// resolves it (symbolic links, "." and ".." of the folder part followed), and
// its final name. Two spellings with the same place name one file whether or
// not it exists yet.
struct Place {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
};

// The place of `path`; nullopt when its folder cannot be reached or its
// final name is empty, "." or ".." (the path names a folder).
std::optional<Place> place_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  Place p;
  p.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (p.name.empty() || p.name == "." || p.name == "..") return std::nullopt;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  p.dev = st.st_dev;
  p.ino = st.st_ino;
  return p;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
    return true;
  const std::optional<Place> pa = place_of(a);
  if (pa) {
    const std::optional<Place> pb = place_of(b);
    if (pb && pa->dev == pb->dev && pa->ino == pb->ino && pa->name == pb->name) return true;
  }
  std::error_code ea, eb;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
  if (ea) return false;
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
  return !eb && ca == cb;
}

InputFiles& InputFiles::file(std::string path) {
  paths_.push_back(std::move(path));
  return *this;
}

InputFiles& InputFiles::plink_fileset(const std::string& prefix) {
  for (const char* ext : {".bed", ".bim", ".fam"}) paths_.push_back(prefix + ext);
  return *this;
}

InputFiles& InputFiles::mapped(const void* data, size_t bytes) {
  if (data != nullptr && bytes > 0) {
    const auto lo = reinterpret_cast<uintptr_t>(data);
    ranges_.emplace_back(lo, lo + bytes);
  }
  return *this;
}

std::optional<std::string> InputFiles::find(const std::string& out) const {
  for (const std::string& in : paths_)
    if (same_file(out, in)) return in;
  for (const std::string& in : files_mapped_into(ranges_))
    if (same_file(out, in)) return in;
  return std::nullopt;
}

void refuse_output_over_inputs(std::string_view arg, const std::string& out, const InputFiles& inputs) {
  const std::optional<std::string> in = inputs.find(out);
  if (!in) return;
  std::string msg = std::string(arg) + " names an input file of this call: " + out;
  if (*in != out) msg += " (the same file as " + *in + ")";
  fail(ErrKind::Value, std::move(msg));
}

}  // namespace kp

// ---------------------------------------------------------------- distinct outputs

namespace kp {
namespace {

// `path` with any chain of symbolic links at its end followed even where the
// last target does not exist yet (an output not written so far), so that a
// dangling link to another output compares equal to it. At most 40 links.
std::string through_links(const std::string& path) {
  std::filesystem::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)) || ec) break;
    const std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p.string();
}

}  // namespace

OutputFiles& OutputFiles::file(std::string arg, std::string path) {
  outs_.emplace_back(std::move(arg), std::move(path));
  return *this;
}

OutputFiles& OutputFiles::files(const std::string& arg, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) file(arg, p);
  return *this;
}

OutputFiles& OutputFiles::plink_fileset(const std::string& arg, const std::string& prefix) {
  for (const char* ext : {".bed", ".bim", ".fam"}) file(arg, prefix + ext);
  return *this;
}

void OutputFiles::refuse_shared() const {
  for (size_t j = 1; j < outs_.size(); ++j)
    for (size_t i = 0; i < j; ++i) {
      const auto& [arg1, path1] = outs_[i];
      const auto& [arg2, path2] = outs_[j];
      if (!same_file(path1, path2) && !same_file(through_links(path1), through_links(path2))) continue;
      if (arg1 == arg2) fail(ErrKind::Value, arg1 + " names the same file twice: " + path1 + " and " + path2);
      std::string msg = arg1 + " and " + arg2 + " name the same file: " + path1;
      if (path2 != path1) msg += " and " + path2;
      fail(ErrKind::Value, std::move(msg));
    }
}

}  // namespace kp
