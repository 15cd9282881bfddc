// The input files of a call, and the refusal of an output path that names one
// of them. Every function that writes a file collects what it reads into an
// InputFiles and checks its output path against it before it opens anything
// for writing, so a table or fileset is never written over its own source.
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/values.hpp"

namespace kp {

// True when `a` and `b` name the same file: both exist with the same device
// and inode (any spelling, hard link or symbolic link of one file); or they
// have the same final name in one folder, the folder part resolved by the
// system (so "o.tsv", "./o.tsv", "d/../o.tsv" and a path through a linked
// folder are one file before it exists); or their canonical forms (symbolic
// links resolved, "." and ".." removed) are equal.
bool same_file(const std::string& a, const std::string& b);

// The files one call reads. Besides named files it takes the caller's
// arrays: an array whose memory is a mapping of a file (a NumPy memmap, an
// .npy loaded with mmap_mode) makes that file an input too.
class InputFiles {
 public:
  InputFiles& file(std::string path);
  // "{prefix}.bed", "{prefix}.bim", "{prefix}.fam" of an already normalised prefix.
  InputFiles& plink_fileset(const std::string& prefix);
  // The files mapped into the bytes [data, data + bytes).
  InputFiles& mapped(const void* data, size_t bytes);
  template <class T, int N>
  InputFiles& mapped(const ArrayView<T, N>& a) {
    if (a.empty() || a.data == nullptr) return *this;
    int64_t lo = 0, hi = 0;  // element offsets of the first and last element
    for (int i = 0; i < N; ++i) {
      const int64_t span = (a.shape[i] - 1) * a.strides[i];
      (span < 0 ? lo : hi) += span;
    }
    const auto* base = reinterpret_cast<const unsigned char*>(a.data);
    return mapped(base + lo * static_cast<int64_t>(sizeof(T)), static_cast<size_t>(hi - lo + 1) * sizeof(T));
  }
  template <class T, int N>
  InputFiles& mapped(const std::optional<ArrayView<T, N>>& a) {
    return a ? mapped(*a) : *this;
  }

  // The first input, in the order added (named files, then mapped ones), that
  // is the same file as `out` (same_file); nullopt when there is none.
  std::optional<std::string> find(const std::string& out) const;

 private:
  std::vector<std::string> paths_;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges_;  // [begin, end) of caller memory
};

// Fails (kind Value) when `out`, the path given as argument `arg`, names one
// of `inputs`: "{arg} names an input file of this call: {out}", followed by
// " (the same file as {input})" when the input is spelled otherwise. Called
// before anything is opened for writing.
void refuse_output_over_inputs(std::string_view arg, const std::string& out, const InputFiles& inputs);

}  // namespace kp

// ---------------------------------------------------------------- distinct outputs

namespace kp {

// The files one call writes, each with the argument that names it. A call
// that writes more than one file lists them all and calls refuse_shared()
// before it opens any of them, so no output of a call is written over
// another output of the same call (the comparison is same_file's, with a
// symbolic link to a file not written yet taken as that file).
class OutputFiles {
 public:
  OutputFiles& file(std::string arg, std::string path);
  // Every path of `paths`, all named by `arg`.
  OutputFiles& files(const std::string& arg, const std::vector<std::string>& paths);
  // "{prefix}.bed", "{prefix}.bim", "{prefix}.fam", all named by `arg`.
  OutputFiles& plink_fileset(const std::string& arg, const std::string& prefix);

  // Fails (kind Value) at the first pair, in the order added, that names one
  // file: "{arg1} and {arg2} name the same file: {path1}", followed by
  // " and {path2}" when the second is spelled otherwise; "{arg} names the
  // same file twice: {path1} and {path2}" when one argument names both.
  void refuse_shared() const;

 private:
  std::vector<std::pair<std::string, std::string>> outs_;  // (argument, path)
};

}  // namespace kp
