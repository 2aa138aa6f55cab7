// The calibration commands as a host sends them: references from rendered still cameras, the
// automatic calibration (a scripted landmark network that sees what each rendered camera
// shows), the click on the 20, the four-point editor, the result started as a scoring run.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "scene/camera_rig.h"
#include "scene/scene.h"
#include "tarv/autocal/landmark_test_scene.h"
#include "tarv/runtime/runtime.h"
#include "tarv/runtime/runtime_test_support.h"
#include "tarv/tarv.h"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Goes through the C entry point as a host would, so errors come back as JSON replies with "error"
// and often "detail", never as exceptions.
json call(void* runtime, const json& request) {
  return json::parse(tarv_runtime_call(runtime, request.dump().c_str()));
}

std::string resultStatus(const json& poll) {
  // A poll without an object result, or a result without a status, gives "".
  const json result = poll.value("result", json::object());
  return result.is_object() ? result.value("status", "") : "";
}

// The rendered cameras of the test videos, each with a network scripted to see it.
LandmarkModel scriptedModelFor(int camera) {
  // Rendered once at 800×600 and shared by every test. The network's output is scripted from what
  // the chosen camera sees, so that camera's automatic calibration finds the board.
  static const scene::Renderer renderer(scene::defaultRig({800, 600}), 1);
  int crossings = 0;
  int anchors = 0;
  const auto values = testing::scriptedLandmarkOutput(renderer.cameras().at(camera), {}, &crossings, &anchors);
  return testing::constantModel({1, 26, anchors}, values);
}

void useModel(void* runtime, int camera) {
  // Replaces the runtime's model directly. Each camera's automatic calibration must therefore be
  // preceded by useModel for that same camera.
  static_cast<Runtime*>(runtime)->calibration.landmarkModel =
      std::make_unique<LandmarkModel>(scriptedModelFor(camera));
}

// Each reference image alone in a folder: a still camera of the empty board.
json stillDevices() {
  // Built once per process. names.size() is the index of the camera being added, so reference i is
  // copied to still-1.png in its own cal-still-<letter> folder.
  static const json devices = [] {
    json names = json::array();
    for (const char* letter : {"a", "b", "c"}) {
      const std::string name = testing::scratchFolder(std::string("cal-still-") + letter) + "/still-1.png";
      fs::copy_file(testing::oneDartVideos().references[names.size()], name);
      names.push_back(name);
    }
    return names;
  }();
  return devices;
}

