// What a host hears when a call fails: one code it can switch on, under "error", and what a
// person needs besides (the camera, the reason, the message of the library that failed) under
// "detail".
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tarv {

using json = nlohmann::json;

// A failure whose message is the error text and whose detail goes beside it.
class CodedError : public std::runtime_error {
 public:
  CodedError(const std::string& error, std::string detail)
      : std::runtime_error(error), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// How the error text of a reply is written.
enum class ErrorStyle {
  // The engine's: a code, or a code and the camera it concerns ("CODE: CAM_2"), as its
  // hosts read them.
  kEngine,
  // The runtime's: the code alone, anything after it moves into "detail".
  kRuntime,
};

// {"error": code} and, where there is more to say, {"detail": text}. The JSON library's
// failures are the request's ("INVALID_REQUEST"); texts of the library's own that are not
// codes get theirs; any other message, OpenCV's among them, is "INTERNAL_ERROR". German
// sentences meant for the user stay as they are.
json errorReply(const std::exception& failure, ErrorStyle style);
// The same for an error reply of the engine that the runtime passes on.
json passedOnErrorReply(const json& engineReply);

}  // namespace tarv
