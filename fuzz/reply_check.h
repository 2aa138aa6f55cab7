// What a harness demands of every reply. Text that is not JSON always aborts, so libFuzzer
// keeps the input. An "error" that is not the library's own aborts as well, unless
// TARV_FUZZ_ANY_ERROR=1 lets every error through (for a library that still has such replies)
// or TARV_FUZZ_TALLY_ERRORS=1 prints each distinct one once, with the request that drew it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarv::fuzz {

using ErrorRule = bool (*)(const std::string&);

// The value as text; invalid UTF-8 in a string is replaced, never thrown on.
std::string dumped(const nlohmann::json& value);

// The reply parsed; aborts when it is null or not JSON.
nlohmann::json parsedReply(const char* reply, const std::string& request);

void checkError(const nlohmann::json& reply, const std::string& request, ErrorRule rule);

}  // namespace tarv::fuzz
