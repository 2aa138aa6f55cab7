/*
 * Implements the structure-aware request mutator. treeOf walks a request into value places, object
 * holders and arrays, each tagged with the vocabulary shape that applies. mutateOnce picks one of
 * them and dispatches by declared kind or by JSON type. Every edit works through raw pointers into
 * the request, so a Tree is only good until the request it was built from changes; each mutation
 * therefore builds its tree anew. mutateInput and crossInputs wrap all this in libFuzzer's
 * byte-buffer interface: they serialize with dumped and fall back to LLVMFuzzerMutate.
 */
#include "json_mutator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "reply_check.h"

// libFuzzer's own byte mutation. It is used when an input does not parse, and as the last resort
// when no JSON result fits within maxSize.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace tarv::fuzz {
namespace {

// Deeper than any request the library reads; traversal stops there.
constexpr int kDeepest = 12;
// kAttempts is how many fresh mutations of the parsed input mutateInput tries before shrinking;
// kMostShrinks bounds the shrink steps that follow.
constexpr int kAttempts = 4;
constexpr int kMostShrinks = 64;

// Any non-number, including null and strings, reads as the fallback; integer JSON numbers convert
// to double.
double numberOf(const json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

// Whole numbers stay integers in the text, unless they are too large for one.
json number(double value, bool integral) {
  // The 9e18 bound keeps the cast inside int64 range, so 9.3e18 from boundaries() stays a double.
  // For example, 320.0 with integral true becomes integer 320, while 320.5 stays 320.5.
  if (integral && std::isfinite(value) && std::abs(value) < 9e18 && value == std::trunc(value)) {
    return static_cast<int64_t>(value);
  }
  return value;
}

// A matrix here is any three rows that are non-empty arrays. Row lengths and entry types are not
// checked, so callers must bound a column index by the chosen row.
bool isMatrix(const json& value) {
  if (!value.is_array() || value.size() != 3) return false;
  return std::all_of(value.begin(), value.end(), [](const json& row) { return row.is_array() && !row.empty(); });
}

// Roughly: the kind of value a key takes, not empty.
bool fitsKind(const json& value, Kind kind) {
  // Every list kind (times, images, homography, points, numbers, texts, objects) falls to the
  // default and only needs a non-empty array; kInteger accepts any number, 1.5 included.
  switch (kind) {
    case Kind::kBool:
      return value.is_boolean();
    case Kind::kInteger:
    case Kind::kNumber:
      return value.is_number();
    case Kind::kText:
      return value.is_string();
    case Kind::kObject:
      return value.is_object();
    default:
      return value.is_array() && !value.empty();
  }
}

const std::vector<double>& boundaries() {
  // Zero of both signs, small values, the 32-bit integer limits and one past them, values near and
  // beyond the 64-bit integer range, and doubles near overflow and underflow.
  static const std::vector<double> values = {0.0,           -1.0,         1.0,    1e300,        -1e300,
                                             1e-300,        -0.0,         0.5,    2147483647.0, 2147483648.0,
                                             -2147483649.0, 4294967296.0, 9.3e18, 1.9e19,       -9.3e18};
  return values;
}

}  // namespace

// percent 0 is never true and 100 is always true.
bool chance(Random& random, int percent) { return static_cast<int>(random() % 100) < percent; }

// n == 0 gives 0 instead of dividing by zero; a caller that indexes with the result still needs n
// > 0.
size_t below(Random& random, size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); }

// Builds a new distribution on each call; the range is [low, high).
double uniform(Random& random, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(random);
}

// ---- finding the places of a request ----

const Scope* JsonMutator::scopeOf(const KeyShape* shape) const {
  // Only a shape that names a members scope has one. A name missing from vocabulary_.scopes also
  // yields null, and then its members count as unknown keys.
  if (shape == nullptr || shape->members.empty()) return nullptr;
  const auto it = vocabulary_.scopes.find(shape->members);
  return it == vocabulary_.scopes.end() ? nullptr : &it->second;
}

// Depth 0 is the request itself: it is recorded as a root holder but not as a value place, so no
// value mutation ever replaces the whole request. Every node below it, down to depth kDeepest + 1,
// is a value place; nodes past kDeepest are recorded but not descended into.
void JsonMutator::collect(json& node, const KeyShape* shape, const Scope* members, int depth, Tree& tree) const {
  if (depth > 0) tree.values.push_back({&node, shape, depth});
  if (depth > kDeepest) return;
  if (node.is_object()) {
    tree.objects.push_back({&node, members, depth == 0});
    for (auto& [key, value] : node.items()) {
      const KeyShape* memberShape = nullptr;
      if (members != nullptr) {
        const auto it = members->find(key);
        if (it != members->end()) memberShape = &it->second;
      }
      // A key missing from the scope gets a null shape and, through scopeOf, a null scope, so its
      // whole subtree is walked as unknown keys.
      collect(value, memberShape, scopeOf(memberShape), depth + 1, tree);
    }
  } else if (node.is_array()) {
    // Arrays are recorded before the early return below, so even lists of a known kind can still
    // be edited whole by editArray.
    tree.arrays.push_back({&node, shape, depth});
    // Lists of a known kind are mutated whole; only lists of objects hold places of their own
    // (image descriptors are edited by the images' own mutations, which keep most of them
    // pointing at rendered frames).
    if (shape != nullptr && shape->kind != Kind::kObjects) return;
    // Items have no shape of their own but inherit the array's member scope. For a kObjects key
    // this is the scope of its members, so each item object becomes a holder with known keys.
    for (json& item : node) collect(item, nullptr, members, depth + 1, tree);
  }
}

