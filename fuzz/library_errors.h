// Which "error" replies are the library's own. An error a host can act on is a code
// (INVALID_IMAGE_BUFFER), for the engine with the camera it concerns (": CAM_2"), and the
// runtime's calibration workflow also shows a person one of its German messages as it is.
// Anything else (a parser's message, an exception's text, JSON inside a string) leaked
// through a handler that should have answered with a code.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarv::fuzz {

inline bool isErrorCode(const std::string& text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return false;
  for (const char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// CODE or "CODE: CAM_1" .. "CODE: CAM_3".
inline bool isEngineErrorText(const std::string& text) {
  const size_t cut = text.find(": ");
  if (cut == std::string::npos) return isErrorCode(text);
  const std::string camera = text.substr(cut + 2);
  const bool knownCamera = camera == "CAM_1" || camera == "CAM_2" || camera == "CAM_3";
  return knownCamera && isErrorCode(text.substr(0, cut));
}

inline bool isRuntimeMessage(const std::string& text) {
  static const char* const kMessages[] = {
      "Schnellkalibrierung benötigt ein gestartetes Board",
      "Zuerst leere Kalibrierbilder aufnehmen",
      "Manuellen Editor zuerst schließen",
      "Manuellen Editor zuerst öffnen",
      "Spinne zuerst prüfen und bestätigen",
      "Manuelle Änderungen zuerst übernehmen oder verwerfen",
      "kein TARV-Modell",
      "Modell-Schluessel falsch oder Datei beschaedigt",
      "Ungültiger Kalibrierpunkt",
      "Board-Perspektive zu steil oder Punkte falsch angeordnet",
      "Vier Punkte erforderlich",
      "Alle Punkte müssen im Kamerabild liegen",
      "Reihenfolge oder Abstand ungültig: 20/1, 6/10, 3/19, 11/14",
      "Ungültige Board-Perspektive",
      "Bitte in das 20er-Feld oder auf die Zahl 20 klicken",
      "Bitte in das 20er-Feld klicken",
  };
  for (const char* message : kMessages) {
    if (text == message) return true;
  }
  return text.rfind("Modell nicht gefunden: ", 0) == 0;
}

inline bool isRuntimeErrorText(const std::string& text) { return isErrorCode(text) || isRuntimeMessage(text); }

// A reply without "error" passes; one with it needs a text the rule accepts and, if it
// explains itself, a textual "detail".
inline bool hasLibraryError(const nlohmann::json& reply, bool (*accepts)(const std::string&)) {
  if (!reply.is_object()) return true;
  const auto error = reply.find("error");
  if (error == reply.end()) return true;
  // A reply with more than these is an answer that reports a failure of its own (a board fit
  // refused: {"accepted": false, "error": ...}), not a refused call.
  for (const auto& [key, value] : reply.items()) {
    if (key != "error" && key != "detail") return true;
  }
  const auto detail = reply.find("detail");
  if (detail != reply.end() && !detail->is_string()) return false;
  return error->is_string() && accepts(error->get<std::string>());
}

}  // namespace tarv::fuzz
