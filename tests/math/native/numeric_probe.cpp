// Test driver for the numeric kernels that have no Python function of their
// own: products, Cholesky, the eigen driver's environment entry, the portable
// eigen solver and the random-number generator. Built by the tests against the
// module's static library; reads numbers from stdin, prints hex floats.
//
//   numeric_probe rng SEED COUNT KIND            KIND: u32 u64 f32 f64 open01 normal mix
//   numeric_probe rng SEED COUNT pair_f32 SD       COUNT Box-Muller pairs of deviation SD
//   numeric_probe rng SEED COUNT fill             COUNT rounds of bulk fills of sizes 1 130 15 16 300 128 7 1000 0
//   numeric_probe rng SEED COUNT index LOW HIGH   COUNT bounded draws in [LOW, HIGH)
//   numeric_probe gemm s|d ORDER TA TB M N K LDA LDB LDC BETA LEN_A LEN_B LEN_C
//   numeric_probe syrk s|d N K LDA LDC BETA LEN_A LEN_C
//   numeric_probe chol N                         stdin: A (n*n) then b (n)
//   numeric_probe cholpos N                      the same with the factor that refuses pivots not above 0
//   numeric_probe eigh_env N | quorel N          stdin: A (n*n)
//   numeric_probe backend | scoped_threads N | entropy
// A panic prints "PANIC <message>", a failure "ERROR <message>", exit code 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "math/blas.hpp"
#include "math/eigh.hpp"
#include "math/linalg.hpp"
#include "math/rng.hpp"
#include "core/values.hpp"

using namespace kp;
using namespace kp::math;

namespace {

template <class T>
std::vector<T> read_values(size_t n) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    char buf[128];
    if (std::scanf("%127s", buf) != 1) {
      std::fprintf(stderr, "short input\n");
      std::exit(2);
    }
    v[i] = static_cast<T>(std::strtod(buf, nullptr));
  }
  return v;
}

template <class T>
void print_values(const char* tag, const T* v, size_t n) {
  std::printf("%s", tag);
  for (size_t i = 0; i < n; ++i) std::printf(" %a", static_cast<double>(v[i]));
  std::printf("\n");
}

uint64_t arg_u(char** argv, int i) { return std::strtoull(argv[i], nullptr, 10); }
int arg_i(char** argv, int i) { return static_cast<int>(std::strtol(argv[i], nullptr, 10)); }