JsonMutator::Tree JsonMutator::treeOf(json& request) const {
  Tree tree;
  // The "" scope describes the request's own keys; without it the request is walked as an object
  // of unknown keys.
  const auto root = vocabulary_.scopes.find("");
  collect(request, nullptr, root == vocabulary_.scopes.end() ? nullptr : &root->second, 0, tree);
  return tree;
}

// Half the time a key of the request itself: the values that decide a command's path.
const JsonMutator::Place* JsonMutator::pickValue(const Tree& tree) {
  // With the extra 50% pick, a top-level key is chosen far more often than its share among all
  // nested values.
  if (tree.values.empty()) return nullptr;
  if (chance(random_, 50)) {
    std::vector<const Place*> top;
    for (const Place& place : tree.values) {
      if (place.depth == 1) top.push_back(&place);
    }
    if (!top.empty()) return pick(random_, top);
  }
  return &pick(random_, tree.values);
}

// ---- one mutation ----

void JsonMutator::mutateRequest(json& request) {
  // Gives 1 step with 80%, 2 steps with 20% × 75% = 15%, and 3 steps with the remaining 5%.
  const int steps = chance(random_, 80) ? 1 : chance(random_, 75) ? 2 : 3;
  for (int i = 0; i < steps; ++i) mutateOnce(request);
  // Now and then a request that lost what its command needs gets it back, so that inputs
  // refused at the door lead back to the deep paths.
  if (chance(random_, 30)) fillNeeds(request);
}

void JsonMutator::mutateOnce(json& request) {
  // Now and then a new start from a template, as a seed would give one.
  if (!request.is_object() || chance(random_, 3)) {
    request = freshRequest();
    return;
  }
  const Tree tree = treeOf(request);
  // One roll over 0..99 picks a branch below. A branch whose precondition fails falls through to
  // the next threshold; for instance, with no place every roll under 70 reaches addKey, since the
  // root holder always exists.
  const int roll = static_cast<int>(random_() % 100);
  const Place* place = pickValue(tree);
  // The command is a word of the vocabulary: switched, seldom spelled wrong.
  const auto command = request.find("command");
  // This compares addresses: the chosen place is the command only if it points at the very json
  // stored under "command".
  const bool isCommand = place != nullptr && command != request.end() && place->value == &*command;
  // The command is switched with probability 0.55 × 0.85, about 47%. Otherwise it falls to the
  // generic branches and may be mutated as text or set to a typical value.
  if (isCommand && roll < 55 && chance(random_, 85)) return switchCommand(request);
  if (roll < 45 && place != nullptr) return mutateValue(*place);
  if (roll < 55 && place != nullptr && place->shape != nullptr) return setTypical(*place->value, *place->shape);
  if (roll < 70 && !tree.objects.empty()) return addKey(pick(random_, tree.objects));
  if (roll < 78 && !tree.objects.empty()) return removeKey(pick(random_, tree.objects));
  if (roll < 86 && !tree.arrays.empty()) {
    const Place& array = pick(random_, tree.arrays);
    return editArray(*array.value, array.shape);
  }
  if (roll < 90 && place != nullptr) {
    *place->value = otherKind(*place->value);
    return;
  }
  // Rolls of 90 and up end here, as does any roll whose branch did not apply.
  if (request.contains("command")) return switchCommand(request);
  fillNeeds(request);
}

void JsonMutator::mutateValue(const Place& place) {
  // Values under known keys go by their declared kind; unknown keys go by their current JSON type,
  // without typical values.
  if (place.shape != nullptr) return mutateByKind(*place.value, *place.shape);
  mutateByType(*place.value, nullptr);
}

void JsonMutator::mutateByKind(json& value, const KeyShape& shape) {
  switch (shape.kind) {
    case Kind::kTimes:
      return mutateTimes(value);
    case Kind::kImages:
      return mutateImages(value);
    case Kind::kHomography:
      // A calibration record in place of a matrix has members of its own to mutate.
      return value.is_object() ? mutateByType(value, &shape) : mutateHomography(value);
    case Kind::kHomographies:
      return mutateHomographies(value);
    case Kind::kPoint:
      return mutatePoint(value, &shape);
    case Kind::kPoints:
      return mutatePoints(value, shape);
    case Kind::kNumbers:
      return mutateNumbers(value, shape);
    case Kind::kTexts:
      return mutateTexts(value, shape);
    case Kind::kObject:
    case Kind::kObjects:
      // A kObject or kObjects value that is an object or array is edited structurally 70% of the
      // time; for an object, editArray removes one of its keys.
      if (value.is_structured() && chance(random_, 70)) return editArray(value, &shape);
      return setTypical(value, shape);
    default:
      return mutateByType(value, &shape);
  }
}

