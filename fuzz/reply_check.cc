/*
 * Parses and judges each reply a harness receives. parsedReply aborts on a null reply or one that
 * is not JSON. checkError passes a reply whose error the given rule accepts. Otherwise, by a mode
 * read once from the environment, it lets the reply through, tallies its error text, or prints it
 * and aborts. Every abort first prints the harness's last words, since abort runs no exit
 * handlers.
 */
#include "reply_check.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "last_words.h"
#include "library_errors.h"

namespace tarv::fuzz {
namespace {

using json = nlohmann::json;

enum class ErrorMode { kAbort, kAny, kTally };

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

// The mode is read on the first call and kept for the process; when both variables are 1,
// any-error wins.
ErrorMode errorMode() {
  static const ErrorMode mode = isSet("TARV_FUZZ_ANY_ERROR")      ? ErrorMode::kAny
                                : isSet("TARV_FUZZ_TALLY_ERRORS") ? ErrorMode::kTally
                                                                  : ErrorMode::kAbort;
  return mode;
}

// Each distinct error once; a flood of texts that differ only in a number stops at a bound.
void tally(const json& reply, const std::string& request) {
  // seen lives for the process, so a text is printed at most once. Once 2000 texts are held, new
  // ones are dropped unprinted.
  static std::set<std::string> seen;
  constexpr size_t kMostTexts = 2000;
  // Only reached after hasLibraryError refused the reply, which needs an object holding "error",
  // so the default is not taken. Dumping also tallies a non-string error.
  const std::string text = dumped(reply.value("error", json()));
  if (seen.size() >= kMostTexts || !seen.insert(text).second) return;
  std::fprintf(stderr, "non-library error #%zu: %s <- %.1000s\n", seen.size(), text.c_str(), request.c_str());
}

}  // namespace

// The dump is compact (indent -1) and keeps non-ASCII characters as UTF-8 rather than escaping
// them.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json parsedReply(const char* reply, const std::string& request) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  json parsed = reply == nullptr ? json() : json::parse(reply, nullptr, false);
  if (reply == nullptr || parsed.is_discarded()) {
    std::fprintf(stderr, "reply is not JSON: %s <- %.300s\n", reply ? reply : "(null)", request.c_str());
    sayLastWords();
    std::abort();
  }
  return parsed;
}

void checkError(const json& reply, const std::string& request, ErrorRule rule) {
  const ErrorMode mode = errorMode();
  if (mode == ErrorMode::kAny || hasLibraryError(reply, rule)) return;
  // Tally mode records the error and returns, so the run goes on.
  if (mode == ErrorMode::kTally) return tally(reply, request);
  // The reply is cut to 500 characters and the request to 300, which keeps one finding's log
  // short.
  std::fprintf(stderr, "error is not the library's own: %s <- %.300s\n", dumped(reply).substr(0, 500).c_str(),
               request.c_str());
  sayLastWords();
  std::abort();
}

}  // namespace tarv::fuzz