std::string bytesOf(const std::string& path) {
  // The whole file as bytes, or "" when it cannot be opened.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t filesStarting(const std::string& folder, const std::string& prefix) {
  size_t n = 0;
  // Counts entries whose name starts with prefix. For example, "overlay-0-" counts both runtime
  // overlays and host files named that way.
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

// Polls the preview until the snapshot finds a quiet board.
json snapshotWhenQuiet(void* rt, const std::string& folder) {
  json reply;
  // Up to 200 tries 30 ms apart, about six seconds. If the board never settles, the last refusal
  // is returned.
  for (int i = 0; i < 200; ++i) {
    call(rt, {{"command", "poll"}});
    reply = call(rt, {{"command", "calibration_snapshot"}, {"folder", folder}});
    if (reply.value("status", "") == "CALIBRATION_FROZEN") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return reply;
}

json savedConfig(const std::string& folderOfReferences = "") {
  const auto& videos = testing::oneDartVideos();
  json config = testing::startConfig(videos);
  // With a folder given, the references point at CAM_1..CAM_3 in it, as a saved set-up names them.
  if (!folderOfReferences.empty()) {
    for (int i = 0; i < 3; ++i) {
      config["references"][i] = folderOfReferences + "/CAM_" + std::to_string(i + 1) + ".png";
    }
  }
  return config;
}

// A full set-up from still cameras: automatic and click calibration for each camera, a four-point
// redo of camera index 1, the result, and then a scoring run from it that must score T20.
TEST(CalibrationWorkflow, WholeSetUpOnRenderedCamerasScoresADart) {
  const auto& videos = testing::oneDartVideos();
  const std::string folder = testing::scratchFolder("setup");
  void* rt = tarv_runtime_create();
  json preview = testing::startConfig(videos);
  preview["devices"] = stillDevices();
  // Still devices keep showing the empty board, so the snapshot can find quiet frames.
  ASSERT_EQ(call(rt, {{"command", "preview_start"}, {"config", preview}}).value("status", ""), "PREVIEW_STARTED");

  const json frozen = snapshotWhenQuiet(rt, folder);
  ASSERT_EQ(frozen.value("status", ""), "CALIBRATION_FROZEN") << frozen.dump();
  // The snapshot names its references CAM_<index+1>.png in the chosen folder.
  EXPECT_EQ(frozen["references"][2].get<std::string>(), (fs::path(folder) / "CAM_3.png").string());
  EXPECT_EQ(frozen.value("width", 0), 800);

  for (int camera = 0; camera < 3; ++camera) {
    useModel(rt, camera);
    // No "x" in the request, so this is the automatic calibration.
    const json automatic = call(rt, {{"command", "calibrate"}, {"camera", camera}});
    ASSERT_TRUE(automatic["calibration"].value("geometry_valid", false)) << automatic.dump().substr(0, 600);
    EXPECT_EQ(fs::path(automatic["calibration"].value("overlay", "")).filename().string().rfind(
                  "overlay-" + std::to_string(camera) + "-", 0),
              0u);
    EXPECT_TRUE(fs::exists(automatic["calibration"].value("overlay", "")));

    // The user clicks on the 20 where the calibration itself puts it.
    const json twenty = automatic["calibration"]["twenty_px"];
    // Click coordinates are fractions, here twenty_px divided by the 800×600 frame. The stored
    // automatic record has valid geometry, so the click path runs.
    const json clicked = call(rt, {{"command", "calibrate"},
                                   {"camera", camera},
                                   {"x", twenty[0].get<double>() / 800.0},
                                   {"y", twenty[1].get<double>() / 600.0}});
    ASSERT_TRUE(clicked["calibration"].value("accepted", false)) << clicked.dump().substr(0, 600);
  }

  // Camera 2 is drawn again by four points: the proposed ones, reviewed and committed.
  const json begun = call(rt, {{"command", "manual_calibration"}, {"action", "begin"}, {"camera", 1}});
  ASSERT_TRUE(begun.contains("points")) << begun.dump();
  // The automatic record carries a camera model, so the editor reports the lens as kept.
  EXPECT_TRUE(begun.value("lens_preserved", false));
  // Results are refused while the editor is open.
  EXPECT_EQ(call(rt, {{"command", "calibration_result"}}).value("error", ""),
            "Manuelle Änderungen zuerst übernehmen oder verwerfen");
  const json previewed = call(rt, {{"command", "manual_calibration"}, {"action", "preview"}, {"points", begun["points"]}});
  ASSERT_TRUE(previewed["calibration"].value("accepted", false)) << previewed.dump().substr(0, 600);
  // An accepted preview is not enough on its own; "reviewed" must also be given.
  EXPECT_EQ(call(rt, {{"command", "manual_calibration"}, {"action", "commit"}}).value("error", ""),
            "Spinne zuerst prüfen und bestätigen");
  const json committed = call(rt, {{"command", "manual_calibration"}, {"action", "commit"}, {"reviewed", true}});
  EXPECT_EQ(committed["calibration"].value("method", ""), "MANUAL_FOUR_POINTS");

  const json result = call(rt, {{"command", "calibration_result"}});
  ASSERT_TRUE(result.contains("calibrations")) << result.dump().substr(0, 600);
  // One manual record is enough to switch the pipeline to the lens homography and to clear
  // automatic_safe.
  EXPECT_EQ(result.value("lens_pipeline", ""), "OPENCV_LENS_HOMOGRAPHY_V1");
  EXPECT_FALSE(result.value("automatic_safe", true));
  EXPECT_EQ(call(rt, {{"command", "stop"}}).value("status", ""), "STOPPED");

  // The start config carries exactly what the result handed out, plus the frozen reference paths.
  json start = testing::startConfig(videos);
  start["calibrations"] = result["calibrations"];
  start["camera_models"] = result["camera_models"];
  start["lens_pipeline"] = result["lens_pipeline"];
  start["references"] = frozen["references"];
  const json started = call(rt, {{"command", "start"}, {"config", start}});
  ASSERT_EQ(started.value("status", ""), "CAPTURE_STARTED") << started.dump();
  // Up to 6 seconds for the startup board check, then up to 8 seconds for the dart.
  const json ready = testing::pollUntil(rt, "STARTUP_READY", 6.0);
  ASSERT_EQ(resultStatus(ready), "STARTUP_READY") << ready.dump().substr(0, 1000);
  const json thrown = testing::pollUntil(rt, "DART_CANDIDATE", 8.0);
  ASSERT_EQ(thrown["result"].value("status", ""), "DART_CANDIDATE") << thrown.dump().substr(0, 2000);
  EXPECT_EQ(thrown["result"]["state"]["data"]["throws"][0]["segment"].value("name", ""), "T20");
  tarv_runtime_destroy(rt);
}

// Each set-up command refuses a runtime with nothing running, each with its own message.
TEST(CalibrationWorkflow, SnapshotRefusalsAndTheirMessages) {
  void* rt = tarv_runtime_create();
  // An editor left open is closed by a snapshot, even when the snapshot itself is refused.
  static_cast<Runtime*>(rt)->calibration.editorCamera = 1;
  EXPECT_EQ(call(rt, {{"command", "calibration_snapshot"}, {"folder", "x"}}).value("error", ""),
            "WAIT_FOR_THREE_QUIET_CAMERA_FRAMES");
  EXPECT_EQ(static_cast<Runtime*>(rt)->calibration.editorCamera, -1);
  EXPECT_EQ(call(rt, {{"command", "quick_snapshot"}, {"folder", "x"}}).value("error", ""),
            "EMPTY_BOARD_CONFIRMATION_REQUIRED");
  EXPECT_EQ(call(rt, {{"command", "quick_snapshot"}, {"folder", "x"}, {"empty_confirmed", true}}).value("error", ""),
            "Schnellkalibrierung benötigt ein gestartetes Board");
  EXPECT_EQ(call(rt, {{"command", "calibrate"}, {"camera", 0}}).value("error", ""), "CALIBRATION_SNAPSHOT_REQUIRED");
  // 1e30 maps to camera -1 and gets the same refusal as a valid camera without references.
  EXPECT_EQ(call(rt, {{"command", "calibrate"}, {"camera", 1e30}}).value("error", ""), "CALIBRATION_SNAPSHOT_REQUIRED");
  EXPECT_EQ(call(rt, {{"command", "manual_calibration"}, {"action", "preview"}}).value("error", ""),
            "Manuellen Editor zuerst öffnen");
  EXPECT_EQ(call(rt, {{"command", "calibration_result"}}).value("error", ""), "CALIBRATION_PREVIEW_REQUIRED");
  // Without "folder" the snapshots fail on the missing text itself, before any check or file.
  for (const char* command : {"calibration_snapshot", "quick_snapshot"}) {
    const json refused = call(rt, {{"command", command}, {"empty_confirmed", true}});
    EXPECT_EQ(refused.value("error", ""), "INVALID_REQUEST") << command;
    // type_error.302 is the JSON library's code for a value of the wrong type, and it reaches the
    // reply through the detail.
    EXPECT_NE(refused.value("detail", "").find("type_error.302"), std::string::npos) << command << ": " << refused;
  }

  Runtime& runtime = *static_cast<Runtime*>(rt);
  // Marks the runtime as running in set-up without capture, so the snapshot reaches its
  // quiet-frame check and reports the values set below.
  runtime.running = runtime.setupOnly = true;
  runtime.spread = 0.0125;
  runtime.motionFractions = {0.0004, 0.0031, 0.0};
  runtime.quietFrames = 2;
  runtime.relaxedQuietFrames = 7;
  // The spread is shown in milliseconds (0.0125 s reads as 12), and each motion fraction in
  // permille (0.0031 reads as 3.1).
  EXPECT_EQ(call(rt, {{"command", "calibration_snapshot"}, {"folder", "x"}}),
            json({{"error", "WAIT_FOR_THREE_QUIET_CAMERA_FRAMES"},
                  {"detail", "spread_ms=12 motion_permille=0.4,3.1,0.0"}}));
  runtime.running = runtime.setupOnly = false;
  tarv_runtime_destroy(rt);
}

// A reference in which the calibration finds nothing to fit to (a network that reports a
// board the image no longer shows, as a blurred board's edges vanish) is answered with the
// record and its reason, and the record is kept, never an error reply.
TEST(CalibrationWorkflow, ACalibrationThatFindsNoEdgesAnswersItsRecord) {
  void* rt = tarv_runtime_create();
  Runtime& runtime = *static_cast<Runtime*>(rt);
  runtime.running = runtime.setupOnly = true;
  runtime.width = 800;
  runtime.height = 600;
  runtime.calibration.folder = testing::scratchFolder("cal-no-edges");
  // All three references are a uniform grey, so camera 0's scripted network reports a board the
  // image does not show.
  for (cv::Mat& frame : runtime.calibration.frozen) frame = cv::Mat(600, 800, CV_8UC3, cv::Scalar(90, 100, 110));
  useModel(rt, 0);
  const json reply = call(rt, {{"command", "calibrate"}, {"camera", 0}});
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  EXPECT_FALSE(reply["calibration"].value("accepted", true));
  EXPECT_TRUE(reply["calibration"]["report"].contains("reason"));
  // The failed record replaces the stored one.
  EXPECT_EQ(runtime.calibration.records[0], reply["calibration"]);
  runtime.running = runtime.setupOnly = false;
  tarv_runtime_destroy(rt);
}

TEST(CalibrationWorkflow, ModelCheckPassesTheLoadersMessageOn) {
  void* rt = tarv_runtime_create();
  // A path that cannot exist, so the loader's message reaches the reply unchanged.
  static_cast<Runtime*>(rt)->calibration.modelPath = "/no/such/board.tarvm";
  EXPECT_EQ(call(rt, {{"command", "calibration_model_check"}}),
            json({{"error", "Modell nicht gefunden: /no/such/board.tarvm"}}));
  tarv_runtime_destroy(rt);
}

// A saved calibration loaded for editing, without cameras.
void* savedEditor(const std::string& folder, const json& config) {
  // The reply must match exactly: a saved editor reports that it does not score.
  void* rt = tarv_runtime_create();
  const json reply = call(rt, {{"command", "calibration_edit_saved"}, {"config", config}, {"folder", folder}});
  EXPECT_EQ(reply, json({{"status", "SAVED_CALIBRATION_EDITING"}, {"scoring", false}}));
  return rt;
}

// Saved editor: a result from the config's matrices, four-point previews and clicks with overlay
// pruning, host files left alone, and the view command.
TEST(CalibrationWorkflow, SavedCalibrationEditsWithoutCamerasAndKeepsFewOverlays) {
  const std::string folder = testing::scratchFolder("saved-edit");
  // The host's own files, named like overlays, are not the runtime's to delete.
  for (const char* name : {"overlay-0-5.png", "manual-2-7.png"}) std::ofstream(folder + "/" + name) << "host";
  void* rt = savedEditor(folder, savedConfig());
  const json result = call(rt, {{"command", "calibration_result"}});
  EXPECT_EQ(result["calibrations"], testing::oneDartVideos().calibrations);
  // editSavedCalibration stores null models for a RAW pipeline or for null entries, and every
  // model here is null.
  EXPECT_EQ(result["camera_models"], json({nullptr, nullptr, nullptr}));

  const json begun = call(rt, {{"command", "manual_calibration"}, {"action", "begin"}, {"camera", 2}});
  // raw is the folder's copy of camera index 2's reference, written when the saved editor loaded.
  EXPECT_EQ(begun.value("raw", ""), (fs::path(folder) / "CAM_3.png").string());
  // With the editor open, calibrate is refused even for the editor's own camera.
  EXPECT_EQ(call(rt, {{"command", "calibrate"}, {"camera", 2}}).value("error", ""), "Manuellen Editor zuerst schließen");
  // Five previews write five manual-2- overlays. Pruning deletes the older ones, and the newest is
  // also protected as editorPending.
  for (int i = 0; i < 5; ++i) {
    const json previewed =
        call(rt, {{"command", "manual_calibration"}, {"action", "preview"}, {"points", begun["points"]}});
    ASSERT_TRUE(fs::exists(previewed["calibration"].value("overlay", ""))) << previewed.dump().substr(0, 400);
  }
  EXPECT_EQ(filesStarting(folder, "manual-2-"), 3u);  // two kept and the host's
  // An action name close to "cancel" is still unknown while the editor is open.
  EXPECT_EQ(call(rt, {{"command", "manual_calibration"}, {"action", "cancelled"}}).value("error", ""),
            "UNKNOWN_MANUAL_ACTION");
  EXPECT_EQ(call(rt, {{"command", "manual_calibration"}, {"action", "cancel"}}), json({{"cancelled", true}}));

  for (int i = 0; i < 4; ++i) {
    // The saved records have valid geometry, so each click takes the click-on-the-20 path and
    // writes an overlay-0- file.
    const json clicked = call(rt, {{"command", "calibrate"}, {"camera", 0}, {"x", 0.5}, {"y", 0.3}});
    ASSERT_TRUE(clicked.contains("calibration")) << clicked.dump().substr(0, 400);
  }
  // Three files: the host's overlay-0-5.png and the two newest the runtime keeps.
  EXPECT_EQ(filesStarting(folder, "overlay-0-"), 3u);
  // The host's files match the stems but are not in overlaysWritten, so pruning never touches
  // them.
  EXPECT_EQ(bytesOf(folder + "/overlay-0-5.png"), "host");
  EXPECT_EQ(bytesOf(folder + "/manual-2-7.png"), "host");

  // A committed four-point calibration keeps its overlay however many previews follow.
  const json again = call(rt, {{"command", "manual_calibration"}, {"action", "begin"}, {"camera", 2}});
  call(rt, {{"command", "manual_calibration"}, {"action", "preview"}, {"points", again["points"]}});
  const json committed = call(rt, {{"command", "manual_calibration"}, {"action", "commit"}, {"reviewed", true}});
  // The committed camera 2 record names the overlay of the preview it took.
  const std::string kept = committed["calibration"].value("overlay", "");
  ASSERT_TRUE(fs::exists(kept)) << committed.dump().substr(0, 400);
  call(rt, {{"command", "manual_calibration"}, {"action", "begin"}, {"camera", 2}});
  // Four more previews push that overlay past the kept count, but records[2] still names it, so
  // overlayInUse keeps it.
  for (int i = 0; i < 4; ++i) call(rt, {{"command", "manual_calibration"}, {"action", "preview"}, {"points", again["points"]}});
  call(rt, {{"command", "manual_calibration"}, {"action", "cancel"}});
  EXPECT_TRUE(fs::exists(kept));
  // The result hands out the same path.
  EXPECT_EQ(call(rt, {{"command", "calibration_result"}})["reports"][2].value("overlay", ""), kept);
  // An x just over 1 is refused before any calibration runs.
  EXPECT_EQ(call(rt, {{"command", "calibrate"}, {"camera", 0}, {"x", 1.0001}, {"y", 0.0}}).value("error", ""),
            "INVALID_CALIBRATION_CLICK");

  // The saved editor's view of a stored calibration, as a host shows it beside the editor.
  const std::string view = folder + "/view.png";
  // calibration_view draws a stored board matrix onto a reference and writes the image to the
  // named output.
  const json viewed = call(rt, {{"command", "calibration_view"},
                                {"reference", folder + "/CAM_1.png"},
                                {"calibration", testing::oneDartVideos().calibrations[0]},
                                {"output", view}});
  EXPECT_EQ(viewed.value("status", ""), "CALIBRATION_VIEW_WRITTEN") << viewed.dump();
  EXPECT_FALSE(cv::imread(view).empty());
  tarv_runtime_destroy(rt);
}

// A failed write of the reference set leaves the folder's earlier files the same, byte for byte.
TEST(CalibrationWorkflow, FailedReferenceWriteLeavesTheEarlierSetWhole) {
  const std::string folder = testing::scratchFolder("saved-set");
  // The first editor writes CAM_1..CAM_3, and their bytes become the baseline.
  void* first = savedEditor(folder, savedConfig());
  tarv_runtime_destroy(first);
  std::array<std::string, 3> before;
  for (int i = 0; i < 3; ++i) before[i] = bytesOf(folder + "/CAM_" + std::to_string(i + 1) + ".png");

  // Other references of the same size, and the second one cannot be written.
  const std::string others = testing::scratchFolder("saved-set-others");
  json config = savedConfig();
  for (int i = 0; i < 3; ++i) {
    cv::Mat image = cv::imread(config["references"][i].get<std::string>());
    // Same size but new pixel values, so a successful write would change every file.
    image.setTo(cv::Scalar(20 * i, 40, 60));
    const std::string path = others + "/r" + std::to_string(i) + ".png";
    cv::imwrite(path, image);
    config["references"][i] = path;
  }
  // A directory standing at the second camera's staging name makes that staging write fail.
  fs::create_directories(folder + "/.CAM_2.writing.png/blocked");
  void* rt = tarv_runtime_create();
  EXPECT_EQ(call(rt, {{"command", "calibration_edit_saved"}, {"config", config}, {"folder", folder}}).value("error", ""),
            "CALIBRATION_SAVE_FAILED");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bytesOf(folder + "/CAM_" + std::to_string(i + 1) + ".png"), before[i]);
  // The first camera's staging file is removed as well.
  EXPECT_FALSE(fs::exists(folder + "/.CAM_1.writing.png"));
  // A failed load leaves the runtime not running.
  EXPECT_EQ(call(rt, {{"command", "status"}}).value("running", true), false);

  // All three written, and the second cannot take its place: the first goes back to what it was.
  fs::remove_all(folder + "/.CAM_2.writing.png");
  fs::remove(folder + "/CAM_2.png");
  // This time staging succeeds for all three, but a directory stands where CAM_2.png must be
  // replaced.
  fs::create_directories(folder + "/CAM_2.png/blocked");
  EXPECT_EQ(call(rt, {{"command", "calibration_edit_saved"}, {"config", config}, {"folder", folder}}).value("error", ""),
            "CALIBRATION_SAVE_FAILED");
  EXPECT_TRUE(bytesOf(folder + "/CAM_1.png") == before[0]);
  EXPECT_TRUE(bytesOf(folder + "/CAM_3.png") == before[2]);
  // No dot-named file remains in the folder.
  EXPECT_EQ(filesStarting(folder, "."), 0u);
  tarv_runtime_destroy(rt);
}

// An overlay in a handed-out result is no longer the runtime's to prune.
TEST(CalibrationWorkflow, AnOverlayHandedOutInAResultOutlivesLaterCalibrations) {
  const std::string folder = testing::scratchFolder("handed-out");
  void* rt = savedEditor(folder, savedConfig());
  const json clicked = call(rt, {{"command", "calibrate"}, {"camera", 0}, {"x", 0.5}, {"y", 0.3}});
  const std::string held = clicked["calibration"].value("overlay", "");
  ASSERT_TRUE(fs::exists(held)) << clicked.dump().substr(0, 400);
  // Handing out the result releases the click's overlay from pruning.
  const json result = call(rt, {{"command", "calibration_result"}});
  ASSERT_EQ(result["reports"][0].value("overlay", ""), held) << result.dump().substr(0, 400);

  // The user calibrates the camera again and again; the host still shows the saved result.
  for (int i = 0; i < 4; ++i) call(rt, {{"command", "calibrate"}, {"camera", 0}, {"x", 0.5}, {"y", 0.3}});
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(filesStarting(folder, "overlay-0-"), 3u);  // the held one and the two newest
  tarv_runtime_destroy(rt);
}

TEST(CalibrationWorkflow, SavedConfigurationLimits) {
  json config = savedConfig();
  // One past the largest width.
  config["width"] = 4097;
  void* rt = tarv_runtime_create();
  EXPECT_EQ(call(rt, {{"command", "calibration_edit_saved"}, {"config", config}, {"folder", "unused"}}).value("error", ""),
            "INVALID_SAVED_IMAGE_SIZE");
  // 119 is below the smallest height. 4294967896 would wrap to 600 in 32 bits. 600.5 is not a
  // whole number, and 1e300 is far out of range.
  for (const json& height : {json(119), json(4294967896ULL), json(600.5), json(1e300)}) {
    config = savedConfig();
    config["height"] = height;
    EXPECT_EQ(call(rt, {{"command", "calibration_edit_saved"}, {"config", config}, {"folder", "unused"}}).value("error", ""),
              "INVALID_SAVED_IMAGE_SIZE")
        << height;
  }
  // The largest size passes the size check and meets the references' own size.
  config = savedConfig();
  // The largest sizes pass the size check, so the refusal comes from the 800×600 references.
  config["width"] = 4096;
  config["height"] = 3072;
  EXPECT_EQ(call(rt, {{"command", "calibration_edit_saved"},
                      {"config", config},
                      {"folder", testing::scratchFolder("saved-largest")}})
                .value("error", ""),
            "REFERENCE_SIZE_MISMATCH");
  config = savedConfig();
  // A board matrix of zeros except its last entry is refused by the calibration check.
  config["calibrations"][1] = json::array({json::array({0, 0, 0}), json::array({0, 0, 0}), json::array({0, 0, 1})});
  EXPECT_EQ(call(rt, {{"command", "calibration_edit_saved"},
                      {"config", config},
                      {"folder", testing::scratchFolder("saved-limits")}})
                .value("error", ""),
            "INVALID_CALIBRATION");
  tarv_runtime_destroy(rt);
}

// Polls while repeating the confirmation until it is no longer waiting.
json confirmWhenFramesArrive(void* rt, const std::string& folder) {
  json reply;
  // Up to 150 tries 20 ms apart. The loop stops at the first reply that is not WAIT_CAMERA_FRAMES,
  // whether success or error.
  for (int i = 0; i < 150; ++i) {
    call(rt, {{"command", "poll"}});
    reply = call(rt, {{"command", "confirm_empty"}, {"empty_confirmed", true}, {"folder", folder}});
    if (reply.value("status", "") != "WAIT_CAMERA_FRAMES") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return reply;
}

void pollAWhile(void* rt) {
  // Ten polls 30 ms apart, letting new frames arrive.
  for (int i = 0; i < 10; ++i) {
    call(rt, {{"command", "poll"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// A scoring run of the still cameras, ready for the empty confirmation.
void startStills(void* rt) {
  // A normal start from the still cameras, whose startup check must pass within 6 seconds.
  json config = testing::startConfig(testing::oneDartVideos());
  config["devices"] = stillDevices();
  ASSERT_EQ(call(rt, {{"command", "start"}, {"config", config}}).value("status", ""), "CAPTURE_STARTED");
  const json ready = testing::pollUntil(rt, "STARTUP_READY", 6.0);
  ASSERT_EQ(resultStatus(ready), "STARTUP_READY") << ready.dump().substr(0, 1000);
}

// Polls while repeating the quick snapshot until it has taken the references.
json quickSnapshotWhenFramesArrive(void* rt, const std::string& folder) {
  json frozen = json::object();
  // The status is checked before each try, so the loop ends right after the first
  // CALIBRATION_FROZEN.
  for (int i = 0; i < 150 && frozen.value("status", "") != "CALIBRATION_FROZEN"; ++i) {
    call(rt, {{"command", "poll"}});
    frozen = call(rt, {{"command", "quick_snapshot"}, {"folder", folder}, {"empty_confirmed", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return frozen;
}

// A stop drops both the quiet-frame measurements and a pending empty confirmation.
TEST(CalibrationWorkflow, AStopForgetsTheLastSessionsReadinessAndConfirmation) {
  void* rt = tarv_runtime_create();
  json preview = testing::startConfig(testing::oneDartVideos());
  preview["devices"] = stillDevices();
  ASSERT_EQ(call(rt, {{"command", "preview_start"}, {"config", preview}}).value("status", ""), "PREVIEW_STARTED");
  pollAWhile(rt);
  call(rt, {{"command", "stop"}});
  ASSERT_EQ(call(rt, {{"command", "preview_start"}, {"config", preview}}).value("status", ""), "PREVIEW_STARTED");
  // Nothing measured yet in this session.
  EXPECT_EQ(call(rt, {{"command", "calibration_snapshot"}, {"folder", testing::scratchFolder("unmeasured")}})
                .value("detail", ""),
            "spread_ms=-1000 motion_permille=-1000.0,-1000.0,-1000.0");
  call(rt, {{"command", "stop"}});

  // A confirmation armed before the stop does not complete on the first request after it.
  const std::string folder = testing::scratchFolder("confirm-stopped");
  startStills(rt);
  // The first request only arms the confirmation.
  EXPECT_EQ(call(rt, {{"command", "confirm_empty"}, {"empty_confirmed", true}, {"folder", folder}}),
            json({{"status", "WAIT_CAMERA_FRAMES"}}));
  call(rt, {{"command", "stop"}});
  startStills(rt);
  // After the stop and restart the armed confirmation is gone, so this request arms again instead
  // of completing.
  EXPECT_EQ(call(rt, {{"command", "confirm_empty"}, {"empty_confirmed", true}, {"folder", folder}}),
            json({{"status", "WAIT_CAMERA_FRAMES"}}));
  tarv_runtime_destroy(rt);
}

// A reset closes the four-point editor of the saved set-up.
TEST(CalibrationWorkflow, AUserResetClosesTheManualEditor) {
  void* rt = savedEditor(testing::scratchFolder("reset-editor"), savedConfig());
  const json begun = call(rt, {{"command", "manual_calibration"}, {"action", "begin"}, {"camera", 0}});
  const json previewed = call(rt, {{"command", "manual_calibration"}, {"action", "preview"}, {"points", begun["points"]}});
  ASSERT_TRUE(previewed["calibration"].value("accepted", false)) << previewed.dump().substr(0, 400);

  json config = testing::startConfig(testing::oneDartVideos());
  config["devices"] = stillDevices();
  // reset_begin, with the empty board confirmed, leaves no references, so calibrate needs a new
  // snapshot.
  ASSERT_EQ(call(rt, {{"command", "reset_begin"}, {"empty_confirmed", true}, {"config", config}}).value("status", ""),
            "RESETTING");
  EXPECT_EQ(call(rt, {{"command", "calibrate"}, {"camera", 0}}).value("error", ""), "CALIBRATION_SNAPSHOT_REQUIRED");

  // New references: the editor of the old ones has nothing to commit onto them.
  const std::string quick = testing::scratchFolder("reset-quick");
  const json frozen = quickSnapshotWhenFramesArrive(rt, quick);
  ASSERT_EQ(frozen.value("status", ""), "CALIBRATION_FROZEN") << frozen.dump();
  // The preview from before the reset cannot be committed.
  EXPECT_EQ(call(rt, {{"command", "manual_calibration"}, {"action", "commit"}, {"reviewed", true}}).value("error", ""),
            "Manuellen Editor zuerst öffnen");
  useModel(rt, 0);
  // The new references calibrate normally.
  EXPECT_TRUE(call(rt, {{"command", "calibrate"}, {"camera", 0}}).contains("calibration"));
  tarv_runtime_destroy(rt);
}

TEST(CalibrationWorkflow, EmptyConfirmationStartsAfreshAfterCompletionAndAfterFailure) {
  const std::string folder = testing::scratchFolder("confirm");
  void* rt = tarv_runtime_create();
  startStills(rt);

  // Without empty_confirmed the request is refused outright.
  EXPECT_EQ(call(rt, {{"command", "confirm_empty"}, {"folder", folder}}).value("error", ""),
            "EMPTY_BOARD_CONFIRMATION_REQUIRED");
  EXPECT_EQ(call(rt, {{"command", "confirm_empty"}, {"empty_confirmed", true}, {"folder", folder}}),
            json({{"status", "WAIT_CAMERA_FRAMES"}}));
  // On completion the references are written and scoring resumes, with setup_only false.
  EXPECT_EQ(confirmWhenFramesArrive(rt, folder), json({{"status", "EMPTY_CONFIRMED"}, {"calibration_preserved", true}}));
  EXPECT_TRUE(fs::exists(folder + "/CAM_3.png"));
  EXPECT_FALSE(call(rt, {{"command", "status"}}).value("setup_only", true));

  // The next confirmation into the same folder, with new frames at hand, waits for frames
  // newer than itself instead of reusing the finished one.
  pollAWhile(rt);
  EXPECT_EQ(call(rt, {{"command", "confirm_empty"}, {"empty_confirmed", true}, {"folder", folder}}),
            json({{"status", "WAIT_CAMERA_FRAMES"}}));

  // One that ran out of time fails once; the user's next try starts afresh.
  static_cast<Runtime*>(rt)->calibration.emptyRequestTime -= 9.0;
  EXPECT_EQ(call(rt, {{"command", "confirm_empty"}, {"empty_confirmed", true}, {"folder", folder}}).value("error", ""),
            "NO_FRESH_FRAMES_FOR_EMPTY_CONFIRMATION");
  EXPECT_EQ(call(rt, {{"command", "confirm_empty"}, {"empty_confirmed", true}, {"folder", folder}}),
            json({{"status", "WAIT_CAMERA_FRAMES"}}));
  EXPECT_EQ(confirmWhenFramesArrive(rt, folder).value("status", ""), "EMPTY_CONFIRMED");

  // The quick snapshot leaves scoring for the calibration commands.
  const std::string quick = testing::scratchFolder("quick");
  const json frozen = quickSnapshotWhenFramesArrive(rt, quick);
  ASSERT_EQ(frozen.value("status", ""), "CALIBRATION_FROZEN") << frozen.dump();
  // USER: the empty board was confirmed by the user's request.
  EXPECT_EQ(frozen.value("empty_confirmation", ""), "USER");
  EXPECT_TRUE(call(rt, {{"command", "status"}}).value("setup_only", false));
  // No camera has an accepted record on the new references, so no result can be built.
  EXPECT_EQ(call(rt, {{"command", "calibration_result"}}).value("error", ""), "THREE_ACCEPTED_CALIBRATIONS_REQUIRED");
  // Now in set-up, a second quick snapshot is refused.
  EXPECT_EQ(call(rt, {{"command", "quick_snapshot"}, {"folder", quick}, {"empty_confirmed", true}}).value("error", ""),
            "Schnellkalibrierung benötigt ein gestartetes Board");
  tarv_runtime_destroy(rt);
}

}  // namespace
}  // namespace tarv

namespace tarv {
namespace {

// One dart after a long empty board, so that a set-up previewing these videos freezes its
// references from the empty board, and a start afterwards sees the dart land.
const scene::RoundVideos& lateDartVideos() {
  // Built once: five empty seconds, then three seconds with the first dart of the demo script's
  // first round.
  static const scene::RoundVideos videos = [] {
    scene::RoundVideoScript script;
    script.empty_seconds = 5.0;
    script.dart_seconds = 3.0;
    script.rounds.push_back({scene::demoScript().rounds[0][0]});
    return scene::writeRoundVideos(testing::scratchFolder("late-videos"), script);
  }();
  return videos;
}

// Preview, references, each camera calibrated by four points and the result: a set-up as
// the host saves it. Returns the saved start configuration.
json calibratedSetUp(void* rt, const std::string& folder) {
  // Previewing the late-dart videos lets the snapshot freeze the empty board.
  const json preview = testing::startConfig(lateDartVideos());
  EXPECT_EQ(call(rt, {{"command", "preview_start"}, {"config", preview}}).value("status", ""), "PREVIEW_STARTED");
  const json frozen = snapshotWhenQuiet(rt, folder);
  EXPECT_EQ(frozen.value("status", ""), "CALIBRATION_FROZEN") << frozen.dump();
  for (int camera = 0; camera < 3; ++camera) {
    useModel(rt, camera);
    const json automatic = call(rt, {{"command", "calibrate"}, {"camera", camera}});
    EXPECT_TRUE(automatic["calibration"].value("geometry_valid", false)) << automatic.dump().substr(0, 600);
    // Each camera ends with a committed four-point record built on its automatic one.
    const json begun = call(rt, {{"command", "manual_calibration"}, {"action", "begin"}, {"camera", camera}});
    call(rt, {{"command", "manual_calibration"}, {"action", "preview"}, {"points", begun["points"]}});
    const json committed = call(rt, {{"command", "manual_calibration"}, {"action", "commit"}, {"reviewed", true}});
    EXPECT_EQ(committed["calibration"].value("method", ""), "MANUAL_FOUR_POINTS") << committed.dump().substr(0, 600);
  }
  const json result = call(rt, {{"command", "calibration_result"}});
  EXPECT_EQ(result.value("folder", ""), folder) << result.dump().substr(0, 600);
  // saved is the preview config plus what the result handed out and the frozen reference paths.
  json saved = preview;
  saved["calibrations"] = result["calibrations"];
  saved["camera_models"] = result["camera_models"];
  saved["lens_pipeline"] = result["lens_pipeline"];
  saved["references"] = frozen["references"];
  return saved;
}

void changeOnePixel(const std::string& path, int delta) {
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  // Changes the green channel at row 300, column 400. The uint8 cast wraps, so +1 then -1 restores
  // the pixel even at 255, and PNG stores it exactly.
  image.at<cv::Vec3b>(300, 400)[1] = static_cast<uint8_t>(image.at<cv::Vec3b>(300, 400)[1] + delta);
  cv::imwrite(path, image);
}

json prepare(void* rt, const json& config) {
  return call(rt, {{"command", "calibration_prepare_start"}, {"config", config}});
}

TEST(CalibrationWorkflow, AConfirmedSavedCalibrationStartsFrozenAndScores) {
  const std::string folder = testing::scratchFolder("frozen");
  void* rt = tarv_runtime_create();
  const json saved = calibratedSetUp(rt, folder);
  ASSERT_TRUE(saved.contains("calibrations")) << saved.dump().substr(0, 600);

  // What does not belong to this set-up is refused, and nothing stays confirmed.
  json other = saved;
  // Shifting one matrix entry by 1.0 is enough for a mismatch.
  other["calibrations"][1][0][2] = other["calibrations"][1][0][2].get<double>() + 1.0;
  EXPECT_EQ(prepare(rt, other), json({{"error", "SAVED_CALIBRATION_MISMATCH"}, {"detail", "calibrations"}}));
  other = saved;
  other["lens_pipeline"] = "OPENCV_PINHOLE_V1";
  EXPECT_EQ(prepare(rt, other), json({{"error", "SAVED_CALIBRATION_MISMATCH"}, {"detail", "lens_pipeline"}}));
  other = saved;
  other["fps"] = 25;
  EXPECT_EQ(prepare(rt, other).value("error", ""), "SAVED_CAMERAS_MISMATCH");
  other = saved;
  other["references"][2] = folder + "/CAM_4.png";
  EXPECT_EQ(prepare(rt, other).value("error", ""), "SAVED_REFERENCE_MISMATCH");
  other = saved;
  other.erase("devices");
  // Without "devices", config.at throws the JSON library's out_of_range.403, which is carried in
  // the detail.
  EXPECT_NE(prepare(rt, other).value("detail", "").find("out_of_range.403"), std::string::npos);
  changeOnePixel(folder + "/CAM_2.png", 1);
  EXPECT_EQ(prepare(rt, saved).value("error", ""), "SAVED_REFERENCE_CHANGED");
  changeOnePixel(folder + "/CAM_2.png", -1);
  // None of the refusals above left a confirmation behind.
  EXPECT_TRUE(static_cast<Runtime*>(rt)->confirmedCalibration.empty());

  // Backslashes where the folder has slashes name the same file.
  json backslashed = saved;
  std::string windows = backslashed["references"][0].get<std::string>();
  std::replace(windows.begin(), windows.end(), '/', '\\');
  backslashed["references"][0] = windows;
  // Prepared twice in a row; each success replaces the confirmation.
  EXPECT_EQ(prepare(rt, backslashed), json({{"status", "CONFIRMED_CALIBRATION_START_PREPARED"}}));
  EXPECT_EQ(prepare(rt, saved), json({{"status", "CONFIRMED_CALIBRATION_START_PREPARED"}}));
  // This stop keeps the confirmation for the next start.
  EXPECT_EQ(call(rt, {{"command", "stop"}, {"preserve_confirmed_calibration", true}}).value("status", ""), "STOPPED");

  const json started = call(rt, {{"command", "start"}, {"config", saved}});
  // The confirmed start uses the frozen references and skips the startup board check.
  EXPECT_EQ(started, json({{"status", "CAPTURE_STARTED"},
                           {"reference_source", "USER_CONFIRMED_FROZEN_REFERENCE"},
                           {"startup_check_required", false},
                           {"live_calibration_registration", "JUST_CALIBRATED"}}));
  EXPECT_FALSE(call(rt, {{"command", "status"}}).value("startup_pending", true));
  const json thrown = testing::pollUntil(rt, "DART_CANDIDATE", 15.0);
  ASSERT_EQ(resultStatus(thrown), "DART_CANDIDATE") << thrown.dump().substr(0, 2000);
  EXPECT_EQ(thrown["result"]["state"]["data"]["throws"][0]["segment"].value("name", ""), "T20");

  // A new set-up session starts without the old one's calibrations and references.
  call(rt, {{"command", "stop"}});
  // The new preview session starts without the old calibrations, references or folder.
  ASSERT_EQ(call(rt, {{"command", "preview_start"}, {"config", testing::startConfig(lateDartVideos())}}).value("status", ""),
            "PREVIEW_STARTED");
  EXPECT_EQ(call(rt, {{"command", "calibration_result"}}).value("error", ""), "THREE_ACCEPTED_CALIBRATIONS_REQUIRED");
  EXPECT_TRUE(static_cast<Runtime*>(rt)->calibration.folder.empty());
  EXPECT_EQ(call(rt, {{"command", "calibrate"}, {"camera", 0}}).value("error", ""), "CALIBRATION_SNAPSHOT_REQUIRED");
  tarv_runtime_destroy(rt);
}

TEST(CalibrationWorkflow, AReferenceChangedAfterTheConfirmationFailsTheFrozenStart) {
  const std::string folder = testing::scratchFolder("frozen-changed");
  void* rt = tarv_runtime_create();
  const json saved = calibratedSetUp(rt, folder);
  ASSERT_EQ(prepare(rt, saved), json({{"status", "CONFIRMED_CALIBRATION_START_PREPARED"}}));
  call(rt, {{"command", "stop"}, {"preserve_confirmed_calibration", true}});
  changeOnePixel(folder + "/CAM_3.png", 1);
  // A pixel changed after confirming fails the start, and the runtime stays stopped with no
  // engine.
  EXPECT_EQ(call(rt, {{"command", "start"}, {"config", saved}}).value("error", ""), "SAVED_REFERENCE_CHANGED");
  const json status = call(rt, {{"command", "status"}});
  EXPECT_FALSE(status.value("running", true));
  EXPECT_EQ(static_cast<Runtime*>(rt)->engine, nullptr);

  // The failed start consumed the confirmation: the next start checks the board itself.
  const json started = call(rt, {{"command", "start"}, {"config", saved}});
  EXPECT_EQ(started.value("status", ""), "CAPTURE_STARTED") << started.dump();
  // Without a confirmation, the start uses the saved references and requires the startup check.
  EXPECT_EQ(started.value("reference_source", ""), "SAVED_EMPTY_REFERENCE_NOT_CURRENT_CAMERA");
  EXPECT_TRUE(started.value("startup_check_required", false));
  call(rt, {{"command", "stop"}});

  // A plain stop forgets a confirmation, and one that expired is not honoured.
  Runtime& runtime = *static_cast<Runtime*>(rt);
  // A signature set by hand, with a deadline one second in the past.
  runtime.confirmedCalibration = startConfigSignature(saved);
  runtime.confirmedUntil = tarv_monotonic_seconds() - 1.0;
  EXPECT_TRUE(call(rt, {{"command", "start"}, {"config", saved}}).value("startup_check_required", false));
  // The expired confirmation is cleared as well.
  EXPECT_TRUE(runtime.confirmedCalibration.empty());
  tarv_runtime_destroy(rt);
}

TEST(CalibrationWorkflow, ASavedEditorCannotPrepareAFrozenStart) {
  const std::string folder = testing::scratchFolder("saved-prepare");
  void* rt = savedEditor(folder, savedConfig());
  // A runtime loaded through calibration_edit_saved cannot prepare a frozen start, even with a
  // config that names its own folder.
  EXPECT_EQ(prepare(rt, savedConfig(folder)).value("error", ""), "SAVED_EDIT_REQUIRES_NORMAL_START_CHECK");
  tarv_runtime_destroy(rt);
}

}  // namespace
}  // namespace tarv