void JsonMutator::mutateByType(json& value, const KeyShape* shape) {
  if (value.is_boolean()) {
    // Booleans are always flipped.
    value = !value.get<bool>();
  } else if (value.is_number()) {
    mutateNumber(value, shape);
  } else if (value.is_string()) {
    mutateText(value, shape);
  } else if (value.is_array()) {
    editArray(value, shape);
  } else if (shape != nullptr && !shape->typical.empty() && chance(random_, 70)) {
    setTypical(value, *shape);
  } else {
    value = otherKind(value);
  }
}

void JsonMutator::setTypical(json& value, const KeyShape& shape) {
  // With no typical values this leaves the value unchanged.
  if (!shape.typical.empty()) value = pick(random_, shape.typical);
}

// Makes a new value for a key being added or filled, and a typical value always wins. Otherwise a
// kind without a case gets 1 or 0.5, so a needed list key without typical values is filled with a
// number.
json JsonMutator::valueFor(const KeyShape& shape) {
  if (!shape.typical.empty()) return pick(random_, shape.typical);
  switch (shape.kind) {
    case Kind::kBool:
      return chance(random_, 50);
    case Kind::kText:
      return textFor(&shape);
    case Kind::kHomography:
      return trueHomography();
    case Kind::kHomographies:
      // All true calibrations at once, one per camera.
      return json(vocabulary_.homographies);
    case Kind::kObject:
      return json::object();
    default:
      return chance(random_, 50) ? json(1) : json(0.5);
  }
}

// A value of another kind, or null: what a host that confuses keys sends.
json JsonMutator::otherKind(const json& value) {
  static const std::vector<json> kinds = {nullptr,
                                          true,
                                          false,
                                          0,
                                          -1,
                                          1.5,
                                          "",
                                          "x",
                                          json::array(),
                                          json::object(),
                                          json::array({1, 2, 3}),
                                          json::object({{"x", 1}})};
  json other = pick(random_, kinds);
  // Equality is by nlohmann's type tag, in which signed integers and floats differ: a float value
  // can get 0 or -1, and an integer can get 1.5. For a null input the result can still be null.
  if (other.type() == value.type()) other = nullptr;
  return other;
}

void JsonMutator::addKey(const Holder& holder) {
  json& object = *holder.object;
  if (holder.scope == nullptr || holder.scope->empty()) {
    // For an unknown scope the new key comes from textFor(nullptr), which is a vocabulary text or
    // "x". Its value comes from otherKind(nullptr) and can itself be null. An existing key of that
    // name is overwritten.
    object[textFor(nullptr)] = otherKind(nullptr);
    return;
  }
  std::vector<std::string> candidates;
  // At the root, 70% of the time the candidates are the needed and read keys of the command that
  // the request lacks. If all of them are present, or the command is unknown, any key of the scope
  // may be picked.
  if (holder.root && object.contains("command") && object["command"].is_string()) {
    const auto keys = vocabulary_.commandKeys.find(object["command"].get<std::string>());
    if (keys != vocabulary_.commandKeys.end() && chance(random_, 70)) {
      for (const auto* list : {&keys->second.needs, &keys->second.reads}) {
        for (const std::string& key : *list) {
          if (!object.contains(key)) candidates.push_back(key);
        }
      }
    }
  }
  if (candidates.empty()) {
    for (const auto& entry : *holder.scope) candidates.push_back(entry.first);
  }
  const std::string& key = pick(random_, candidates);
  // at() throws if a command's needs or reads name a key that is absent from the root scope, so
  // the vocabulary must list every such key there.
  object[key] = valueFor(holder.scope->at(key));
}

void JsonMutator::removeKey(const Holder& holder) {
  json& object = *holder.object;
  // An empty object is left alone; otherwise one key is chosen uniformly.
  if (object.empty()) return;
  auto it = object.begin();
  std::advance(it, static_cast<long>(below(random_, object.size())));
  // Without its command, or a key the command needs, a request is refused at once; that is
  // worth trying only now and then.
  if (holder.root && isNeeded(object, it.key()) && !chance(random_, it.key() == "command" ? 5 : 15)) return;
  object.erase(it);
}

bool JsonMutator::isNeeded(const json& request, const std::string& key) const {
  // The command key counts as needed even when the request names no known command.
  if (key == "command") return true;
  const auto command = request.find("command");
  if (command == request.end() || !command->is_string()) return false;
  const auto keys = vocabulary_.commandKeys.find(command->get<std::string>());
  if (keys == vocabulary_.commandKeys.end()) return false;
  const std::vector<std::string>& needs = keys->second.needs;
  return std::find(needs.begin(), needs.end(), key) != needs.end();
}

