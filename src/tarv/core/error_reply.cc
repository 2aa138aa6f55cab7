#include "tarv/core/error_reply.h"

#include <cstddef>
#include <new>

namespace tarv {

namespace {

bool isCodeCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Length of the code that starts the text: upper-case letters, digits and underscores,
// beginning with a letter; 0 when the text does not start with one.
std::size_t codeLength(const std::string& text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return 0;
  std::size_t n = 0;
  while (n < text.size() && isCodeCharacter(text[n])) ++n;
  // "Projection" is a word of a sentence, not a code.
  return n == text.size() || text[n] == ':' || text[n] == ' ' ? n : 0;
}

bool isCameraSuffix(const std::string& rest) {
  return rest.size() == 7 && rest.compare(0, 6, ": CAM_") == 0 && rest[6] >= '1' && rest[6] <= '3';
}

// A sentence for the user: the library writes those in German, and only those hold letters
// beyond ASCII or start with these words.
bool isUserSentence(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (const char* start : {"Bitte ", "Zuerst ", "Manuellen ", "Manuelle ", "Spinne ", "Schnellkalibrierung ",
                            "Modell", "kein TARV-Modell", "Vier Punkte", "Alle Punkte", "Reihenfolge ",
                            "Board-Perspektive"}) {
    if (text.rfind(start, 0) == 0) return true;
  }
  return false;
}

json reply(const std::string& error, const std::string& detail) {
  json r = {{"error", error}};
  if (!detail.empty()) r["detail"] = detail;
  return r;
}

// The reply for an error text and a detail that came with it.
json replyForText(const std::string& text, std::string detail, ErrorStyle style) {
  const std::size_t n = codeLength(text);
  if (n > 0) {
    if (n == text.size() || (style == ErrorStyle::kEngine && isCameraSuffix(text.substr(n)))) {
      return reply(text, detail);
    }
    std::string rest = text.substr(n);
    rest.erase(0, rest.find_first_not_of(": "));
    return reply(text.substr(0, n), detail.empty() ? rest : rest + ": " + detail);
  }
  if (text == "Projection at infinity") return reply("PROJECTION_AT_INFINITY", detail);
  if (text == "Camera resolution changed") return reply("CAMERA_RESOLUTION_CHANGED", detail);
  if (isUserSentence(text)) return reply(text, detail);
  return reply("INTERNAL_ERROR", detail.empty() ? text : text + ": " + detail);
}

}  // namespace

json errorReply(const std::exception& failure, ErrorStyle style) {
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return reply("OUT_OF_MEMORY", "");
  if (dynamic_cast<const json::exception*>(&failure)) return reply("INVALID_REQUEST", failure.what());
  if (const auto* coded = dynamic_cast<const CodedError*>(&failure)) {
    return replyForText(coded->what(), coded->detail(), style);
  }
  return replyForText(failure.what(), "", style);
}

json passedOnErrorReply(const json& engineReply) {
  const json& error = engineReply.at("error");
  const auto detail = engineReply.find("detail");
  return replyForText(error.is_string() ? error.get<std::string>() : error.dump(),
                      detail != engineReply.end() && detail->is_string() ? detail->get<std::string>() : "",
                      ErrorStyle::kRuntime);
}

}  // namespace tarv
