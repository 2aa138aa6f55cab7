#include "last_words.h"

#include <cstdio>

namespace tarv::fuzz {
namespace {

void (*lastWords)() = nullptr;

}  // namespace

void setLastWords(void (*print)()) { lastWords = print; }

void sayLastWords() {
  void (*print)() = lastWords;
  lastWords = nullptr;  // once, even if printing itself fails
  if (print != nullptr) print();
}

}  // namespace tarv::fuzz

// The sanitizers call this with the one-line summary of every report they print; the
// runtime's own version prints the summary alone.
extern "C" void __sanitizer_report_error_summary(const char* summary) {
  std::fprintf(stderr, "%s\n", summary);
  tarv::fuzz::sayLastWords();
}