void JsonMutator::editArray(json& array, const KeyShape* shape) {
  // For a non-array, a non-empty object loses one key (treated as a holder of unknown keys);
  // anything else is replaced by a typical value if the shape has one.
  if (!array.is_array()) {
    if (array.is_object() && !array.empty()) {
      removeKey({&array, nullptr, false});
    } else if (shape != nullptr) {
      setTypical(array, *shape);
    }
    return;
  }
  const size_t n = array.size();
  const int roll = static_cast<int>(random_() % 100);
  // An empty array always grows, so the index arithmetic in the later branches only runs with n >
  // 0.
  if (n == 0 || roll < 20) {
    // Grows by a copy of an item, or a typical list's item.
    json item = n > 0 ? array[below(random_, n)] : json(1);
    if (shape != nullptr && !shape->typical.empty()) {
      const json& typical = pick(random_, shape->typical);
      if (typical.is_array() && !typical.empty()) item = typical[below(random_, typical.size())];
    }
    // The insert position ranges over 0..n, so appending is possible.
    array.insert(array.begin() + static_cast<long>(below(random_, n + 1)), item);
  } else if (roll < 45) {
    array.erase(array.begin() + static_cast<long>(below(random_, n)));
  } else if (roll < 65) {
    // Both indices may coincide, and then the array is unchanged.
    std::swap(array[below(random_, n)], array[below(random_, n)]);
  } else if (roll < 80) {
    const json copy = array[below(random_, n)];  // the insertion may move the items
    // Unlike the growth branch above, this never appends, since the position is drawn from 0..n-1.
    array.insert(array.begin() + static_cast<long>(below(random_, n)), copy);
  } else if (roll < 92) {
    // Truncates from a random index; an index of 0 leaves the array empty.
    array.erase(array.begin() + static_cast<long>(below(random_, n)), array.end());
  } else {
    // The nested edit gets no shape, so the item is mutated only by its JSON type.
    mutateByType(array[below(random_, n)], nullptr);
  }
}

void JsonMutator::switchCommand(json& request) {
  // pick on an empty list would index out of range, hence this guard.
  if (vocabulary_.commands.empty()) return;
  request["command"] = pick(random_, vocabulary_.commands);
  // Usually the new command's needs are filled at once, so the request is not refused for lacking
  // them.
  if (chance(random_, 85)) fillNeeds(request);
}

// Gives the request the keys its command cannot do without where they are missing, empty or
// of another kind, and the number of images it works on.
void JsonMutator::fillNeeds(json& request) {
  // Only a string command known to the vocabulary is handled, and only when a root scope exists; a
  // needed key missing from the root scope is skipped.
  if (!request.contains("command") || !request["command"].is_string()) return;
  const auto keys = vocabulary_.commandKeys.find(request["command"].get<std::string>());
  const auto root = vocabulary_.scopes.find("");
  if (keys == vocabulary_.commandKeys.end() || root == vocabulary_.scopes.end()) return;
  for (const std::string& key : keys->second.needs) {
    const auto shape = root->second.find(key);
    if (shape == root->second.end()) continue;
    const auto value = request.find(key);
    if (value == request.end() || !fitsKind(*value, shape->second.kind)) request[key] = valueFor(shape->second);
  }
  const size_t frames = keys->second.frames;
  const auto images = request.find("images");
  // Images are reset only when present as an array whose length is neither frames nor 2 × frames.
  // With frames 3, lengths 3 and 6 are kept, while 0, 1, 2 or 4 are replaced by three rendered
  // images of one scene. A missing images key stays missing unless the needs above added it.
  if (frames > 0 && images != request.end() && images->is_array() && images->size() != frames &&
      images->size() != 2 * frames) {
    *images = json::array();
    for (size_t i = 0; i < frames; ++i) images->push_back(renderedImage(i));
    setScene(*images);
  }
}

// ---- values by kind ----