int run(int argc, char** argv) {
  const std::string cmd = argv[1];
  if (cmd == "backend") {
    std::printf("%s\n", blas_backend_name());
  } else if (cmd == "entropy") {
    ChaChaKey k1{}, k2{};
    std::string err;
    const bool ok = os_entropy_key(k1, err) && os_entropy_key(k2, err);
    ChaCha12Rng a(k1), b(k2);
    std::printf("%d %d %s\n", ok ? 1 : 0, k1 != k2 && a.next_u64() != b.next_u64() ? 1 : 0, err.c_str());
  } else if (cmd == "scoped_threads") {
    const int64_t before = blas_get_num_threads();
    int64_t during;
    {
      ScopedBlasThreads scope(arg_u(argv, 2));
      during = blas_get_num_threads();
    }
    std::printf("%lld %lld %lld\n", static_cast<long long>(before), static_cast<long long>(during),
                static_cast<long long>(blas_get_num_threads()));
  } else if (cmd == "rng") {
    ChaCha12Rng rng = ChaCha12Rng::from_seed(arg_u(argv, 2));
    const uint64_t count = arg_u(argv, 3);
    const std::string kind = argv[4];
    for (uint64_t i = 0; i < count; ++i) {
      if (kind == "u32") std::printf("%u\n", rng.next_u32());
      else if (kind == "u64") std::printf("%llu\n", static_cast<unsigned long long>(rng.next_u64()));
      else if (kind == "f32") std::printf("%a\n", static_cast<double>(rng.uniform_f32()));
      else if (kind == "f64") std::printf("%a\n", rng.uniform_f64());
      else if (kind == "open01") std::printf("%a\n", rng.open01_f64());
      else if (kind == "normal") std::printf("%a\n", rng.normal_f64());
      else if (kind == "fill") {
        for (size_t len : {1, 130, 15, 16, 300, 128, 7, 1000, 0}) {
          std::vector<uint32_t> w(len + 1, 0xdeadbeef);
          rng.fill_u32(w.data(), len);
          if (w[len] != 0xdeadbeef) std::printf("OVERRUN\n");
          for (size_t k = 0; k < len; ++k) std::printf("%u\n", w[k]);
        }
      } else if (kind == "pair_f32") {
        float a, b;
        rng.normal_pair_f32(std::strtof(argv[5], nullptr), a, b);
        std::printf("%a %a\n", static_cast<double>(a), static_cast<double>(b));
      }
      else if (kind == "index") {
        std::printf("%llu\n", static_cast<unsigned long long>(rng.uniform_index(arg_u(argv, 5), arg_u(argv, 6))));
      }
      else if (kind == "mix") {
        const uint32_t w = rng.next_u32();
        const uint64_t d = rng.next_u64();
        std::printf("%u %llu\n", w, static_cast<unsigned long long>(d));
      }
    }
    std::printf("used %llu\n", static_cast<unsigned long long>(rng.words_used()));
  } else if (cmd == "gemm") {
    const bool single = std::string(argv[2]) == "s";
    const int order = arg_i(argv, 3), ta = arg_i(argv, 4), tb = arg_i(argv, 5);
    const int m = arg_i(argv, 6), n = arg_i(argv, 7), k = arg_i(argv, 8);
    const int lda = arg_i(argv, 9), ldb = arg_i(argv, 10), ldc = arg_i(argv, 11);
    const double beta = std::strtod(argv[12], nullptr);
    const size_t la = arg_u(argv, 13), lb = arg_u(argv, 14), lc = arg_u(argv, 15);
    if (single) {
      auto a = read_values<float>(la);
      auto b = read_values<float>(lb);
      auto c = read_values<float>(lc);
      sgemm_col_major(order, ta, tb, m, n, k, a, lda, b, ldb, static_cast<float>(beta), c, ldc);
      print_values("C", c.data(), c.size());
    } else {
      auto a = read_values<double>(la);
      auto b = read_values<double>(lb);
      auto c = read_values<double>(lc);
      dgemm_col_major(ta, tb, m, n, k, a, lda, b, ldb, c, ldc);
      print_values("C", c.data(), c.size());
    }
  } else if (cmd == "syrk") {
    const bool single = std::string(argv[2]) == "s";
    const int n = arg_i(argv, 3), k = arg_i(argv, 4), lda = arg_i(argv, 5), ldc = arg_i(argv, 6);
    const double beta = std::strtod(argv[7], nullptr);
    const size_t la = arg_u(argv, 8), lc = arg_u(argv, 9);
    if (single) {
      auto a = read_values<float>(la);
      auto c = read_values<float>(lc);
      ssyrk_upper_col_major(n, k, a, lda, c, ldc, static_cast<float>(beta));
      print_values("C", c.data(), c.size());
    } else {
      auto a = read_values<double>(la);
      auto c = read_values<double>(lc);
      dsyrk_upper_col_major(n, k, a, lda, c, ldc, beta);
      print_values("C", c.data(), c.size());
    }
  } else if (cmd == "chol" || cmd == "cholpos") {
    const size_t n = arg_u(argv, 2);
    auto a = read_values<double>(n * n);
    auto b = read_values<double>(n);
    const bool ok = cmd == "chol" ? cholesky_lower_in_place(a, n) : cholesky_lower_positive_in_place(a, n);
    std::printf("OK %d\n", ok ? 1 : 0);
    print_values("L", a.data(), a.size());
    if (ok) {
      std::vector<double> x(n, -7.0);
      cholesky_solve(a, n, b, x);
      print_values("X", x.data(), x.size());
      std::printf("LOGDET %a\n", cholesky_log_det(a, n));
    }
  } else if (cmd == "eigh_env" || cmd == "quorel") {
    const size_t n = arg_u(argv, 2);
    auto a = read_values<double>(n * n);
    const auto copy = a;
    EighOutput out = cmd == "quorel" ? quorel_eigh(a, n, true) : eigh_f64_env_driver(a, n);
    std::printf("LABEL %s\n", out.label);
    print_values("W", out.values.data(), out.values.size());
    print_values("V", out.vectors->data(), out.vectors->size());
    std::printf("UNCHANGED %d\n", a == copy ? 1 : 0);
  } else {
    std::fprintf(stderr, "unknown command\n");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    return run(argc, argv);
  } catch (const Panic& p) {
    std::printf("PANIC %s\n", p.what());
  } catch (const Error& e) {
    std::printf("ERROR %s\n", e.what());
  }
  return 0;
}
