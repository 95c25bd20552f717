// URL parsing and body decoding, timed in C++ over inputs that bench_text.py writes
// (the driver runs the CPython peers on the same inputs in the same run).
//
//   bench_text <urls.txt> <body-1> <label-1> [<body-2> <label-2> ...]
//
// Prints one line per measurement: "<name> <nanoseconds per item> <items>", where an
// item is one URL for parsing and one byte for decoding. Each figure is the best of
// several rounds, so that a busy machine shows the code's speed rather than the noise.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "text/encoding.hpp"
#include "text/url.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: bench_text urls.txt [body label]...\n");
    return 2;
  }
  std::vector<std::string> urls;
  {
    std::istringstream lines(read_file(argv[1]));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) urls.push_back(line);
  }

  std::size_t sink = 0;
  int failures = 0;
  const double url_s = best_seconds(7, [&] {
    for (const auto& u : urls) {
      auto parsed = qv::text::parse_url(u);
      if (parsed)
        sink += parsed->href.size();
      else
        ++failures;
    }
  });
  std::printf("parse_url %.1f %zu\n", url_s * 1e9 / double(urls.size()), urls.size());
  if (failures != 0) std::fprintf(stderr, "%d URLs failed to parse\n", failures / 7);

  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string body = read_file(argv[i]);
    const std::string label = argv[i + 1];
    const double s = best_seconds(30, [&] { sink += qv::text::decode_body(body, label).size(); });
    std::printf("decode_body:%s %.4f %zu\n", label.c_str(), s * 1e9 / double(body.size()), body.size());
  }
  std::fprintf(stderr, "checksum %zu\n", sink);
  return 0;
}