void JsonMutator::mutateNumber(json& value, const KeyShape* shape) {
  // Whether the input is an integer decides whether results are written back as integers; unsigned
  // JSON numbers count as integers too.
  const bool integral = value.is_number_integer();
  const double v = numberOf(value, 0.0);
  const int roll = static_cast<int>(random_() % 100);
  if (roll < 30) {
    // The small step is ±1 or ±2 for integers. For floats it is 2% of the magnitude (at least
    // 0.01), scaled by a random 0.1 to 1.0; for example, 320.0 moves by 0.64 to 6.4.
    const double step = integral ? (chance(random_, 70) ? 1.0 : 2.0) : std::max(std::abs(v) * 0.02, 0.01);
    value = number(v + (chance(random_, 50) ? step : -step) * (integral ? 1.0 : uniform(random_, 0.1, 1.0)), integral);
  } else if (roll < 45) {
    const double factor = pick(random_, std::vector<double>{10.0, 0.1, 100.0, 0.01, 2.0, 0.5});
    // Scales by a factor 70% of the time, and otherwise jumps by ±1000. number() keeps an integer
    // only for a whole result, so 5 × 0.1 becomes 0.5.
    value = number(chance(random_, 70) ? v * factor : v + (chance(random_, 50) ? 1000.0 : -1000.0), integral);
  } else if (roll < 65) {
    const double boundary = pick(random_, boundaries());
    // A whole boundary is written as an integer 70% of the time. -0.0 passes the whole check and
    // then becomes integer 0, while values of magnitude 9e18 or more stay doubles.
    value = number(boundary, boundary == std::trunc(boundary) && chance(random_, 70));
  } else if (roll < 73) {
    value = number(-v, integral);
  } else if (roll < 83) {
    // The same number written the other way: 320 and 320.0, or cut to a whole one.
    value = integral ? json(chance(random_, 50) ? v : v + 0.5) : number(std::round(v), true);
  } else if (shape != nullptr && !shape->typical.empty()) {
    setTypical(value, *shape);
  } else {
    // A random whole number in -1000..999, written as an integer or a double according to the
    // input's kind.
    value = number(static_cast<double>(static_cast<int64_t>(random_() % 2000) - 1000), integral);
  }
}

// Collects the shape's typical texts, including strings inside typical lists. The vocabulary's
// shared texts are used instead 15% of the time or when there are none, and "x" when both are
// empty.
std::string JsonMutator::textFor(const KeyShape* shape) {
  std::vector<std::string> texts;
  if (shape != nullptr) {
    for (const json& typical : shape->typical) {
      if (typical.is_string()) texts.push_back(typical.get<std::string>());
      if (!typical.is_array()) continue;
      for (const json& item : typical) {
        if (item.is_string()) texts.push_back(item.get<std::string>());
      }
    }
  }
  if (texts.empty() || chance(random_, 15)) texts = vocabulary_.texts;
  return texts.empty() ? std::string("x") : pick(random_, texts);
}

void JsonMutator::mutateText(json& value, const KeyShape* shape) {
  if (chance(random_, 75)) {
    value = textFor(shape);
    return;
  }
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  // One of five edits of the current text, where a non-string starts from empty: append, halve,
  // clear, double, or prefix "../". Halving "abc" gives "a".
  switch (random_() % 5) {
    case 0:
      text += "x";
      break;
    case 1:
      text = text.substr(0, text.size() / 2);
      break;
    case 2:
      text.clear();
      break;
    case 3:
      text += text;
      break;
    default:
      text = "../" + text;
  }
  value = text;
}

void JsonMutator::mutateTimes(json& times) {
  // The base time is the first entry (1.0 if it is missing or not a number); the count is the
  // current length, or 3 for a non-list or an empty list.
  const double t = times.is_array() && !times.empty() ? numberOf(times[0], 1.0) : 1.0;
  const size_t n = times.is_array() && !times.empty() ? times.size() : 3;
  const int roll = static_cast<int>(random_() % 100);
  json out = json::array();
  if (roll < 20) {
    for (size_t i = 0; i < n; ++i) out.push_back(t);
  } else if (roll < 40) {
    out.push_back(t);
    for (size_t i = 1; i < n; ++i) out.push_back(t + uniform(random_, -0.05, 0.05));
  } else if (roll < 52) {
    out.push_back(t);
    for (size_t i = 1; i < n; ++i) out.push_back(t + (chance(random_, 50) ? uniform(random_, 1.0, 30.0) : 0.0));
  } else if (roll < 64) {
    // The next frame, or a while later: a sequence of calls as a host makes them.
    const double step = chance(random_, 60) ? 1.0 / 30.0 : uniform(random_, 0.2, 5.0);
    for (size_t i = 0; i < n; ++i)
      out.push_back(numberOf(times.is_array() && i < times.size() ? times[i] : json(t), t) + step);
  } else if (roll < 76) {
    const double base = pick(random_, std::vector<double>{0.0, -1.0, 1e-300, 1e9, 9.9e9, 1e10, 1e300, 100.5, 1.0});
    for (size_t i = 0; i < n; ++i) out.push_back(base);
  } else if (roll < 88 && times.is_array() && !times.empty()) {
    out = times;
    mutateByType(out[below(random_, out.size())], nullptr);
  } else {
    // A count of 0 gives an empty list; the other counts repeat the base time.
    const size_t count = pick(random_, std::vector<size_t>{0, 1, 2, 4, 6});
    for (size_t i = 0; i < count; ++i) out.push_back(t);
  }
  // The list is built aside and assigned only at the end, so every read of times above sees the
  // old values.
  times = out;
}

json JsonMutator::renderedImage(size_t frame) const {
  // Copies the rendered descriptor and sets its pointer, which chooses the rendered frame it
  // shows.
  json image = vocabulary_.images.rendered;
  image["pointer"] = frame;
  return image;
}

