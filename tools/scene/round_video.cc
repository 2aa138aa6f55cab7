/*
 * Writes test videos of a scripted game for each camera. timeline turns the script into segments,
 * each a scene and a frame count; each segment is rendered once per camera and its frame is
 * written repeatedly. videoSeconds walks the same timeline, so its length matches the written
 * files. Ground truth covers every dart of every round in one scene, and the calibrations repeat
 * each camera's board-to-image matrix. The reference images are read back from the finished
 * videos.
 */
#include "scene/round_video.h"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace tarv::scene {

namespace {

struct Segment {
  Scene scene;
  int frames;
};

int framesOf(double seconds, int fps) {
  // At least one frame per segment. For example, 1.5 s at 20 fps gives 30 frames, and 0 s gives 1.
  return std::max(1, static_cast<int>(std::lround(seconds * fps)));
}

std::vector<Segment> timeline(const RoundVideoScript& s) {
  std::vector<Segment> out;
  // Every video opens on an empty board.
  out.push_back({Scene{}, framesOf(s.empty_seconds, s.fps)});
  for (const std::vector<Dart>& round : s.rounds) {
    Scene scene;
    // Darts build up through a round: each segment copies the scene holding every dart thrown so
    // far.
    for (const Dart& dart : round) {
      scene.darts.push_back(dart);
      out.push_back({scene, framesOf(s.dart_seconds, s.fps)});
    }
    if (s.takeout_seconds > 0.0) {
      Hand hand;
      // The hand sits 40 mm below the round's first dart (+y is down the board), or at the bull
      // for an empty round.
      hand.centre_mm = round.empty() ? cv::Point2d(0, 0) : round.front().tip_mm;
      hand.centre_mm.y += 40.0;
      scene.hand = hand;
      // The takeout is split in two: the hand in front of the darts, then the hand with the darts
      // gone. For example, 0.8 s at 20 fps gives 8 frames each.
      out.push_back({scene, framesOf(s.takeout_seconds * 0.5, s.fps)});
      scene.darts.clear();
      out.push_back({scene, framesOf(s.takeout_seconds * 0.5, s.fps)});
    }
    // The empty segment follows every round, whether or not there was a takeout.
    out.push_back({Scene{}, framesOf(s.empty_seconds, s.fps)});
  }
  return out;
}

}  // namespace

RoundVideoScript demoScript() {
  RoundVideoScript s;
  const auto& colours = flightColours();
  s.rounds.push_back({{{0.0, -102.0}, frontDirection(12.0, 10.0), colours[0], 20.0},
                      {{38.0, -118.0}, frontDirection(18.0, 60.0), colours[1], 5.0},
                      {{-6.0, 11.0}, frontDirection(8.0, 250.0), colours[2], 40.0}});
  // The index is taken modulo the palette size so it stays valid for any palette length.
  s.rounds.push_back({{{-100.0, 130.0}, frontDirection(10.0, 120.0), colours[3 % colours.size()], 0.0},
                      {{-120.0, -20.0}, frontDirection(15.0, 300.0), colours[0], 30.0},
                      {{62.0, 90.0}, frontDirection(9.0, 200.0), colours[1], 10.0}});
  return s;
}

double videoSeconds(const RoundVideoScript& script) {
  int frames = 0;
  for (const Segment& segment : timeline(script)) frames += segment.frames;
  // Counts whole frames, so rounding in framesOf is reflected exactly.
  return static_cast<double>(frames) / script.fps;
}

RoundVideos writeRoundVideos(const std::string& folder, const RoundVideoScript& script) {
  // Renders with a supersample factor of 2.
  const Renderer renderer(defaultRig(script.size), 2);
  RoundVideos out;
  Scene all;
  for (const auto& round : script.rounds) all.darts.insert(all.darts.end(), round.begin(), round.end());
  // The truth holds every dart of every round in throw order, not any one segment's scene, so a
  // dart's index here matches its place in the script.
  out.truth = renderer.truth(all);
  out.calibrations = nlohmann::json::array();
  for (const CameraTruth& camera : out.truth.cameras) {
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 3; ++r) {
      rows.push_back({camera.board_to_image(r, 0), camera.board_to_image(r, 1), camera.board_to_image(r, 2)});
    }
    out.calibrations.push_back(rows);
  }
  const size_t cameras = renderer.cameras().size();
  std::vector<cv::VideoWriter> writers(cameras);
  for (size_t c = 0; c < cameras; ++c) {
    out.videos.push_back(folder + "/cam-" + std::to_string(c + 1) + ".avi");
    out.references.push_back(folder + "/reference-" + std::to_string(c + 1) + ".png");
    // Opening fails when the folder is missing or the codec cannot write, and that failure becomes
    // an exception.
    if (!writers[c].open(out.videos[c], cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), script.fps,
                         script.size)) {
      throw std::runtime_error("cannot write " + out.videos[c]);
    }
  }
  for (const Segment& segment : timeline(script)) {
    const SceneImages shot = renderer.render(segment.scene);
    for (size_t c = 0; c < cameras; ++c) {
      // One rendered frame per segment is written segment.frames times, so the video holds still
      // between scene changes.
      for (int i = 0; i < segment.frames; ++i) writers[c].write(shot.frames[c]);
    }
  }
  for (size_t c = 0; c < cameras; ++c) {
    // Released first so the file is complete before it is read back.
    writers[c].release();
    // The reference is the video's own first frame, compression included, as a host would
    // capture its empty board.
    cv::VideoCapture reader(out.videos[c]);
    cv::Mat first;
    // A failed read or a failed image write both end in the same exception.
    if (!reader.read(first) || !cv::imwrite(out.references[c], first)) {
      throw std::runtime_error("cannot read back " + out.videos[c]);
    }
  }
  return out;
}

}  // namespace tarv::scene
