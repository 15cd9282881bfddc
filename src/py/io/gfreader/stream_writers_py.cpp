// Python classes of the chunk writers (PlinkStreamWriter, VcfStreamWriter,
// HmpStreamWriter, GwasAssocTsvWriter) and the site-list functions (bodies in
// io/gfreader/stream_writers.hpp). Every call holds the interpreter lock.
#include "io/gfreader/stream_writers.hpp"
#include "py/bind.hpp"
#include "py/io/siteinfo_py.hpp"

namespace kp::py {
namespace {

using namespace gf;
using Sites = std::vector<SiteRecord>;
using Ids = std::vector<std::string>;
using Geno = ArrayRef<int8_t, 2>;

// The declaration's docstring with prose after the signature.
template <class M>
M described(M m, const char* prose) {
  // m is taken by value, so the prose is appended to a copy's docstring, and that copy is returned
  // as the declaration to register.
  m.doc += prose;
  return m;
}

// Shared by the PLINK and VCF write_chunk methods. HapMap's write_chunk gets no prose.
constexpr const char* kChunkDoc =
    "Append one chunk of genotypes.\n\n"
    "geno_chunk: int8 array of shape (m_chunk, n_samples), SNP-major (one row per site),\n"
    "    dosages 0, 1, 2 of alt_allele, -9 for missing.\n"
    "sites: sequence of SiteInfo of length m_chunk.";

// ---------------------------------------------------------------- PLINK

const auto kPlinkNew =
    ctor<PlinkStreamWriter>(sig("PlinkStreamWriter", arg<std::string>("prefix"), arg<Ids>("sample_ids"),
                                arg<std::optional<std::vector<double>>>("phenotype")),
                            [](std::string prefix, Ids ids, std::optional<std::vector<double>> phenotype) {
                              // phenotype may be None, and it is passed on as an empty optional.
                              return PlinkStreamWriter(prefix, ids, phenotype);
                            });
// The lambda returns void, so write_chunk hands no value back to Python. This is unlike the
// association writer's write_chunk.
const auto kPlinkWrite =
    described(method<PlinkStreamWriter>(sig("write_chunk", arg<Geno>("geno_chunk"), arg<Sites>("sites")),
                                        [](PlinkStreamWriter& w, Geno g, Sites s) { w.write_chunk(g, s); }),
              kChunkDoc);
const auto kPlinkFlush = described(method<PlinkStreamWriter>(sig("flush"), [](PlinkStreamWriter& w) { w.flush(); }),
                                   "Flush buffered bytes to disk.");
// PLINK close calls flush, as its docstring says. It does not call a close on the writer, unlike
// the VCF, HapMap and association classes.
const auto kPlinkClose =
    described(method<PlinkStreamWriter>(sig("close"), [](PlinkStreamWriter& w) { w.flush(); }),
              "Flush buffered bytes to disk. This is all close does: the files stay open until the writer is\n"
              "released, and write_chunk keeps working.");

// Free functions wrap n_samples() and written_snps() so that they can be bound as getters, since
// these are member calls rather than fields.
uint64_t plink_n_samples(const PlinkStreamWriter& w) { return w.n_samples(); }
uint64_t plink_written(const PlinkStreamWriter& w) { return w.written_snps(); }

// ---------------------------------------------------------------- VCF and HapMap

// The two text writers are one native class; each Python class wraps its own type.
struct VcfWriter : GenotypeTextWriter {
  using GenotypeTextWriter::GenotypeTextWriter;
};
// VcfWriter and HmpWriter inherit the same constructors and add nothing. Having two distinct types
// lets each carry its own Python class and bindings.
struct HmpWriter : GenotypeTextWriter {
  using GenotypeTextWriter::GenotypeTextWriter;
};

// The format is captured by value, so each constructor fixes the output format of every writer it
// builds. For example, kVcfNew always passes Format::Vcf.
template <class W>
auto text_writer_ctor(const char* name, GenotypeTextWriter::Format format) {
  return ctor<W>(sig(name, arg<std::string>("path"), arg<Ids>("sample_ids")),
                 [format](std::string path, Ids ids) { return W(format, path, ids); });
}
// The write, flush and close templates are instantiated per writer type, so the VCF and HapMap
// methods bind to their own class.
template <class W>
auto text_write_method() {
  return method<W>(sig("write_chunk", arg<Geno>("geno_chunk"), arg<Sites>("sites")),
                   [](W& w, Geno g, Sites s) { w.write_chunk(g, s); });
}
template <class W>
auto text_flush_method() {
  return method<W>(sig("flush"), [](W& w) { w.flush(); });
}
template <class W>
auto text_close_method() {
  // For the text writers, close calls the writer's close. Per the VCF docstring, this is what
  // finalizes a gzip stream, which flush does not do.
  return method<W>(sig("close"), [](W& w) { w.close(); });
}

const auto kVcfNew = text_writer_ctor<VcfWriter>("VcfStreamWriter", GenotypeTextWriter::Format::Vcf);
const auto kVcfWrite = described(text_write_method<VcfWriter>(), kChunkDoc);
const auto kVcfFlush = described(
    text_flush_method<VcfWriter>(),
    "Flush buffered bytes.\nFor gzip output, this flushes encoder buffers but does not finalize gzip trailer.");
const auto kVcfClose = described(text_close_method<VcfWriter>(),
                                 "Close writer. For gzip output, this finalizes the gzip stream (writes trailer).");

// Same constructor shape as VCF, with Format::Hapmap.
const auto kHmpNew = text_writer_ctor<HmpWriter>("HmpStreamWriter", GenotypeTextWriter::Format::Hapmap);
const auto kHmpWrite = text_write_method<HmpWriter>();
const auto kHmpFlush = text_flush_method<HmpWriter>();
const auto kHmpClose = text_close_method<HmpWriter>();

// Templated over the writer type so that one getter body serves both text classes.
template <class W>
uint64_t text_n_samples(const W& w) {
  return w.n_samples();
}
template <class W>
uint64_t text_written(const W& w) {
  return w.written_snps();
}

// ---------------------------------------------------------------- association rows

const auto kAssocNew = ctor<AssocChunkWriter>(
    sig("GwasAssocTsvWriter", arg<std::string>("path"), arg<std::string>("genetic_model", "add")),
    [](std::string path, std::string model) { return AssocChunkWriter(path, model); });
// maf is a 1-D float array and results a 2-D double array. write_chunk's return value is passed
// back to Python.
const auto kAssocWrite = method<AssocChunkWriter>(
    sig("write_chunk", arg<Sites>("sites"), arg<ArrayRef<float, 1>>("maf"), arg<ArrayRef<double, 2>>("results")),
    [](AssocChunkWriter& w, Sites s, ArrayRef<float, 1> maf, ArrayRef<double, 2> results) {
      return w.write_chunk(s, maf, results);
    });
const auto kAssocFlush = method<AssocChunkWriter>(sig("flush"), [](AssocChunkWriter& w) { w.flush(); });
const auto kAssocClose = method<AssocChunkWriter>(sig("close"), [](AssocChunkWriter& w) { w.close(); });

// Exposed below as the rows_written property. The association writer has no n_samples getter.
uint64_t assoc_rows(const AssocChunkWriter& w) { return w.rows_written(); }

}  // namespace

// Registration order matters only in that each init and def refers to a constant built above.
KP_EXPORT_CLASS(cls_plink_stream_writer, class_def<PlinkStreamWriter>("PlinkStreamWriter")
                                             .init<kPlinkNew>()
                                             .def<kPlinkWrite>()
                                             .def<kPlinkFlush>()
                                             .def<kPlinkClose>()
                                             .get<&plink_n_samples>("n_samples")
                                             .get<&plink_written>("written_snps"));
KP_EXPORT_CLASS(cls_vcf_stream_writer, class_def<VcfWriter>("VcfStreamWriter")
                                           .init<kVcfNew>()
                                           .def<kVcfWrite>()
                                           .def<kVcfFlush>()
                                           .def<kVcfClose>()
                                           .get<&text_n_samples<VcfWriter>>("n_samples")
                                           .get<&text_written<VcfWriter>>("written_snps"));
KP_EXPORT_CLASS(cls_hmp_stream_writer, class_def<HmpWriter>("HmpStreamWriter")
                                           .init<kHmpNew>()
                                           .def<kHmpWrite>()
                                           .def<kHmpFlush>()
                                           .def<kHmpClose>()
                                           .get<&text_n_samples<HmpWriter>>("n_samples")
                                           .get<&text_written<HmpWriter>>("written_snps"));
KP_EXPORT_CLASS(cls_gwas_assoc_tsv_writer, class_def<AssocChunkWriter>("GwasAssocTsvWriter")
                                               .init<kAssocNew>()
                                               .def<kAssocWrite>()
                                               .def<kAssocFlush>()
                                               .def<kAssocClose>()
                                               .get<&assoc_rows>("rows_written"));

// ---------------------------------------------------------------- site lists

KP_EXPORT(function(sig("load_site_info", arg<std::string>("path_or_prefix"), opt<std::string>("delimiter")),
                   [](std::string path, std::optional<std::string> delimiter) {
                     // delimiter is None unless given, and it is passed through as an empty
                     // optional.
                     return load_site_info(path, delimiter);
                   })
              .hold_gil());
// The two counters each take a single path and hold the interpreter lock throughout.
KP_EXPORT(function(sig("count_vcf_snps", arg<std::string>("path")), [](std::string path) {
            return count_vcf_snps(path);
          }).hold_gil());
KP_EXPORT(function(sig("count_hmp_snps", arg<std::string>("path")), [](std::string path) {
            return count_hmp_snps(path);
          }).hold_gil());

}  // namespace kp::py