// Every rendered image shows one scene: the empty board, one dart, two darts or a hand; a
// second triplet (the current frames of "motion_bouncer") may show another.
void JsonMutator::setScene(json& images) {
  // Frames come in scenes of three, and image i shows frame scene × 3 + i % 3, with a second scene
  // drawn from the fourth image on. For example, frames 12 gives 4 scenes, and scene 2 points
  // images 0 to 2 at frames 6, 7 and 8. At least one scene is used even when frames is below 3,
  // and only objects that already hold a pointer are changed.
  const size_t scenes = std::max(1, vocabulary_.images.frames / 3);
  size_t scene = below(random_, scenes);
  for (size_t i = 0; i < images.size(); ++i) {
    if (i == 3) scene = below(random_, scenes);
    if (images[i].is_object() && images[i].contains("pointer")) images[i]["pointer"] = scene * 3 + i % 3;
  }
}

void JsonMutator::mutateImages(json& images) {
  const ImageChoices& choices = vocabulary_.images;
  if (!images.is_array()) {
    images = json::array({renderedImage(0), renderedImage(1), renderedImage(2)});
    return setScene(images);
  }
  const int roll = static_cast<int>(random_() % 100);
  const size_t n = images.size();
  // Sets the list to 0, 1, 2, 3 or 6 images, either trimming from the end or appending rendered
  // images by camera position, then redraws the scene; an empty list always takes this branch.
  if (roll < 8 || n == 0) {
    const size_t count = pick(random_, std::vector<size_t>{0, 1, 2, 3, 6});
    while (images.size() > count) images.erase(images.end() - 1);
    while (images.size() < count) images.push_back(renderedImage(images.size() % 3));
    setScene(images);
  } else if (roll < 45) {
    setScene(images);
  } else if (roll < 60) {
    json& image = images[below(random_, n)];
    if (!image.is_object()) image = renderedImage(0);
    // 85% of the time the pointer stays within the rendered frames (0 when frames is 0); otherwise
    // it is out of range, negative, the largest uint64, or fractional.
    image["pointer"] = chance(random_, 85)
                           ? json(below(random_, static_cast<size_t>(choices.frames)))
                           : json(pick(random_, std::vector<json>{0, -1, 12, 18446744073709551615u, 1.5}));
  } else if (roll < 72 && !choices.others.empty()) {
    images[below(random_, n)] = pick(random_, choices.others);
  } else if (roll < 82) {
    const size_t i = below(random_, n);
    // Resets one image to the rendered one with pointer i % 3, which is scene 0 for that camera
    // position.
    images[i] = renderedImage(i % 3);
  } else if (roll < 92) {
    json& image = images[below(random_, n)];
    // A non-object or an empty descriptor is left unchanged on this call.
    if (!image.is_object() || image.empty()) return;
    auto field = image.begin();
    std::advance(field, static_cast<long>(below(random_, image.size())));
    if (chance(random_, 20)) {
      image.erase(field);
    } else {
      mutateByType(field.value(), nullptr);
    }
  } else {
    std::swap(images[below(random_, n)], images[below(random_, n)]);
  }
}

json JsonMutator::trueHomography() {
  // Without known calibrations the identity matrix is used.
  if (vocabulary_.homographies.empty()) return json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  return pick(random_, vocabulary_.homographies);
}

