/*
 * Turns an engine command into one JSON text, calls the engine through a table of entry points,
 * and parses its reply. Each image is described by its raw data address, width, height and byte
 * length, not by a copy of its pixels. A reply object carrying an "error" key becomes a thrown
 * CodedError instead of a returned document. exportedEngine binds the table to this library's own
 * create, call and destroy entries.
 */
#include "tarv/runtime/engine_bridge.h"

#include <cstdint>
#include <stdexcept>

#include "tarv/core/error_reply.h"
#include "tarv/tarv.h"

namespace tarv {

const EngineTable& exportedEngine() {
  static const EngineTable table{&tarv_create, &tarv_call, &tarv_destroy};
  return table;
}

json engineImage(const cv::Mat& image) {
  // The engine is given one address and a byte count, so a matrix with gaps between rows (such as
  // a region of a larger image) cannot be described this way and is rejected.
  if (!image.isContinuous()) throw std::runtime_error("INVALID_IMAGE_BUFFER");
  return {{"pointer", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(image.data))},
          {"width", image.cols},
          {"height", image.rows},
          {"length", static_cast<uint64_t>(image.total() * image.elemSize())}};
}

json callEngine(const EngineTable& table, void* engine, const std::string& command,
                const std::vector<cv::Mat>& images, json request) {
  // Null, arrays and scalars are replaced by an empty object, and any caller keys named "command"
  // or "images" are overwritten.
  if (!request.is_object()) request = json::object();
  request["command"] = command;
  json list = json::array();
  for (const cv::Mat& image : images) list.push_back(engineImage(image));
  request["images"] = std::move(list);
  // The replace handler substitutes invalid UTF-8 in strings instead of letting dump throw.
  const std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
  const char* reply = table.call(engine, text.c_str());
  if (!reply) throw std::runtime_error("INTERNAL_ERROR");
  json document = json::parse(reply);
  if (document.is_object() && document.contains("error")) {
    // The engine's code reaches the host as the runtime's own, not as text of another reply.
    const json passed = passedOnErrorReply(document);
    throw CodedError(passed.at("error").get<std::string>(), passed.value("detail", std::string()));
  }
  return document;
}

}  // namespace tarv
