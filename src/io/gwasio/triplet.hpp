// Chromosome, position and p-value columns of an association table, found by
// candidate header names. Python-free.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace kp::gwasio {

struct TripletArgs {
  std::string path;
  std::vector<std::string> chrom_candidates;
  std::vector<std::string> pos_candidates;
  std::vector<std::string> p_candidates;
};

// A text column whose repeated values are stored once: row i holds
// texts[index[i]]. Chromosome columns repeat a few dozen names.
struct TextColumn {
  std::vector<std::string> texts;
  std::vector<uint32_t> index;
};

// (chromosomes, positions, p-values, chrom header, pos header, p header).
using GwasTriplet =
    std::tuple<TextColumn, std::vector<double>, std::vector<double>, std::string, std::string, std::string>;

// Reads `path` (gzip when it starts with the gzip magic bytes) once: the first
// line that is not "##"-led, has at least 3 fields and holds a field for each
// candidate list (fields compared trimmed, unquoted, without leading BOMs and
// lower-cased; candidates lower-cased; the first matching candidate wins) is
// the header, and its delimiter (tab, else comma, else runs of white space)
// splits every later line. Rows are kept when the chromosome is not blank,
// the position is a finite number and the p-value lies in (0, 1]; others are
// dropped silently, as are "#"-led lines. Failures (kp::Error): "failed to
// open {path}: {error}", "failed to read {path}: {error}" (I/O, damaged gzip,
// invalid UTF-8), "Cannot detect required columns (chrom/pos/pvalue) from
// header.", "No valid SNP rows after filtering (pos/pvalue).".
GwasTriplet load_gwas_triplet(const TripletArgs& args);

}  // namespace kp::gwasio