void JsonMutator::mutateHomography(json& matrix) {
  // Non-matrices are always replaced, and so are 8% of valid ones. isMatrix ensures three
  // non-empty rows, so the row and column drawn below are in range.
  if (!isMatrix(matrix) || chance(random_, 8)) {
    matrix = trueHomography();
    return;
  }
  json& row = matrix[below(random_, 3)];
  const size_t column = below(random_, row.size());
  // There are twelve cases. A quarter of them make a small entry change; the rest scale a row,
  // reset to identity, zero a row, set an extreme entry, grow or shrink a row, retype an entry,
  // reshape the matrix, or transpose it.
  switch (random_() % 12) {
    case 0:
    case 1:
    case 2:
      return mutateHomographyEntry(matrix);
    case 3: {
      const double factor = pick(random_, std::vector<double>{0.5, 2.0, -1.0, 1.01, 0.99, 10.0, 0.0});
      // A non-numeric entry becomes 0 before scaling, and factor 0 zeroes the row.
      for (json& entry : row) entry = numberOf(entry, 0.0) * factor;
      return;
    }
    case 4:
      matrix = json::array({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
      return;
    case 5:
      row = json::array({0, 0, 0});
      return;
    case 6:
      row[column] = pick(random_, std::vector<double>{1e300, -1e300, 1e-300, 1e12, -1e-12});
      return;
    case 7:
      row.push_back(uniform(random_, -2.0, 2.0));
      return;
    case 8:
      // Because the row is non-empty, column is a valid index here; the erase may leave the row
      // empty.
      row.erase(row.begin() + static_cast<long>(column));
      return;
    case 9:
      row[column] = otherKind(row[column]);
      return;
    case 10: {
      // Nine numbers without rows, or a row too many or too few.
      json flat = json::array();
      for (const json& r : matrix) flat.insert(flat.end(), r.begin(), r.end());
      if (chance(random_, 50)) {
        matrix = flat;
      } else if (chance(random_, 50)) {
        matrix.push_back(json::array({0, 0, 1}));
      } else {
        matrix.erase(matrix.begin() + static_cast<long>(below(random_, 3)));
      }
      return;
    }
    default:
      for (size_t r = 0; r < 3; ++r) {
        // Transposes in place, swapping only pairs for which both rows are long enough, so a
        // ragged matrix is transposed only where it can be.
        for (size_t c = r + 1; c < 3 && c < matrix[r].size() && r < matrix[c].size(); ++c) {
          std::swap(matrix[r][c], matrix[c][r]);
        }
      }
  }
}

// A small change of one entry: a calibration a little off, as an old one is.
void JsonMutator::mutateHomographyEntry(json& matrix) {
  json& row = matrix[below(random_, 3)];
  if (!row.is_array() || row.empty()) return;
  json& entry = row[below(random_, row.size())];
  const double v = numberOf(entry, 0.0);
  if (chance(random_, 60)) {
    entry = v * (1.0 + uniform(random_, -0.03, 0.03));
  } else {
    // A relative change of up to ±3% 60% of the time; otherwise an absolute step of up to ±3 for
    // entries above 1 in magnitude and up to ±0.03 for smaller ones, so an entry of 0.001 moves by
    // at most 0.03.
    entry = v + uniform(random_, -3.0, 3.0) * (std::abs(v) > 1.0 ? 1.0 : 0.01);
  }
}

void JsonMutator::mutateHomographies(json& list) {
  // A missing, empty or non-list value is replaced by all true calibrations, as are 8% of the
  // others.
  if (!list.is_array() || list.empty() || chance(random_, 8)) {
    list = json(vocabulary_.homographies);
    return;
  }
  const int roll = static_cast<int>(random_() % 100);
  if (roll < 60) {
    mutateHomography(list[below(random_, list.size())]);
  } else if (roll < 72) {
    list[below(random_, list.size())] = trueHomography();
  } else if (roll < 82) {
    std::swap(list[below(random_, list.size())], list[below(random_, list.size())]);
  } else {
    // Without a shape, editArray treats the matrices as plain items: it grows, drops, swaps,
    // copies, truncates or retypes them.
    editArray(list, nullptr);
  }
}

void JsonMutator::mutatePoint(json& point, const KeyShape* shape) {
  // Non-lists, empty lists and 10% of the others get a typical point, or a random point within
  // 0..320 × 0..240.
  if (!point.is_array() || point.empty() || chance(random_, 10)) {
    if (shape != nullptr && !shape->typical.empty()) return setTypical(point, *shape);
    point = json::array({uniform(random_, 0.0, 320.0), uniform(random_, 0.0, 240.0)});
    return;
  }
  const int roll = static_cast<int>(random_() % 100);
  // coordinate is taken before the branch, but only the first two branches use it; the push_back
  // and erase branches work on point itself.
  json& coordinate = point[below(random_, point.size())];
  if (roll < 45) {
    coordinate = numberOf(coordinate, 0.0) + uniform(random_, -8.0, 8.0);
  } else if (roll < 75) {
    mutateByType(coordinate, nullptr);
  } else if (roll < 87) {
    // Appends a copy of x, giving three or more coordinates.
    point.push_back(numberOf(point[0], 0.0));
  } else {
    point.erase(point.begin() + static_cast<long>(below(random_, point.size())));
  }
}

void JsonMutator::mutatePoints(json& points, const KeyShape& shape) {
  // Non-lists, empty lists and 10% of the others are set to a typical value, which leaves them
  // unchanged when the key has none.
  if (!points.is_array() || points.empty() || chance(random_, 10)) return setTypical(points, shape);
  const int roll = static_cast<int>(random_() % 100);
  if (roll < 55) {
    // One point changes; with no shape passed, its fallback is a random point.
    mutatePoint(points[below(random_, points.size())], nullptr);
  } else if (roll < 70) {
    const double dx = uniform(random_, -20.0, 20.0);
    const double dy = uniform(random_, -20.0, 20.0);
    for (json& p : points) {
      // Shifts every point that has at least two coordinates by one common offset, dropping any
      // coordinates after y.
      if (p.is_array() && p.size() >= 2) p = json::array({numberOf(p[0], 0.0) + dx, numberOf(p[1], 0.0) + dy});
    }
  } else {
    editArray(points, &shape);
  }
}

void JsonMutator::mutateNumbers(json& numbers, const KeyShape& shape) {
  if (!numbers.is_array() || numbers.empty() || chance(random_, 10)) return setTypical(numbers, shape);
  const int roll = static_cast<int>(random_() % 100);
  if (roll < 60) {
    mutateByType(numbers[below(random_, numbers.size())], nullptr);
  } else if (roll < 70) {
    std::reverse(numbers.begin(), numbers.end());
  } else if (roll < 78) {
    // Every entry becomes integer 0.
    for (json& n : numbers) n = 0;
  } else {
    editArray(numbers, &shape);
  }
}

void JsonMutator::mutateTexts(json& texts, const KeyShape& shape) {
  if (!texts.is_array() || texts.empty() || chance(random_, 10)) return setTypical(texts, shape);
  const int roll = static_cast<int>(random_() % 100);
  if (roll < 45) {
    texts[below(random_, texts.size())] = textFor(&shape);
  } else if (roll < 60) {
    // Copies one entry over another; when the two indices are the same, the list is unchanged.
    texts[below(random_, texts.size())] = texts[below(random_, texts.size())];
  } else if (roll < 70) {
    mutateText(texts[below(random_, texts.size())], &shape);
  } else {
    editArray(texts, &shape);
  }
}

// ---- whole requests ----

json JsonMutator::freshRequest() {
  // Half of the fresh requests are then mutated one to three times, which may in turn start over
  // from another template.
  json request = vocabulary_.templates.empty() ? json::object() : pick(random_, vocabulary_.templates);
  if (chance(random_, 50)) mutateRequest(request);
  return request;
}

// One or two of other's keys, seldom its command: a cross-over that keeps the request's path.
void JsonMutator::crossRequest(json& request, const json& other) {
  // Both must be objects and other must be non-empty; the same key of other may be picked twice.
  if (!request.is_object() || !other.is_object() || other.empty()) return;
  const int keys = chance(random_, 70) ? 1 : 2;
  for (int i = 0; i < keys; ++i) {
    auto it = other.begin();
    std::advance(it, static_cast<long>(below(random_, other.size())));
    // A picked command is copied only 20% of the time, so the child mostly keeps its own path;
    // other keys are added or overwritten.
    if (it.key() != "command" || chance(random_, 20)) request[it.key()] = it.value();
  }
}

// The containers are every non-empty object and array the walk recorded, the request itself
// included. One key or item of a random container is removed, so repeated calls shrink the request
// until only empty containers remain.
bool JsonMutator::shrink(json& request) {
  Tree tree = treeOf(request);
  std::vector<json*> containers;
  for (const Holder& holder : tree.objects) {
    if (!holder.object->empty()) containers.push_back(holder.object);
  }
  for (const Place& array : tree.arrays) {
    if (!array.value->empty()) containers.push_back(array.value);
  }
  if (containers.empty()) return false;
  json& container = *pick(random_, containers);
  if (container.is_array()) {
    container.erase(container.begin() + static_cast<long>(below(random_, container.size())));
  } else {
    auto it = container.begin();
    std::advance(it, static_cast<long>(below(random_, container.size())));
    container.erase(it);
  }
  return true;
}

// ---- libFuzzer's side ----

namespace {

size_t emit(const std::string& text, uint8_t* data, size_t maxSize) {
  // 0 means failure: an empty text, or one longer than maxSize, writes nothing.
  if (text.empty() || text.size() > maxSize) return 0;
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

}  // namespace

size_t mutateInput(uint8_t* data, size_t size, size_t maxSize, Random& random, const InputMutation& mutation) {
  // Parses without exceptions; invalid JSON yields a discarded value.
  const json input = json::parse(data, data + size, nullptr, false);
  // 12% of unparsable inputs go straight to the byte mutation; the rest get a fresh request in the
  // loop below.
  if (input.is_discarded() && chance(random, 12)) return LLVMFuzzerMutate(data, size, maxSize);
  json mutated;
  // Each attempt starts again from the parsed input, so a result that is too long is dropped
  // rather than mutated further.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (input.is_discarded()) {
      mutated = mutation.fresh();
    } else {
      mutated = input;
      mutation.mutate(mutated);
    }
    if (const size_t written = emit(dumped(mutated), data, maxSize)) return written;
  }
  // Shrinks the last result that was too long, one removal at a time, until it fits or
  // kMostShrinks removals are used up.
  for (int i = 0; i < kMostShrinks && mutation.shrink(mutated); ++i) {
    if (const size_t written = emit(dumped(mutated), data, maxSize)) return written;
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}

size_t crossInputs(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2, uint8_t* out,
                   size_t maxOutSize, const std::function<json(json&, const json&)>& cross) {
  json first = json::parse(data1, data1 + size1, nullptr, false);
  const json second = json::parse(data2, data2 + size2, nullptr, false);
  // Returning 0 tells libFuzzer there is no cross-over this time.
  if (first.is_discarded() || second.is_discarded()) return 0;
  // first is passed as a mutable reference, so cross may edit it in place and return it.
  return emit(dumped(cross(first, second)), out, maxOutSize);
}

}  // namespace tarv::fuzz
